#include "fuzz/session_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Far more than any session of the longest input needs, even under the sanitizers.
constexpr auto SessionLimit = std::chrono::seconds(10);

std::filesystem::path baseDirectory;
// libFuzzer reads and writes its files relative to the directory it was started in.
std::filesystem::path startDirectory;

bool sessionRunning = false;
std::set<std::string> movedTo;

// Writes the pieces into its end, shuts that for writing, and reads what the session sends until
// it has closed the other end, into answers when they are kept. Aborts when that does not happen
// in time.
void PlayClient(int end, const std::vector<std::string_view>& pieces, std::string* answers) {
    const auto deadline = std::chrono::steady_clock::now() + SessionLimit;
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    std::size_t next = 0;
    bool shut = false;
    for (;;) {
        if (!shut && next == pieces.size()) {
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
            char received[4096];
            ssize_t got = ::recv(end, received, sizeof received, 0);
            // The answers sent before a reset are still to be read after it.
            const bool passes =
                errno == EAGAIN || errno == EINTR || (answers != nullptr && errno == ECONNRESET);
            if (got == 0 || (got < 0 && !passes)) {
                break;
            }
            if (got > 0 && answers != nullptr) {
                answers->append(received, static_cast<std::size_t>(got));
            }
        }
        if (!shut && (entry.revents & POLLOUT) != 0) {
            std::string_view piece = pieces[next];
            if (::send(end, piece.data(), piece.size(), MSG_NOSIGNAL) >= 0) {
                ++next;
            } else if (errno != EAGAIN && errno != EINTR) {
                next = pieces.size();  // the session has gone: nothing more can be written
            }
        }
    }
    ::close(end);
}

void RemoveBaseDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(baseDirectory, ignored);
}

}  // namespace

void Fail(const char* format, ...) {
    sessionRunning = false;
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::error_code ignored;
    std::filesystem::current_path(startDirectory, ignored);
    std::abort();
}

bool SessionRunning() { return sessionRunning; }

// Checked before the call is made, so that a fault never writes anywhere.
void CheckInWorkingDirectory(const char* call, const char* name) {
    std::string_view text(name);
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) {
        Fail("%s(\"%s\") names a file outside the session's working directory", call, name);
    }
}

const std::set<std::string>& MovedTo() { return movedTo; }

void RunSession(const std::vector<std::string_view>& pieces, const Settings& settings,
                ClientKeeps keeps, const std::function<void(Connection&, const Settings&)>& serve,
                const std::function<void(const std::filesystem::path& directory,
                                         const std::string& answers)>& check) {
    const std::filesystem::path workingDirectory = baseDirectory / "session";
    std::filesystem::create_directory(workingDirectory);
    std::filesystem::current_path(workingDirectory);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        Fail("socketpair failed");
    }
    std::string answers;
    std::thread client(PlayClient, ends[1], std::cref(pieces),
                       keeps == ClientKeeps::Answers ? &answers : nullptr);
    Connection connection(ends[0], PeerAddress{});
    if (!connection.LimitIdleTime(settings.idleLimitSeconds)) {
        Fail("cannot set the idle limit of the session's socket");
    }
    movedTo.clear();
    sessionRunning = true;
    serve(connection, settings);
    sessionRunning = false;
    connection.Close();
    client.join();

    check(workingDirectory, answers);
    std::filesystem::current_path(startDirectory);
    std::filesystem::remove_all(workingDirectory);
    if (!std::filesystem::is_empty(baseDirectory)) {
        Fail("the session left a file beside its working directory");
    }
}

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
        movedTo.insert(to);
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
