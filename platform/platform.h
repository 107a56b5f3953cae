// The only header that knows which operating system ferry runs on. Everything above it speaks the
// socket names of Windows Sockets 2; on POSIX this layer provides them in namespace platform.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h first: windows.h on its own may bring in the old winsock.h, which clashes with it.
#include <winsock2.h>

#include <windows.h>
// windows.h spells its own ReplaceFileA/W as ReplaceFile; ferry's function of that name is meant.
#undef ReplaceFile

// The system's own socket library, under the names the endpoint uses; its constants are macros.
namespace platform {

using ::in_addr;
using ::sockaddr;
using ::sockaddr_in;
using ::SOCKET;
using ::WSADATA;

using ::accept;
using ::bind;
using ::closesocket;
using ::connect;
using ::htons;
using ::inet_addr;
using ::listen;
using ::recv;
using ::send;
using ::socket;
using ::WSACleanup;
using ::WSAGetLastError;
using ::WSAStartup;

}  // namespace platform

#else

namespace platform {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
// The longest queue of waiting connections that listen may ask for.
inline constexpr int SOMAXCONN = 4096;

// Values match Linux so that records pass through unchanged; posix.cpp checks each one.
inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr std::uint32_t INADDR_ANY = 0x00000000;
inline constexpr std::uint32_t INADDR_NONE = 0xffffffff;

// Reported by every socket call made while the layer is not started.
inline constexpr int WSANOTINITIALISED = 10093;

struct in_addr {
    std::uint32_t s_addr;
};

struct sockaddr {
    std::uint16_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    std::uint16_t sin_family;
    std::uint16_t sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};

struct WSADATA {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
};

int WSAStartup(std::uint16_t version, WSADATA* data);
// After the last cleanup every socket call fails at once with WSANOTINITIALISED.
int WSACleanup();
int WSAGetLastError();

SOCKET socket(int family, int type, int protocol);
std::uint32_t inet_addr(const char* text);
// Reuses a port that only connections in TIME_WAIT still hold; a listening port stays taken.
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int connect(SOCKET s, const sockaddr* address, int length);
// A peer that has closed makes send fail; it never raises SIGPIPE.
int send(SOCKET s, const char* data, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int closesocket(SOCKET s);

constexpr std::uint16_t htons(std::uint16_t value) {
    if constexpr (std::endian::native == std::endian::big) {
        return value;
    }
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

}  // namespace platform

#endif

namespace platform {

// Sending and receiving on the socket give up after this many seconds without progress.
bool SetIdleTimeouts(SOCKET s, int seconds);
// Whether a failed send or recv gave up because its idle timeout passed.
bool IsTimeoutError(int error);
void SleepMilliseconds(int milliseconds);
// Whether the stream writes to a terminal (and so may show a self-updating line).
bool IsTerminal(std::FILE* stream);
int ProcessId();

// Creates a file that did not exist, never through an existing name; permissions as a plain create
// gives them. Null when the name exists or the file cannot be made.
std::FILE* CreateNewFile(const char* name);
// Writes the stream's buffers to the file and the file to the disk.
bool FlushToDisk(std::FILE* file);
// Puts the file at from in the place of to, replacing whatever entry to was (never writing through
// it), and returns once the new entry is on the disk.
bool ReplaceFile(const char* from, const char* to);
// The size of the open file, or -1 when it is not a regular file.
std::int64_t RegularFileSize(std::FILE* file);
// Names the file system gives a meaning of their own (devices, streams) and so must not be created.
bool IsReservedFileName(const char* name);

// From now on a request to stop the process (SIGTERM or SIGINT; on Windows Ctrl-C, Ctrl-Break or
// closing the console) first removes the file that RemoveWhenStopped names, then ends the process
// as the request would have.
void HandleStopRequests();
// Names the file that a stop request removes; null names none. The name must stay valid while it
// is named.
void RemoveWhenStopped(const char* name);

}  // namespace platform
