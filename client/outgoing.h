// The client's run: what it is to send, listed from its operands, and the checks of the whole run
// that come before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/settings.h"
#include "store/outgoing_file.h"

// Whether the operand is a folder to send with everything in it: a directory, or a link to one
// named as such.
bool IsFolderOperand(const std::string& path);

// The entries of the run: each operand, a folder followed by everything in it (each directory
// before what it holds, names in byte order); with --into, all of them under its folder, whose
// directories come first. Links in a folder are named on standard error and left out; anything
// else that is neither a file nor a directory is refused by name, and so is a directory that
// cannot be read, each counted in refused. What was listed goes all the same.
std::vector<OutgoingEntry> ListRun(const Settings& settings, int& refused);

// Every file is checked before anything is sent; so is that no two would arrive under names that
// the server stores as one file, where the second would replace the first, and that the
// conversation can carry --into.
bool CheckAllFiles(const Settings& settings, Conversation conversation);

// That no two entries of the run, a folder's among them, would arrive under paths that a server
// that ignores case stores as one; else it says which two.
bool CheckEntryNames(const std::vector<OutgoingEntry>& entries);

// How long a queued client waits for its turn before it says that it waits.
inline constexpr std::chrono::seconds TurnNotice{3};
// Says on standard error that the client waits for the server to finish with other clients.
void SayWaitingForOtherClients(const Settings& settings);
