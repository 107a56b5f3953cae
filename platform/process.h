// The process itself: pauses, and what a request to stop it does first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

void SleepMilliseconds(int milliseconds);

// Lets the process open as many files at once as the system lets it (the soft limit raised to the
// hard one; on Windows, the C runtime's streams to their most), and says how many that is.
std::uint64_t RaiseOpenFileLimit();

// Makes room for the names that a stop request removes, as many as are to be named at once:
// called once, before HandleStopRequests and before any other thread is started.
void ReserveStopRemovals(int count);
// From now on a request to stop the process (SIGTERM, SIGINT or a hangup; on Windows Ctrl-C,
// Ctrl-Break, closing the console, logging off or shutting down) first removes every file named
// by RemoveWhenStopped, then ends the process as the request would have.
void HandleStopRequests();
// What a stop request says on standard error, after it takes the self-updating line away and
// before it ends the process: kept current by the main thread; empty says nothing.
void SetStopWords(std::string_view words);
// From now on a stop request ends the process with this exit status, after its words, instead of
// as the request would have ended it.
void EndStopsWithStatus(int status);
// A name that a stop request removes, as RemoveWhenStopped gave it, for ForgetWhenStopped.
enum class StopRemoval : int {};
// The longest name, in bytes, that a stop request can remove: a path as long as Linux takes.
inline constexpr std::size_t StopRemovalLongestName = 4096;
// Adds the file to those that a stop request removes, as a copy of the name; none when as many
// as ReserveStopRemovals made room for are named already, when the name is longer than
// StopRemovalLongestName, or on Windows when it is no name that the system can read.
[[nodiscard]] std::optional<StopRemoval> RemoveWhenStopped(const char* name);
// Takes the file out of them again; a stop request under way may still remove it.
void ForgetWhenStopped(StopRemoval removal);

}  // namespace platform
