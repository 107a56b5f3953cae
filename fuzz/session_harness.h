// What the fuzzers of the server's sessions share: a fresh working directory for each input, a
// client that plays the input into one end of a socket pair, and the wrapped open and rename, which
// check every name the session uses before the call is made. It defines LLVMFuzzerInitialize,
// which makes the directory that the sessions run in.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/connection.h"
#include "transfer/command_line.h"

// Says what failed and aborts, first going back to where libFuzzer started, as it writes the
// failing input relative to that.
[[noreturn, gnu::format(printf, 1, 2)]] void Fail(const char* format, ...);

// Whether the session code runs, so that the wrapped calls check what it asks for.
bool SessionRunning();

// A name the session uses must be an entry of its working directory, which holds nothing but what
// the session made: no separator, no "." or "..".
void CheckInWorkingDirectory(const char* call, const char* name);

// The names the last session moved files to.
const std::set<std::string>& MovedTo();

// What the client does with what the session sends. One that keeps it reads on past a reset, as
// a session that ends with input unread resets the pair before its answers are all read.
enum class ClientKeeps { Nothing, Answers };

// Serves one session in a fresh working directory, the current one meanwhile, while the client
// sends the pieces in order, one a message, and then shuts its end for writing. check then sees
// that directory and the answers kept. Fails when the session does not end in time, or leaves
// anything beside its directory.
void RunSession(const std::vector<std::string_view>& pieces, const Settings& settings,
                ClientKeeps keeps, const std::function<void(Connection&, const Settings&)>& serve,
                const std::function<void(const std::filesystem::path& directory,
                                         const std::string& answers)>& check);
