// What ferry needs from a POSIX system beyond the socket calls that sockets.h includes.
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/stop_removals.h"
#include "platform/stop_words.h"
#include "platform/worker.h"

namespace {

// Read from the stop handler, which may interrupt any instruction: only lock-free atomics are safe
// to share with it.
platform::StopRemovalSlots<char> filesToRemoveWhenStopped;
std::atomic<bool> statusLineShown{false};
static_assert(std::atomic<bool>::is_always_lock_free);
platform::StopWords stopWords;
// The exit status a stop request ends with; none ends it as the signal would.
std::atomic<int> stopStatus{-1};

// Async-signal-safe calls only. The signal is blocked while this runs and its default action is
// back (SA_RESETHAND), so raising it again ends the process as soon as the handler returns. The
// first process of a PID namespace (ferry alone in a container) ignores a signal whose action is
// the default, so it ends itself with the status a shell gives a process ended by a signal.
void RemoveFileAndStop(int signal) {
    filesToRemoveWhenStopped.TakeAll([](const char* name) { ::unlink(name); });
    if (statusLineShown.load()) {
        constexpr char clearLine[] = "\r\x1b[K";
        // Nothing is left to tell if this write fails.
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, clearLine, sizeof clearLine - 1);
    }
    static char words[platform::StopWords::Room];
    if (const std::size_t length = stopWords.CopyInto(words); length > 0) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, words, length);
    }
    if (const int status = stopStatus.load(); status >= 0) {
        ::_exit(status);
    }
    if (::getpid() == 1) {
        ::_exit(128 + signal);
    }
    ::raise(signal);
}

