// The sending role of ferry's own session: the files, or with proposals every entry of the run,
// their data as the receiver asks for it, and what became of each.
#pragma once

#include <vector>

#include "console/client_report.h"
#include "rules/settings.h"
#include "session/frame_stream.h"
#include "session/outbox.h"
#include "store/outgoing_file.h"

struct SendingPlan {
    // Every entry is proposed before its data (the receiver takes folders and resume); else the
    // files named go one after another.
    bool proposing = false;
    // With proposals: the entries of the run, and how many were refused as it was listed.
    std::vector<OutgoingEntry> entries;
    int refused = 0;
    // A folder is among the operands: one line at a terminal for the whole run.
    bool folders = false;
    // Nothing is to go (the receiver could not take what the run holds); the session only ends.
    bool nothing = false;
};

// Sends, once the Welcome is in and the Hello (and a handshake) gone, then ends the session and
// waits for the receiver's goodbye; the process's exit status.
int SendSession(FrameStream& frames, Outbox& outbox, const Settings& settings,
                const SendingPlan& plan, ClientReport& report);
