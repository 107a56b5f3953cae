// The receiving role of ferry's own session: offers for what the sender proposes, the files'
// data stored, and an answer for each.
#pragma once

#include "console/server_report.h"
#include "rules/settings.h"
#include "session/frame_stream.h"

// Receives the sender's files, once the hello, the Welcome and the Hello (and a handshake) are
// done, until the sender ends the session or it breaks, and says how it ended. With proposals,
// the sender proposes every entry before its data (folders and resume taken).
void ReceiveSession(FrameStream& frames, const Settings& settings, const ServerReport& report,
                    bool proposals);