// A new or moved name is durable only once the directory that holds it is on the disk. The file
// is in place by then and its content already synced, so a directory that cannot be opened or
// synced (one the server may write but not read) does not undo the store.
void SyncDirectoryOf(const char* name) {
    const char* slash = std::strrchr(name, '/');
    std::string directory = slash == nullptr ? std::string(".") : std::string(name, slash + 1);
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A lock of the open file description over the whole file: it goes with the descriptor, not the
// process, so no other open of the file in this process can drop it, and it ends when the
// descriptor is closed or the process ends. NFS passes it on to the server.
bool LockWhole(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// After a change of names in the directory: a descriptor of it is synced itself, a name relative
// to the working directory through the directory that holds it.
void SyncDirectory(int directory, const char* name) {
    if (directory == AT_FDCWD) {
        SyncDirectoryOf(name);
    } else {
        ::fsync(directory);
    }
}

// A file's own sync: 0 once its bytes are on the disk, or the system's error.
int SyncFileAlone(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// A directory's own sync, the same; one opened only to be named (it may be written but not read)
// or on a file system that syncs no directory cannot be synced, which fails nothing.
int SyncFolderAlone(int fd) {
    return ::fsync(fd) == 0 || errno == EBADF || errno == EINVAL ? 0 : errno;
}

// Syncs what the descriptors name, in as few steps as the system allows: one sync of each file
// system (a journal commits once for the lot, where a sync of each would commit it once each), and
// where that fails each of them on its own, as only that tells which one's writes were lost. A lone
// one costs less synced on its own. The system's error for each, 0 for one on the disk; -1 stands
// for one already failed, which is left as it is.
// Each of fds is on the file system of the descriptor at the same place in on, looked at once.
std::vector<int> SyncDescriptors(const std::vector<int>& fds, const std::vector<int>& on,
                                 int (*syncAlone)(int)) {
    std::vector<int> errors(fds.size(), 0);
    if (fds.size() == 1) {
        errors.front() = fds.front() < 0 ? 0 : syncAlone(fds.front());
        return errors;
    }
    // Each descriptor looked at and its file system, and each file system met and whether its
    // own sync went well.
    std::vector<std::pair<int, dev_t>> looked;
    std::vector<std::pair<dev_t, bool>> systems;
    for (std::size_t at = 0; at < fds.size(); ++at) {
        if (fds[at] < 0) {
            continue;
        }
        auto device = std::find_if(looked.begin(), looked.end(),
                                   [&](const auto& met) { return met.first == on[at]; });
        if (device == looked.end()) {
            struct stat status {};
            if (::fstat(on[at], &status) != 0) {
                errors[at] = errno;
                continue;
            }
            device = looked.insert(looked.end(), {on[at], status.st_dev});
        }
        auto system = std::find_if(systems.begin(), systems.end(),
                                   [&](const auto& met) { return met.first == device->second; });
        if (system == systems.end()) {
            systems.emplace_back(device->second, ::syncfs(fds[at]) == 0);
            system = std::prev(systems.end());
        }
        if (!system->second) {
            errors[at] = syncAlone(fds[at]);
        }
    }
    return errors;
}

// Opens without waiting on a FIFO or a device, then reads as plainly as any file; with regularOnly
// anything but a regular file is refused.
std::FILE* OpenAt(int directory, const char* name, int flags, const char* mode, bool regularOnly) {
    const int fd = ::openat(directory, name, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat status {};
    std::FILE* file = nullptr;
    if (regularOnly && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    } else {
        // Reads of a regular file never wait anyway; clearing the flag keeps stdio's reads plain.
        const int fileFlags = ::fcntl(fd, F_GETFL);
        if (fileFlags >= 0 && ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) == 0) {
            file = ::fdopen(fd, mode);
        }
    }
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

std::FILE* CreateNewFileAt(int directory, const char* name, mode_t mode = 0666) {
    const int fd =
        ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlinkat(directory, name, 0);
    }
    return file;
}

bool MoveReplacingAt(int directory, const char* from, const char* to, bool syncNow = true) {
    if (::renameat(directory, from, directory, to) != 0) {
        return false;
    }
    if (syncNow) {
        SyncDirectory(directory, to);
    }
    return true;
}

platform::MoveOutcome MoveWithoutReplacingAt(int directory, const char* from, const char* to,
                                             bool syncNow = true) {
    using platform::MoveOutcome;
#if defined(RENAME_NOREPLACE)
    if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
        if (syncNow) {
            SyncDirectory(directory, to);
        }
        return MoveOutcome::Moved;
    }
    if (errno == EEXIST) {
        return MoveOutcome::NameTaken;
    }
    // A kernel or file system without it says so; a link and an unlink do the same in two steps.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return MoveOutcome::Failed;
    }
#endif
    if (::linkat(directory, from, directory, to, 0) != 0) {
        return errno == EEXIST ? MoveOutcome::NameTaken : MoveOutcome::Failed;
    }
    // The file is stored under its new name already; a temporary name left beside it is only a
    // second name of the same file.
    ::unlinkat(directory, from, 0);
    if (syncNow) {
        SyncDirectory(directory, to);
    }
    return MoveOutcome::Moved;
}

std::vector<std::string> NamesIn(DIR* entries) {
    std::vector<std::string> names;
    if (entries == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(entries);
    return names;
}

bool HoldFileAt(std::FILE* file, int directory, const char* name) {
    const int fd = ::fileno(file);
    if (!LockWhole(fd, F_WRLCK) && (errno == EAGAIN || errno == EACCES)) {
        return false;
    }
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 &&
           ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool RemoveUnheldFileAt(int directory, const char* name) {
    // Read access is enough for a lock that any holder's excludes; a FIFO must not block the open.
    const int fd =
        ::openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    const bool removed = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         LockWhole(fd, F_RDLCK) && ::unlinkat(directory, name, 0) == 0;
    ::close(fd);
    return removed;
}

// Nanoseconds hold 1677 to 2262; a time outside (a file dated 2300, as some are) is the nearest
// that fits, as on Windows, and never the lowest value, which a frame reads as no time at all.
std::int64_t NanosecondsOf(const timespec& time) {
    constexpr std::int64_t perSecond = 1000000000;
    const auto seconds = static_cast<std::int64_t>(time.tv_sec);
    // A second before 1970 is counted from its end, so that the earliest that fits does too.
    const bool early = seconds < 0 && time.tv_nsec > 0;
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(early ? seconds + 1 : seconds, perSecond, &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, early ? time.tv_nsec - perSecond : time.tv_nsec,
                               &nanoseconds)) {
        nanoseconds = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    }
    return std::max(nanoseconds, std::numeric_limits<std::int64_t>::min() + 1);
}

platform::EntryStatus StatusFrom(const struct stat& status) {
    platform::EntryStatus entry;
    if (S_ISREG(status.st_mode)) {
        entry.kind = platform::EntryKind::File;
    } else if (S_ISDIR(status.st_mode)) {
        entry.kind = platform::EntryKind::Directory;
    } else if (S_ISLNK(status.st_mode)) {
        entry.kind = platform::EntryKind::Link;
    }
    entry.size = static_cast<std::int64_t>(status.st_size);
    entry.modifiedNanoseconds = NanosecondsOf(status.st_mtim);
    entry.permissions = status.st_mode & 0777;
    entry.links = static_cast<std::int64_t>(status.st_nlink);
    entry.ownedByProcess = status.st_uid == ::geteuid();
    entry.othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return entry;
}

std::optional<platform::EntryStatus> LookAt(int directory, const char* name) {
    struct stat status {};
    if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return StatusFrom(status);
}

// A modification time to set, the access time left as it is. Rounded down, also before 1970.
std::array<timespec, 2> ModifiedOnly(std::int64_t nanoseconds) {
    constexpr std::int64_t perSecond = 1000000000;
    std::int64_t seconds = nanoseconds / perSecond;
    std::int64_t rest = nanoseconds % perSecond;
    if (rest < 0) {
        rest += perSecond;
        --seconds;
    }
    std::array<timespec, 2> times{};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest);
    return times;
}

// The process's file mode creation mask. /proc shows it as it is; umask() can only tell it by
// setting it, so meanwhile the strictest mask stands in, which makes another thread's new file
// no more open than it would be.
mode_t CreationMask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

// Names that would leave the directory, or reach past the end of the C string, are no entry of
// it.
bool IsOneName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The directory's own descriptor: read, so that it can be listed and synced, or else, for a
// directory that this process may write but not read (a drop box), one that serves the *at calls
// alone.
int OpenDirectoryAt(int directory, const char* name, int flags) {
    int fd = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
#if defined(O_PATH)
    if (fd < 0 && errno == EACCES) {
        fd = ::openat(directory, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
    }
#endif
    return fd;
}

}  // namespace

namespace platform {

bool StartSockets() { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }

void StopSockets() {}

int LastSocketError() { return errno; }

bool AllowRebindOverTimeWait(SOCKET s) {
    int reuse = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0;
}

bool ClearIPv6Only(SOCKET s) {
    int off = 0;
    return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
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

int WaitForReadable(SocketWatch* watches, int count, int milliseconds) {
    std::vector<pollfd> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        entries.push_back({watches[i].socket, POLLIN, 0});
    }
    int ready = 0;
    do {
        ready = ::poll(entries.data(), entries.size(), milliseconds);
    } while (ready < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        // A reset or a hang-up is readable too: the receive that follows says which.
        watches[i].readable = ready > 0 && entries[static_cast<std::size_t>(i)].revents != 0;
    }
    return ready;
}

std::vector<std::string> InterfaceAddresses(bool withIPv6) {
    std::vector<std::string> addresses;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && !(family == AF_INET6 && withIPv6)) {
            continue;
        }
        char text[NI_MAXHOST] = "";
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(entry->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0) {
            addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(interfaces);
    return addresses;
}

bool IsWritable(SOCKET s) {
    pollfd entry{s, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLOUT) != 0;
}

bool HasWaitingBytes(SOCKET s) {
    int waiting = 0;
    return ::ioctl(s, FIONREAD, &waiting) == 0 && waiting > 0;
}

void ShutdownBoth(SOCKET s) { ::shutdown(s, SHUT_RDWR); }

bool IsTimeoutError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

bool IsInterruption(int error) { return error == EINTR; }

bool IsPassingAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNABORTED || error == EINTR;
}

ConnectStatus ConnectWithin(SOCKET s, const sockaddr* address, int length, int milliseconds,
                            int& error) {
    error = 0;
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = errno;
        return ConnectStatus::Failed;
    }
    ConnectStatus status = ConnectStatus::Connected;
    // Cut short by a signal, the connect goes on by itself, as one in progress does.
    const int started = ::connect(s, address, static_cast<socklen_t>(length)) == 0 ? 0 : errno;
    if (started != 0 && started != EINPROGRESS && started != EINTR) {
        error = started;
        status = ConnectStatus::Failed;
    } else if (started != 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        pollfd entry{s, POLLOUT, 0};
        int ready = 0;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready >= 0 || errno != EINTR) {
                break;
            }
        }
        socklen_t size = sizeof error;
        if (ready == 0) {
            status = ConnectStatus::TimedOut;
        } else if (ready < 0) {
            error = errno;
            status = ConnectStatus::Failed;
        } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            error = error != 0 ? error : errno;
            status = ConnectStatus::Failed;
        }
    }
    if (::fcntl(s, F_SETFL, flags) != 0 && status == ConnectStatus::Connected) {
        error = errno;
        status = ConnectStatus::Failed;
    }
    return status;
}

