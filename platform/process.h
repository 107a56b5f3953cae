// The process itself: pauses, and what a request to stop it does first.
#pragma once

namespace platform {

// Stop requests (SIGTERM, SIGINT, SIGHUP) go to the process's other threads, never this one; a
// Windows console's requests come on a thread of their own anyway.
void KeepStopRequestsOffThisThread();

void SleepMilliseconds(int milliseconds);

// From now on a request to stop the process (SIGTERM, SIGINT or a hangup; on Windows Ctrl-C,
// Ctrl-Break, closing the console, logging off or shutting down) first removes every file named
// by RemoveWhenStopped, then ends the process as the request would have.
void HandleStopRequests();
// Adds the file to those that a stop request removes; false when StopRemovalCapacity are named
// already. The name must stay valid until ForgetWhenStopped is called with it.
[[nodiscard]] bool RemoveWhenStopped(const char* name);
// Takes the file, named by RemoveWhenStopped with this same pointer, out of them again.
void ForgetWhenStopped(const char* name);
inline constexpr int StopRemovalCapacity = 64;

}  // namespace platform
