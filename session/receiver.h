// The receiving role of ferry's own session: offers for what the sender proposes, the files'
// data stored, and an answer for each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/server_report.h"
#include "rules/settings.h"
#include "session/frame_stream.h"

// Receives the sender's files, once the hello, the Welcome and the Hello (and a handshake) are
// done, until the sender ends the session or it breaks, and says how it ended. With the features
// Folders and Resume taken, the sender proposes every entry before its data; with DryRun too, it
// proposes alone and hears the offers, and the server makes nothing.
void ReceiveSession(FrameStream& frames, const Settings& settings, const ServerReport& report,
                    std::uint32_t features);
