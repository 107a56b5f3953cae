// The one header that knows which system's sockets ferry runs on. It includes each system's own
// socket headers, so everything above it speaks the real socket API (socket, bind, sockaddr_in6,
// AF_INET ...); namespace platform adds only what differs between Windows and POSIX.
#pragma once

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

namespace platform {

using ::closesocket;
using ::SOCKET;
// INVALID_SOCKET and SOCKET_ERROR are macros here, which no namespace can name.
inline constexpr SOCKET NoSocket = INVALID_SOCKET;
inline constexpr int SocketError = SOCKET_ERROR;

}  // namespace platform

#else

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

using SOCKET = int;
inline constexpr SOCKET NoSocket = -1;
inline constexpr int SocketError = -1;

inline int closesocket(SOCKET s) { return ::close(s); }

}  // namespace platform

#endif

#include <string>
#include <vector>

namespace platform {

// Readies the process for sockets: Windows starts its socket library (version 2.2); POSIX, which
// needs no start, stops SIGPIPE from ending the process on a write to a closed peer or console, so
// that such a write fails with an error instead. False when that cannot be done.
[[nodiscard]] bool StartSockets();
// Releases what StartSockets started; every later socket call of the process fails on Windows.
void StopSockets();
// The number of the latest failed socket call of this thread.
int LastSocketError();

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
// A socket to watch: one with something to receive, at its end, or with a connection to accept
// is readable.
struct SocketWatch {
    SOCKET socket;
    bool readable;
};
// Waits until at least one of the count watched sockets is readable, or milliseconds pass (-1
// waits without end), and marks each: the number readable, 0 when the time passed, -1 on an error.
int WaitForReadable(SocketWatch* watches, int count, int milliseconds);
// The numeric addresses of this host's interfaces that are up, loopback left out, IPv6 link-local
// ones with their zone (fe80::1%eth0); of IPv4 alone when withIPv6 is false.
std::vector<std::string> InterfaceAddresses(bool withIPv6);
// Whether the socket has room to send right now, so that a short send does not wait.
bool IsWritable(SOCKET s);
// Whether bytes wait to be received on the socket right now.
bool HasWaitingBytes(SOCKET s);
// Ends both directions of the connection: a send, a receive or a wait for it to be readable,
// blocked on another thread, returns, and every later one fails. It stays open until closed.
void ShutdownBoth(SOCKET s);
// Whether a failed send or recv gave up because its idle timeout passed.
bool IsTimeoutError(int error);
// Whether a socket call was cut short by a signal and may simply be made again.
bool IsInterruption(int error);
// Whether a failed accept ran short of descriptors or memory, or lost a connection that was
// aborted while it waited: passing conditions, not worth a report.
bool IsPassingAcceptError(int error);

enum class ConnectStatus { Connected, TimedOut, Failed };
// Connects the socket to the address, giving up after milliseconds, whatever the system's own
// limit; error is the system's error number of Failed. The socket blocks as before afterwards.
ConnectStatus ConnectWithin(SOCKET s, const sockaddr* address, int length, int milliseconds,
                            int& error);
// The number of the network interface of this name, as an IPv6 address's zone names it; 0 when
// there is none.
unsigned InterfaceIndex(const char* name);

}  // namespace platform
