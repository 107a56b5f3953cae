// The socket layer on POSIX: Windows Sockets names over the system's own calls.
#include "platform/platform.h"

// The system headers below define AF_INET and friends as macros, so the layer's values are taken
// here, before those macros exist, and checked against the system's further down.
namespace {
constexpr int LayerInet = platform::AF_INET;
constexpr int LayerStream = platform::SOCK_STREAM;
constexpr int LayerTcp = platform::IPPROTO_TCP;
constexpr std::uint32_t LayerAny = platform::INADDR_ANY;
constexpr std::uint32_t LayerNone = platform::INADDR_NONE;
constexpr int LayerMaxBacklog = platform::SOMAXCONN;
}  // namespace

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

static_assert(LayerInet == AF_INET && LayerStream == SOCK_STREAM && LayerTcp == IPPROTO_TCP);
static_assert(LayerAny == INADDR_ANY && LayerNone == INADDR_NONE);
static_assert(LayerMaxBacklog == SOMAXCONN);
static_assert(sizeof(platform::sockaddr_in) == sizeof(::sockaddr_in));
static_assert(sizeof(platform::sockaddr) == sizeof(::sockaddr));

namespace {

int startCount = 0;
int lastError = 0;

// Read from the stop handler, which may interrupt any instruction: only a lock-free atomic is safe
// to share with it.
std::atomic<const char*> fileToRemoveWhenStopped{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Async-signal-safe calls only. The signal is blocked while this runs and its default action is
// back (SA_RESETHAND), so raising it again ends the process as soon as the handler returns.
void RemoveFileAndStop(int signal) {
    if (const char* name = fileToRemoveWhenStopped.load()) {
        ::unlink(name);
    }
    ::raise(signal);
}

// Records a failure the way Windows Sockets does, for WSAGetLastError.
int Failed(int error) {
    lastError = error;
    return -1;
}

bool Started() {
    if (startCount > 0) {
        return true;
    }
    lastError = platform::WSANOTINITIALISED;
    return false;
}

// The layer's records have the system's layout (checked above), so they are copied, not converted.
::sockaddr_in SystemAddress(const platform::sockaddr* address) {
    ::sockaddr_in system{};
    std::memcpy(&system, address, sizeof system);
    return system;
}

}  // namespace

namespace platform {

int WSAStartup(std::uint16_t version, WSADATA* data) {
    ++startCount;
    data->wVersion = version;
    data->wHighVersion = version;
    return 0;
}

int WSACleanup() {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    --startCount;
    return 0;
}

int WSAGetLastError() { return lastError; }

SOCKET socket(int family, int type, int protocol) {
    if (!Started()) {
        return INVALID_SOCKET;
    }
    int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return s < 0 ? Failed(errno) : s;
}

std::uint32_t inet_addr(const char* text) { return ::inet_addr(text); }

int bind(SOCKET s, const sockaddr* address, int length) {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    // Linux keeps a port bound while old connections sit in TIME_WAIT; this lets a restarted server
    // bind at once, while a port that another socket listens on still refuses.
    int reuse = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ::sockaddr_in system = SystemAddress(address);
    if (::bind(s, reinterpret_cast<::sockaddr*>(&system), static_cast<socklen_t>(length)) != 0) {
        return Failed(errno);
    }
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    return ::listen(s, backlog) == 0 ? 0 : Failed(errno);
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
    if (!Started()) {
        return INVALID_SOCKET;
    }
    ::sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int client;
    do {
        client = ::accept4(s, reinterpret_cast<::sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) {
        return Failed(errno);
    }
    if (address != nullptr && length != nullptr) {
        std::memcpy(address, &peer, sizeof peer);
        *length = static_cast<int>(peerLength);
    }
    return client;
}

int connect(SOCKET s, const sockaddr* address, int length) {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    ::sockaddr_in system = SystemAddress(address);
    if (::connect(s, reinterpret_cast<::sockaddr*>(&system), static_cast<socklen_t>(length)) != 0) {
        return Failed(errno);
    }
    return 0;
}

int send(SOCKET s, const char* data, int length, int flags) {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    ssize_t sent;
    do {
        sent = ::send(s, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? Failed(errno) : static_cast<int>(sent);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    ssize_t received;
    do {
        received = ::recv(s, buffer, static_cast<size_t>(length), flags);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? Failed(errno) : static_cast<int>(received);
}

int closesocket(SOCKET s) {
    if (!Started()) {
        return SOCKET_ERROR;
    }
    return ::close(s) == 0 ? 0 : Failed(errno);
}

bool SetIdleTimeouts(SOCKET s, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool IsTimeoutError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

void SleepMilliseconds(int milliseconds) {
    timespec pause{};
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int ProcessId() { return static_cast<int>(::getpid()); }

std::FILE* CreateNewFile(const char* name) {
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(name);
    }
    return file;
}

bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

bool ReplaceFile(const char* from, const char* to) {
    if (std::rename(from, to) != 0) {
        return false;
    }
    // The rename itself is durable only once the directory that holds the name is on the disk.
    const char* slash = std::strrchr(to, '/');
    std::string directory = slash == nullptr ? std::string(".") : std::string(to, slash + 1);
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::int64_t RegularFileSize(std::FILE* file) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

bool IsReservedFileName(const char* /*name*/) { return false; }

void HandleStopRequests() {
    struct sigaction action {};
    action.sa_handler = RemoveFileAndStop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void RemoveWhenStopped(const char* name) { fileToRemoveWhenStopped.store(name); }

}  // namespace platform