unsigned InterfaceIndex(const char* name) { return ::if_nametoindex(name); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    // POSIX passes the bytes as given; names are taken to be UTF-8, as they travel.
    return std::vector<std::string>(argv, argv + argc);
}

void HideArgumentValues(int argc, char** argv, std::string_view prefix) {
    for (int at = 1; at < argc; ++at) {
        const std::string_view argument(argv[at]);
        if (argument == "--") {
            break;
        }
        if (argument.size() > prefix.size() && argument.substr(0, prefix.size()) == prefix) {
            std::memset(argv[at] + prefix.size(), 'x', argument.size() - prefix.size());
        }
    }
}

std::string ErrorText(int error) { return std::strerror(error); }

void SleepMilliseconds(int milliseconds) {
    timespec pause{};
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool IsTerminal(std::FILE* stream) {
    // What a standard stream writes to stays for the process's life, and is asked for each file
    // received: it is asked of the system once.
    if (stream == stderr) {
        static const bool errorsAtTerminal = ::isatty(STDERR_FILENO) == 1;
        return errorsAtTerminal;
    }
    if (stream == stdout) {
        static const bool outputAtTerminal = ::isatty(STDOUT_FILENO) == 1;
        return outputAtTerminal;
    }
    return ::isatty(::fileno(stream)) == 1;
}

int TerminalWidth(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return DefaultTerminalWidth;
}

bool EnableLineControls(std::FILE* stream) { return IsTerminal(stream); }

void NoteStatusLine(bool shown) { statusLineShown = shown; }

namespace {

volatile std::sig_atomic_t terminalResized = 0;

void NoteTerminalResize(int /*signal*/) { terminalResized = 1; }

}  // namespace

bool TakeTerminalResize() {
    static const bool watching = [] {
        struct sigaction action {};
        action.sa_handler = NoteTerminalResize;
        // A resize must not cut a send or a receive short.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGWINCH, &action, nullptr) == 0;
    }();
    const bool resized = watching && terminalResized != 0;
    terminalResized = 0;
    return resized;
}

bool WriteText(std::FILE* stream, std::string_view text) {
    // A terminal takes the bytes as they are; names are taken to be UTF-8, as they travel.
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

std::string WorkingDirectory() {
    std::vector<char> path(256);
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        path.resize(path.size() * 2);
    }
    return path.data();
}

bool ChangeDirectory(const char* path) { return ::chdir(path) == 0; }

int LastFileError() { return errno; }

std::FILE* StandardInputAsBytes() { return stdin; }

bool ReadableByOthers(std::FILE* file) {
    struct stat status {};
    return ::fstat(::fileno(file), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::optional<std::string> AskWithoutEcho(const char* prompt) {
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        return std::nullopt;
    }
    termios before{};
    if (::tcgetattr(terminal, &before) != 0) {
        ::close(terminal);
        return std::nullopt;
    }
    termios hidden = before;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    [[maybe_unused]] ssize_t written = ::write(terminal, prompt, std::strlen(prompt));
    (void)::tcsetattr(terminal, TCSAFLUSH, &hidden);
    std::string line;
    char c = 0;
    ssize_t got = 0;
    while ((got = ::read(terminal, &c, 1)) == 1 && c != '\n' && line.size() < 1024) {
        line += c;
    }
    (void)::tcsetattr(terminal, TCSAFLUSH, &before);
    ::close(terminal);
    if (got < 0) {
        return std::nullopt;
    }
    return line;
}

std::FILE* OpenForReading(const char* path) {
    return OpenAt(AT_FDCWD, path, O_RDONLY, "rb", false);
}

std::FILE* CreateNewFile(const char* name) { return CreateNewFileAt(AT_FDCWD, name); }

bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

bool MoveReplacing(const char* from, const char* to) { return MoveReplacingAt(AT_FDCWD, from, to); }

MoveOutcome MoveWithoutReplacing(const char* from, const char* to) {
    return MoveWithoutReplacingAt(AT_FDCWD, from, to);
}

std::optional<std::uint64_t> FreeDiskSpace(const char* directory) {
    struct statvfs status {};
    if (::statvfs(directory, &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::optional<std::uint64_t> FileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void TakeOversizeWritesAsFailures() { ::signal(SIGXFSZ, SIG_IGN); }

std::vector<std::string> DirectoryNames(const char* directory) {
    return NamesIn(::opendir(directory));
}

bool IsDirectory(const char* name) {
    struct stat status {};
    return ::lstat(name, &status) == 0 && S_ISDIR(status.st_mode);
}

bool RemoveFile(const char* name) { return ::unlinkat(AT_FDCWD, name, 0) == 0; }

std::optional<std::string> HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    return home;
}

bool IsSameDirectory(const char* one, const char* other) {
    struct stat first {};
    struct stat second {};
    return ::stat(one, &first) == 0 && ::stat(other, &second) == 0 && S_ISDIR(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool HoldsEntry(const char* directory, const char* name) {
    struct stat status {};
    return ::lstat((std::string(directory) + '/' + name).c_str(), &status) == 0;
}

bool HoldFile(std::FILE* file, const char* name) { return HoldFileAt(file, AT_FDCWD, name); }

bool RemoveUnheldFile(const char* name) { return RemoveUnheldFileAt(AT_FDCWD, name); }

std::optional<std::uint64_t> RandomNumber() {
    std::uint64_t number = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&number);
    std::size_t filled = 0;
    while (filled < sizeof number) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof number - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled < sizeof number && errno == ENOSYS) {
        // A kernel older than getrandom has the device.
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            filled = ::read(fd, &number, sizeof number) == static_cast<ssize_t>(sizeof number)
                         ? sizeof number
                         : 0;
            ::close(fd);
        }
    }
    return filled == sizeof number ? std::optional<std::uint64_t>(number) : std::nullopt;
}

std::int64_t RegularFileSize(std::FILE* file) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

// Makes the folders, whose constructor only this layer may call.
struct FolderAccess {
    static std::shared_ptr<const Folder> Holding(int fd, std::string path) {
        std::shared_ptr<Folder> folder(new Folder());
        folder->handle = fd;
        folder->path = std::move(path);
        return folder;
    }
    static int HandleOf(const Folder& folder) { return static_cast<int>(folder.handle); }
};

Folder::~Folder() {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
    }
}

std::shared_ptr<const Folder> Folder::Working() {
    const int fd = OpenDirectoryAt(AT_FDCWD, ".", 0);
    if (fd < 0) {
        return nullptr;
    }
    return FolderAccess::Holding(fd, ".");
}

std::shared_ptr<const Folder> Folder::OpenOrMakeChild(const std::string& name, bool& made) const {
    made = false;
    if (!IsOneName(name)) {
        return nullptr;
    }
    const int directory = static_cast<int>(handle);
    made = ::mkdirat(directory, name.c_str(), 0777) == 0;
    // Whatever the name is now, only a directory itself opens: a link at it fails to.
    const int fd = OpenDirectoryAt(directory, name.c_str(), O_NOFOLLOW);
    if (fd < 0) {
        return nullptr;
    }
    return FolderAccess::Holding(fd, PathOf(name));
}

std::string Folder::PathOf(const std::string& name) const {
    return path == "." ? name : path + PathSeparator + name;
}

std::optional<EntryStatus> Folder::Look(const std::string& name) const {
    if (!IsOneName(name)) {
        return std::nullopt;
    }
    return LookAt(static_cast<int>(handle), name.c_str());
}

std::vector<std::string> Folder::Names() const {
    // A description of its own, so that reading it moves no offset of this one.
    const int fd = ::openat(static_cast<int>(handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr) {
        ::close(fd);
    }
    return NamesIn(entries);
}

std::FILE* Folder::CreateNewFile(const std::string& name, unsigned executable) const {
    return IsOneName(name)
               ? CreateNewFileAt(static_cast<int>(handle), name.c_str(), 0666 | (executable & 0111))
               : nullptr;
}

std::FILE* Folder::CreateOwnFile(const std::string& name, unsigned executable) const {
    return IsOneName(name)
               ? CreateNewFileAt(static_cast<int>(handle), name.c_str(), 0644 | (executable & 0111))
               : nullptr;
}

std::FILE* Folder::OpenExistingFile(const std::string& name) const {
    return IsOneName(name) ? OpenAt(static_cast<int>(handle), name.c_str(),
                                    O_RDWR | O_NOFOLLOW | O_NOCTTY, "r+b", true)
                           : nullptr;
}

std::FILE* Folder::OpenForReading(const std::string& name) const {
    return IsOneName(name) ? OpenAt(static_cast<int>(handle), name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NOCTTY, "rb", true)
                           : nullptr;
}

bool Folder::MoveReplacing(const std::string& from, const std::string& to, bool syncNow) const {
    return IsOneName(from) && IsOneName(to) &&
           MoveReplacingAt(static_cast<int>(handle), from.c_str(), to.c_str(), syncNow);
}

MoveOutcome Folder::MoveWithoutReplacing(const std::string& from, const std::string& to,
                                         bool syncNow) const {
    if (!IsOneName(from) || !IsOneName(to)) {
        return MoveOutcome::Failed;
    }
    return MoveWithoutReplacingAt(static_cast<int>(handle), from.c_str(), to.c_str(), syncNow);
}

bool Folder::Sync() const { return SyncFolderAlone(static_cast<int>(handle)) == 0; }

std::vector<int> SyncFiles(const std::vector<std::FILE*>& files,
                           const std::vector<const Folder*>& folders) {
    std::vector<int> descriptors;
    std::vector<int> on;
    std::vector<int> errors(files.size(), 0);
    for (std::size_t at = 0; at < files.size(); ++at) {
        if (std::fflush(files[at]) != 0) {
            errors[at] = errno;
        }
        descriptors.push_back(errors[at] == 0 ? ::fileno(files[at]) : -1);
        on.push_back(FolderAccess::HandleOf(*folders[at]));
    }
    const std::vector<int> synced = SyncDescriptors(descriptors, on, SyncFileAlone);
    for (std::size_t at = 0; at < files.size(); ++at) {
        errors[at] = errors[at] != 0 ? errors[at] : synced[at];
    }
    return errors;
}

std::vector<int> SyncFolders(const std::vector<std::shared_ptr<const Folder>>& folders) {
    std::vector<int> descriptors(folders.size());
    std::transform(folders.begin(), folders.end(), descriptors.begin(),
                   [](const std::shared_ptr<const Folder>& folder) {
                       return FolderAccess::HandleOf(*folder);
                   });
    return SyncDescriptors(descriptors, descriptors, SyncFolderAlone);
}

bool Folder::RemoveFile(const std::string& name) const {
    return IsOneName(name) && ::unlinkat(static_cast<int>(handle), name.c_str(), 0) == 0;
}

bool Folder::HoldFile(std::FILE* file, const std::string& name) const {
    return IsOneName(name) && HoldFileAt(file, static_cast<int>(handle), name.c_str());
}

bool Folder::RemoveUnheldFile(const std::string& name) const {
    return IsOneName(name) && RemoveUnheldFileAt(static_cast<int>(handle), name.c_str());
}

bool Folder::SetModifiedTime(std::int64_t nanoseconds) const {
    const std::array<timespec, 2> times = ModifiedOnly(nanoseconds);
    return ::futimens(static_cast<int>(handle), times.data()) == 0;
}

bool SetModifiedTime(std::FILE* file, std::int64_t nanoseconds) {
    // Bytes still buffered would be written later and move the time again.
    const std::array<timespec, 2> times = ModifiedOnly(nanoseconds);
    return std::fflush(file) == 0 && ::futimens(::fileno(file), times.data()) == 0;
}

bool AddExecutableBits(std::FILE* file, unsigned permissions) {
    return AddPermissionBits(file, permissions & 0111);
}

bool AddPermissionBits(std::FILE* file, unsigned permissions) {
    const mode_t wanted = permissions & 0777;
    if (wanted == 0) {
        return true;
    }
    const int fd = ::fileno(file);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    const mode_t mode = status.st_mode & 07777;
    const mode_t added = mode | (wanted & ~CreationMask());
    return added == mode || ::fchmod(fd, added) == 0;
}

unsigned FileCreationMask() { return CreationMask(); }

bool AddPermissionBits(std::FILE* file, unsigned permissions, unsigned createdWith, unsigned mask) {
    const mode_t mode = createdWith & 0777 & ~mask;
    const mode_t added = mode | (permissions & 0777 & ~mask);
    return added == mode || ::fchmod(::fileno(file), added) == 0;
}

std::optional<EntryStatus> StatusOf(std::FILE* file) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0) {
        return std::nullopt;
    }
    return StatusFrom(status);
}

std::optional<EntryStatus> LookAtPath(const char* path) { return LookAt(AT_FDCWD, path); }

std::optional<std::vector<DirectoryEntry>> ListDirectory(const char* path) {
    DIR* entries = ::opendir(path);
    if (entries == nullptr) {
        return std::nullopt;
    }
    std::vector<DirectoryEntry> listed;
    bool whole = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) {
            // A listing cut short by an error is not passed off as the whole directory.
            whole = errno == 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::optional<EntryStatus> status = LookAt(::dirfd(entries), name.c_str());
        if (status) {
            listed.push_back({name, *status});
        } else if (errno != ENOENT) {
            // One removed since it was read is no longer there to list; any other is missed.
            whole = false;
            break;
        }
    }
    const int error = errno;
    ::closedir(entries);
    if (!whole) {
        errno = error;
        return std::nullopt;
    }
    return listed;
}

std::thread ThreadWithoutStopRequests(std::function<void()> body) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stops, signal);
    }
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    try {
        std::thread thread(std::move(body));
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return thread;
    } catch (...) {
        // Put back even when no thread can be made.
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
}

void SetStopWords(std::string_view words) { stopWords.Set(words); }

void EndStopsWithStatus(int status) { stopStatus.store(status); }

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

std::uint64_t RaiseOpenFileLimit() {
    // An unlimited limit still meets the kernel's own (nr_open, 2^20 unless raised).
    constexpr rlim_t kernelDefault = rlim_t{1} << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kernelDefault : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? kernelDefault : limit.rlim_cur;
}

void ReserveStopRemovals(int count) {
    filesToRemoveWhenStopped.Reserve(static_cast<std::size_t>(count > 0 ? count : 0));
}

std::optional<StopRemoval> RemoveWhenStopped(const char* name) {
    const std::optional<int> slot = filesToRemoveWhenStopped.Add(name, std::strlen(name));
    return slot ? std::optional<StopRemoval>(StopRemoval{*slot}) : std::nullopt;
}

void ForgetWhenStopped(StopRemoval removal) {
    filesToRemoveWhenStopped.Forget(static_cast<int>(removal));
}

}  // namespace platform
