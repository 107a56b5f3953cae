// Feeds one client session of the server from the fuzz input and checks what the session leaves.
//
// The input is a series of messages, each a length byte and then that many bytes. They go in order
// into one end of a socket pair that keeps messages apart, as they arrive from a client that waits
// for every answer; that end is then shut for writing. The session code serves the other end, in a
// fresh working directory, until it returns. It fails on a crash or sanitizer report, a session
// that does not end once its input is used up, any file named outside the working directory, and
// a temporary file left behind.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoint/connection.h"
#include "transfer/modes.h"

namespace {

// Far more than any session of the longest input needs, even under the sanitizers.
constexpr auto SessionLimit = std::chrono::seconds(10);

std::filesystem::path baseDirectory;
// libFuzzer reads and writes its files relative to the directory it was started in.
std::filesystem::path startDirectory;

// What the session code asks of the file system, seen through the wrapped calls below.
bool sessionRunning = false;
std::set<std::string> storedNames;

[[noreturn, gnu::format(printf, 1, 2)]] void Fail(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::error_code ignored;
    std::filesystem::current_path(startDirectory, ignored);
    std::abort();
}

// A name the session opens or moves to must be an entry of its working directory, which holds
// nothing but what the session made: no separator, no "." or "..". Checked before the call is
// made, so that a fault never writes anywhere.
void CheckInWorkingDirectory(const char* call, const char* name) {
    std::string_view text(name);
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) {
        Fail("%s(\"%s\") names a file outside the session's working directory", call, name);
    }
}

std::vector<std::string_view> Messages(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> messages;
    const char* bytes = reinterpret_cast<const char*>(data);
    for (std::size_t at = 0; at < size;) {
        std::size_t length = data[at++];
        length = std::min(length, size - at);
        // A message of no bytes is nothing on a stream; on this socket it would read as its end.
        if (length > 0) {
            messages.emplace_back(bytes + at, length);
        }
        at += length;
    }
    return messages;
}

// Writes the messages into its end, shuts that for writing, and reads the answers until the
// session has closed the other end. Aborts when that does not happen in time.
void PlayClient(int end, std::vector<std::string_view> messages) {
    const auto deadline = std::chrono::steady_clock::now() + SessionLimit;
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    std::size_t next = 0;
    bool shut = false;
    for (;;) {
        if (!shut && next == messages.size()) {
            ::shutdown(end, SHUT_WR);
            shut = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            Fail(shut ? "the session did not end once its input was used up"
                      : "the session stopped reading before its input was used up");
        }
        pollfd entry{end, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char answers[4096];
            ssize_t got = ::recv(end, answers, sizeof answers, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        if (!shut && (entry.revents & POLLOUT) != 0) {
            std::string_view message = messages[next];
            if (::send(end, message.data(), message.size(), MSG_NOSIGNAL) >= 0) {
                ++next;
            } else if (errno != EAGAIN && errno != EINTR) {
                next = messages.size();  // the session has gone: nothing more can be written
            }
        }
    }
    ::close(end);
}

void CheckWhatIsLeft(const std::filesystem::path& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (storedNames.count(name) == 0) {
            Fail("\"%s\" is left in the working directory, and no file was stored under it",
                 name.c_str());
        }
        if (!entry.is_regular_file()) {
            Fail("\"%s\" is left in the working directory and is no regular file", name.c_str());
        }
    }
}

void RemoveBaseDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(baseDirectory, ignored);
}

}  // namespace

extern "C" int __real_open(const char* name, int flags, ...);
extern "C" int __real_rename(const char* from, const char* to);

extern "C" int __wrap_open(const char* name, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    // The working directory itself may be opened for reading, which is how it is synced to disk.
    const bool readsWorkingDirectory = std::string_view(name) == "." &&
                                       (flags & O_ACCMODE) == O_RDONLY &&
                                       (flags & O_DIRECTORY) != 0;
    if (sessionRunning && !readsWorkingDirectory) {
        CheckInWorkingDirectory("open", name);
    }
    return __real_open(name, flags, mode);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    if (sessionRunning) {
        CheckInWorkingDirectory("rename", from);
        CheckInWorkingDirectory("rename", to);
        storedNames.insert(to);
    }
    return __real_rename(from, to);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startDirectory = std::filesystem::current_path();
    // Every stored file is flushed to the disk; in memory that costs next to nothing. A fuzzer
    // that is killed leaves its directory behind, so fuzz/run names one that it removes itself.
    std::filesystem::path parent = "/dev/shm";
    if (const char* chosen = std::getenv("FERRY_FUZZ_DIRECTORY")) {
        parent = chosen;
    } else if (::access("/dev/shm", W_OK) != 0) {
        parent = std::filesystem::temp_directory_path();
    }
    std::string pattern = (parent / "ferry-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        Fail("cannot make a directory for the sessions in %s", parent.c_str());
    }
    baseDirectory = pattern;
    std::atexit(RemoveBaseDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path workingDirectory = baseDirectory / "session";
    std::filesystem::create_directory(workingDirectory);
    std::filesystem::current_path(workingDirectory);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        Fail("socketpair failed");
    }
    std::thread client(PlayClient, ends[1], Messages(data, size));
    Connection connection(ends[0], PeerAddress{});
    if (!connection.LimitIdleTime(Settings{}.idleLimitSeconds)) {
        Fail("cannot set the idle limit of the session's socket");
    }
    storedNames.clear();
    sessionRunning = true;
    ServeClient(connection, Settings{});
    sessionRunning = false;
    connection.Close();
    client.join();

    CheckWhatIsLeft(workingDirectory);
    std::filesystem::current_path(startDirectory);
    std::filesystem::remove_all(workingDirectory);
    if (!std::filesystem::is_empty(baseDirectory)) {
        Fail("the session left a file beside its working directory");
    }
    return 0;
}
