// The only header that knows which operating system ferry runs on. It includes each system's own
// socket headers, so everything above it speaks the real socket API (socket, bind, sockaddr_in,
// AF_INET ...); namespace platform adds only what differs between Windows and POSIX.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h first: windows.h on its own may bring in the old winsock.h, which clashes with it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
// windows.h spells its own ReplaceFileA/W as ReplaceFile; ferry's function of that name is meant.
#undef ReplaceFile

namespace platform {

using ::closesocket;
using ::SOCKET;
using ::WSACleanup;
using ::WSADATA;
using ::WSAGetLastError;
using ::WSAStartup;

}  // namespace platform

#else

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

struct WSADATA {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
};

// POSIX needs no start-up of a socket library. It does raise SIGPIPE for a write to a closed peer
// or console, which would end the process; this makes such writes fail with an error instead.
int WSAStartup(std::uint16_t version, WSADATA* data);
inline int WSACleanup() { return 0; }
int WSAGetLastError();
inline int closesocket(SOCKET s) { return ::close(s); }

}  // namespace platform

#endif

namespace platform {

// Lets a restarted server bind a port that only connections in TIME_WAIT still hold, while a port
// that another socket listens on stays taken.
[[nodiscard]] bool AllowRebindOverTimeWait(SOCKET s);
// Lets an IPv6 socket carry IPv4 as well (dual stack), IPv4 peers shown as ::ffff:a.b.c.d. Cleared
// on both systems: Windows sets IPV6_V6ONLY on every new socket, Linux as a system setting says.
[[nodiscard]] bool ClearIPv6Only(SOCKET s);
// Sends small writes at once, instead of holding one back until the peer has acknowledged the
// last (Nagle's algorithm). False when the socket refuses.
bool SendWithoutDelay(SOCKET s);
// Sets the socket's receive buffer to this many bytes, for a socket not yet connected.
[[nodiscard]] bool SetReceiveBuffer(SOCKET s, int bytes);
// Sending and receiving on the socket give up after this many seconds without progress.
[[nodiscard]] bool SetIdleTimeouts(SOCKET s, int seconds);
// Receiving alone gives up after this many milliseconds without progress; 0 waits without end.
[[nodiscard]] bool SetReceiveTimeout(SOCKET s, int milliseconds);
// Waits until the socket has something to receive (or has ended): 1 when it has, 0 when
// milliseconds passed first (-1 waits without end), -1 on an error.
int WaitReadable(SOCKET s, int milliseconds);
// Whether a failed send or recv gave up because its idle timeout passed.
bool IsTimeoutError(int error);
// Whether a socket call was cut short by a signal and may simply be made again.
bool IsInterruption(int error);
// Whether a failed accept ran short of descriptors or memory, or lost a connection that was
// aborted while it waited: passing conditions, not worth a report.
bool IsPassingAcceptError(int error);
// The program's arguments in UTF-8, whatever the system's own encoding of its command line.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// The system's words for an error number of a socket or a file operation.
std::string ErrorText(int error);
void SleepMilliseconds(int milliseconds);
// Whether the stream writes to a terminal (and so may show a self-updating line).
bool IsTerminal(std::FILE* stream);
// The columns of the terminal or console that the stream writes to, or DefaultTerminalWidth when
// it does not say (no terminal, or one that was never given a size).
int TerminalWidth(std::FILE* stream);
inline constexpr int DefaultTerminalWidth = 80;
int ProcessId();
// Writes UTF-8 text to the stream. A Windows console gets it as characters, so that names in any
// script show as they are, whatever its code page.
bool WriteText(std::FILE* stream, std::string_view text);

// Whether the file system refuses or reinterprets the names that Windows reserves.
#if defined(_WIN32)
inline constexpr bool HasWindowsFileNames = true;
#else
inline constexpr bool HasWindowsFileNames = false;
#endif

// The names given to the file calls below are UTF-8, as names travel; Windows reads one that is
// not UTF-8 (a name from a peer that sent its ANSI code page) in its own ANSI code page.

// Opens a file for reading without waiting on it: a FIFO or a device is opened at once, so that
// the caller can refuse it, where a plain open would block until a writer came.
[[nodiscard]] std::FILE* OpenForReading(const char* path);
// Makes the directory, named in UTF-8, the working directory.
[[nodiscard]] bool ChangeDirectory(const char* path);
// The number of the last failed file operation of this layer, for ErrorText.
int LastFileError();
// Creates a file that did not exist, never through an existing name; permissions as a plain create
// gives them. Null when the name exists or the file cannot be made.
[[nodiscard]] std::FILE* CreateNewFile(const char* name);
// Writes the stream's buffers to the file and the file to the disk.
[[nodiscard]] bool FlushToDisk(std::FILE* file);
// Puts the file at from in the place of to, replacing whatever entry to was (never writing through
// it). Returns once the new entry is on the disk where the directory lets itself be synced; a
// directory that cannot be read (a drop box) keeps the file all the same.
[[nodiscard]] bool ReplaceFile(const char* from, const char* to);
// The size of the open file, or -1 when it is not a regular file.
std::int64_t RegularFileSize(std::FILE* file);

enum class MoveOutcome { Moved, NameTaken, Failed };
// Puts the file at from under the name to only while no entry has that name, in one step: no other
// file can take the name in between, and nothing is ever replaced. NameTaken when an entry has it.
// Durable as ReplaceFile is.
[[nodiscard]] MoveOutcome MoveWithoutReplacing(const char* from, const char* to);
// The bytes that this process may still write on the file system that holds the directory; none
// when the system cannot tell.
std::optional<std::uint64_t> FreeDiskSpace(const char* directory);
// The names in the directory, in UTF-8, without "." and ".."; none listed when it cannot be read.
std::vector<std::string> DirectoryNames(const char* directory);
// Removes the entry when it is a file or a link, never a directory.
bool RemoveFile(const char* name);
// Whether a process of this id is running, including one that this process may not signal.
bool IsProcessRunning(int processId);

// From now on a request to stop the process (SIGTERM, SIGINT or a hangup; on Windows Ctrl-C,
// Ctrl-Break, closing the console, logging off or shutting down) first removes the file that
// RemoveWhenStopped names, then ends the process as the request would have.
void HandleStopRequests();
// Names the file that a stop request removes; null names none. The name must stay valid while it
// is named.
void RemoveWhenStopped(const char* name);

}  // namespace platform
