// The process itself: pauses, and what a request to stop it does first.
#pragma once

#include <cstddef>
#include <optional>

namespace platform {

void SleepMilliseconds(int milliseconds);

// From now on a request to stop the process (SIGTERM, SIGINT or a hangup; on Windows Ctrl-C,
// Ctrl-Break, closing the console, logging off or shutting down) first removes every file named
// by RemoveWhenStopped, then ends the process as the request would have.
void HandleStopRequests();
// A name that a stop request removes, as RemoveWhenStopped gave it, for ForgetWhenStopped.
enum class StopRemoval : int {};
inline constexpr int StopRemovalCapacity = 64;
// The longest name, in bytes, that a stop request can remove: a path as long as Linux takes.
inline constexpr std::size_t StopRemovalLongestName = 4096;
// Adds the file to those that a stop request removes, as a copy of the name; none when
// StopRemovalCapacity are named already, when the name is longer than StopRemovalLongestName, or
// on Windows when it is no name that the system can read.
[[nodiscard]] std::optional<StopRemoval> RemoveWhenStopped(const char* name);
// Takes the file out of them again; a stop request under way may still remove it.
void ForgetWhenStopped(StopRemoval removal);

}  // namespace platform
