// What ferry needs from a POSIX system beyond the socket calls that platform.h includes.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace {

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

}  // namespace

namespace platform {

int WSAStartup(std::uint16_t version, WSADATA* data) {
    data->wVersion = version;
    data->wHighVersion = version;
    return ::signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0;
}

int WSAGetLastError() { return errno; }

bool AllowRebindOverTimeWait(SOCKET s) {
    int reuse = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0;
}

bool SendWithoutDelay(SOCKET s) {
    int on = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool SetReceiveBuffer(SOCKET s, int bytes) {
    return ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool SetIdleTimeouts(SOCKET s, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool SetReceiveTimeout(SOCKET s, int milliseconds) {
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

int WaitReadable(SOCKET s, int milliseconds) {
    pollfd entry{s, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

bool IsTimeoutError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

bool IsInterruption(int error) { return error == EINTR; }

bool IsPassingAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNABORTED || error == EINTR;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    // POSIX passes the bytes as given; names are taken to be UTF-8, as they travel.
    return std::vector<std::string>(argv, argv + argc);
}

std::string ErrorText(int error) { return std::strerror(error); }

void SleepMilliseconds(int milliseconds) {
    timespec pause{};
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int ProcessId() { return static_cast<int>(::getpid()); }

bool ChangeDirectory(const char* path) { return ::chdir(path) == 0; }

int LastFileError() { return errno; }

std::FILE* OpenForReading(const char* path) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Reads of a regular file never wait anyway; clearing the flag keeps stdio's reads plain.
    int flags = ::fcntl(fd, F_GETFL);
    std::FILE* file = nullptr;
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        file = ::fdopen(fd, "rb");
    }
    if (file == nullptr) {
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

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
    // The file is in place by now and its content already synced, so a directory that cannot be
    // opened or synced (one the server may write but not read) does not undo the store.
    const char* slash = std::strrchr(to, '/');
    std::string directory = slash == nullptr ? std::string(".") : std::string(to, slash + 1);
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

std::int64_t RegularFileSize(std::FILE* file) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

void HandleStopRequests() {
    struct sigaction action {};
    action.sa_handler = RemoveFileAndStop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int signal : stopSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : stopSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

void RemoveWhenStopped(const char* name) { fileToRemoveWhenStopped.store(name); }

}  // namespace platform
