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

// What one session holds of its entries at most, in bytes: the directories whose times wait for its
// end (each its path and DeferredTimeCost), the directories looked through for leftovers, and on a
// server that ignores case the names of its files. An entry beyond it is not held: the directory's
// time is set at once, the directory is not looked through, the name is not compared.
inline constexpr std::size_t SessionHeldBytes = std::size_t{8} * 1024 * 1024;
inline constexpr std::size_t DeferredTimeCost = 64;
inline constexpr std::size_t SweptFolderCost = 32;
inline constexpr std::size_t TakenNameCost = 48;
