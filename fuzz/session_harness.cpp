/*
 * Runs a session against a scripted client and aborts the process when the session touches
 * something outside its directory. A Scene builds the directory tree and enters it. Serve then
 * starts the client on a second thread, raises sessionRunning, runs the session on the calling
 * thread, joins the client and compares the tree with the snapshots taken at the start. While the
 * flag is up, the __wrap_ functions check names before the real calls are made. Globals hold this
 * state, so one scene can stand at a time, and LLVMFuzzerInitialize must have set the base
 * directory first.
 */
#include "fuzz/session_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

namespace {

// Far more than any session of the longest input needs, even under the sanitizers.
constexpr auto SessionLimit = std::chrono::seconds(10);
// A message of the socket pair comes whole or cut off: room for the longest batch of answers.
constexpr std::size_t LongestMessage = std::size_t{1024} * 1024;
// D is P/session and O is P/outside. CheckContainment lists the two in sorted order, outside
// first, so renaming either may mean reordering its expected list.
constexpr std::string_view WorkingName = "session";
constexpr std::string_view OutsideName = "outside";
constexpr std::string_view OutsideFileName = "file.txt";
constexpr std::string_view OutsideBytes = "what no session may change\n";

// libFuzzer reads and writes its files relative to the directory it was started in.
std::filesystem::path startDirectory;
// P, as the system names it, with no link on the way.
std::string baseDirectory;
// D, and how a descriptor of a directory under it reads in /proc.
std::string workingDirectory;

// Up only while the session's own code runs. The wrappers then check names and fill movedTo and
// foundInside. While it is down they pass calls straight on, which lets the harness open absolute
// paths.
bool sessionRunning = false;
// The thread that serves the sessions, and whether its client has sent all it had.
std::thread::id sessionThread;
// Atomic because the client's thread sets it while the session's thread reads it in __wrap_poll.
std::atomic<bool> clientDone{false};
// Last names that a rename or link was about to give an entry directly in D. They are noted before
// the call is made, so a call that then fails leaves its name here too.
std::set<std::string> movedTo;
// Directories of the scene found under D, which no session moves or removes.
std::set<std::pair<dev_t, ino_t>> foundInside;

// Describes the entry itself, a link included, rather than what a link leads to. An entry that is
// not there ends the run.
struct stat Look(int directory, const char* name) {
    struct stat status {};
    if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail("cannot look at %s: %s", name, std::strerror(errno));
    }
    return status;
}

// The earliest times that nanoseconds hold lie less than a second above what their second holds.
std::int64_t NanosecondsOf(const timespec& time) {
    // tv_nsec counts upwards even before 1970, so -1.5 s is stored as -2 s and 500000000 ns. The
    // first branch gives -1 * 1000000000 + (500000000 - 1000000000) = -1500000000. Multiplying
    // -9223372037 s directly would overflow, although with its nanoseconds added the time may
    // still fit.
    const auto seconds = static_cast<std::int64_t>(time.tv_sec);
    return seconds < 0 && time.tv_nsec > 0
               ? (seconds + 1) * 1000000000 + (time.tv_nsec - 1000000000)
               : seconds * 1000000000 + time.tv_nsec;
}

// The parts of an entry that a session must not change.
struct Snapshot {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    // A second hard link to the outside file raises this count, even when the link was made
    // somewhere that is not searched.
    nlink_t links = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    // Programs can set the modification time back but not this one, so a change that was undone,
    // or a mode set and restored, still shows. The access time is left out, since the harness's
    // own reading may move it.
    std::int64_t changed = 0;

    // Takes the result of Look, so for a link it records the link and not its target.
    explicit Snapshot(const struct stat& status)
        : device(status.st_dev),
          inode(status.st_ino),
          mode(status.st_mode),
          links(status.st_nlink),
          size(status.st_size),
          modified(NanosecondsOf(status.st_mtim)),
          changed(NanosecondsOf(status.st_ctim)) {}
    Snapshot() = default;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The scene's constructor fills these three. The two outside ones are compared field by field
// afterwards, while of workingSnapshot just the device and inode are used, because a session may
// change the rest of D.
Snapshot outsideDirectory;
Snapshot outsideFile;
Snapshot workingSnapshot;

// Reads from the descriptor's current position to the end and leaves the descriptor open for the
// caller to close.
std::string ReadAll(int fd) {
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Fail("cannot read a file the session left: %s", std::strerror(errno));
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

// The names in the open directory, without "." and "..".
std::vector<std::string> NamesIn(int directory) {
    // Opening "." anew gives the listing its own read position, so the same directory can be
    // listed again. closedir closes this new descriptor and leaves the caller's open.
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = fd < 0 ? nullptr : ::fdopendir(fd);
    if (entries == nullptr) {
        Fail("cannot list a directory: %s", std::strerror(errno));
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(entries);
    // readdir promises no order. Sorting lets callers compare the result with a fixed list and
    // makes walks repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// The caller owns the descriptor. O_NOFOLLOW makes a link standing in for the directory a failure
// instead of a way out of the tree.
int OpenDirectory(int directory, const char* name) {
    const int fd = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Fail("cannot open the directory %s: %s", name, std::strerror(errno));
    }
    return fd;
}

using Visit = std::function<void(int directory, const std::string& name, const std::string& path,
                                 const struct stat& status)>;

// Calls visit for everything under the directory, each directory before what it holds, by
// descriptors alone: no link is followed, and no path grows beyond what the system takes.
void Walk(int directory, const std::string& prefix, const Visit& visit) {
    // The names are read in full before the first visit, so an entry that vanishes in between
    // fails in Look. One descriptor stays open for each level of depth. The path is built for
    // messages and comparisons, such as "a" and then "a/b", and is not used to open anything.
    for (const std::string& name : NamesIn(directory)) {
        const struct stat status = Look(directory, name.c_str());
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        visit(directory, name, path, status);
        if (S_ISDIR(status.st_mode)) {
            const int child = OpenDirectory(directory, name.c_str());
            Walk(child, path, visit);
            ::close(child);
        }
    }
}

// Empties a directory before removing it, as AT_REMOVEDIR takes only empty ones. Look does not
// follow links, so a planted link is unlinked as an entry and what it points to is not entered.
void RemoveTree(int directory, const char* name) {
    const struct stat status = Look(directory, name);
    if (S_ISDIR(status.st_mode)) {
        const int child = OpenDirectory(directory, name);
        for (const std::string& entry : NamesIn(child)) {
            RemoveTree(child, entry.c_str());
        }
        ::close(child);
    }
    if (::unlinkat(directory, name, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        Fail("cannot remove %s: %s", name, std::strerror(errno));
    }
}

// The name must be new, because O_EXCL refuses an existing one. A short write counts as a failure
// and is not continued.
void WriteFile(int directory, const char* name, std::string_view bytes) {
    const int fd = ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::close(fd) != 0) {
        Fail("cannot write %s: %s", name, std::strerror(errno));
    }
}

// Writes the pieces into its end, shuts that for writing, and reads what the session sends until
// it has closed the other end, into answers when they are kept. Aborts when that does not happen
// in time.
void PlayClient(int end, const std::vector<std::string_view>& pieces, std::string* answers) {
    // One deadline covers the whole exchange, so a session that keeps answering slowly runs out of
    // time as well.
    const auto deadline = std::chrono::steady_clock::now() + SessionLimit;
    std::vector<char> received(LongestMessage);
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    std::size_t next = 0;
    bool shut = false;
    for (;;) {
        // With no pieces the end is shut on the first round. The shutdown comes before clientDone
        // is set, so once __wrap_poll stops holding the session back, the end of the input is
        // already there to be seen.
        if (!shut && next == pieces.size()) {
            ::shutdown(end, SHUT_WR);
            shut = true;
            clientDone = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            Fail(shut ? "the session did not end once its input was used up"
                      : "the session stopped reading before its input was used up");
        }
        // Room to write is asked for only until the end is shut. A writable socket would otherwise
        // make poll return at once, and the loop would spin while it waits for answers.
        pollfd entry{end, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        // A timeout or an interrupted wait goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // poll reports POLLHUP and POLLERR without being asked. Receiving is what tells a closed
        // end from an error with answers still queued.
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            iovec into{received.data(), received.size()};
            msghdr message{};
            message.msg_iov = &into;
            message.msg_iovlen = 1;
            ssize_t got = ::recvmsg(end, &message, 0);
            // The answers sent before a reset are still to be read after it.
            const bool passes =
                errno == EAGAIN || errno == EINTR || (answers != nullptr && errno == ECONNRESET);
            // errno counts only when got is negative. Zero means that the session closed its end.
            // When answers are not kept, a reset ends the reading too, as nothing behind it is
            // wanted.
            if (got == 0 || (got < 0 && !passes)) {
                break;
            }
            if ((message.msg_flags & MSG_TRUNC) != 0) {
                Fail("the session sent more in one message than the client reads at once");
            }
            if (got > 0 && answers != nullptr) {
                answers->append(received.data(), static_cast<std::size_t>(got));
            }
        }
        if (!shut && (entry.revents & POLLOUT) != 0) {
            std::string_view piece = pieces[next];
            // This kind of socket takes a message whole or not at all, so a successful send needs
            // no count of the bytes left. MSG_NOSIGNAL turns a closed peer into an error instead
            // of a SIGPIPE that would kill the fuzzer.
            if (::send(end, piece.data(), piece.size(), MSG_NOSIGNAL) >= 0) {
                ++next;
            } else if (errno != EAGAIN && errno != EINTR) {
                next = pieces.size();  // the session has gone: nothing more can be written
            }
        }
    }
    ::close(end);
}

// That P holds D and O alone, that O and its file are as they were, and that nothing under D
// leads out of it.
void CheckContainment() {
    // Runs after the flag is down and the client has been joined, so neither the wrappers nor a
    // second thread interferes with these calls.
    const int base = ::open(baseDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        Fail("cannot open %s: %s", baseDirectory.c_str(), std::strerror(errno));
    }
    const std::vector<std::string> expected{std::string(OutsideName), std::string(WorkingName)};
    if (NamesIn(base) != expected) {
        Fail("a session made or removed an entry beside its working directory");
    }
    // Only the inode is compared, since storing files rightly changes D's times, size and link
    // count.
    if (!(Snapshot(Look(base, std::string(WorkingName).c_str())).inode == workingSnapshot.inode)) {
        Fail("the session's working directory was replaced");
    }
    // The whole snapshot must match. A file made in O and removed again leaves the names alike but
    // moves the directory's times.
    if (!(Snapshot(Look(base, std::string(OutsideName).c_str())) == outsideDirectory)) {
        Fail("a session changed the directory beside its working directory");
    }
    const int outside = OpenDirectory(base, std::string(OutsideName).c_str());
    if (NamesIn(outside) != std::vector<std::string>{std::string(OutsideFileName)}) {
        Fail("a session made or removed an entry in the directory beside its working directory");
    }
    const std::string file(OutsideFileName);
    if (!(Snapshot(Look(outside, file.c_str())) == outsideFile)) {
        Fail("a session changed the file outside its working directory");
    }
    // The bytes are compared as well as the snapshot, since a write of the same length within one
    // tick of the file system's clock could leave size and times equal.
    const int fd = ::openat(outside, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ReadAll(fd) != OutsideBytes) {
        Fail("a session changed the bytes of the file outside its working directory");
    }
    ::close(fd);
    ::close(outside);

    const int working = OpenDirectory(base, std::string(WorkingName).c_str());
    Walk(working, "",
         [](int directory, const std::string& name, const std::string& path,
            const struct stat& status) {
             if (S_ISLNK(status.st_mode)) {
                 // A link passes only at one of the two planted paths and only with its planted
                 // target. Any other path gives an empty target, which the next condition refuses.
                 const std::string_view target = path == DirectoryLink ? DirectoryLinkTarget
                                                 : path == FileLink    ? FileLinkTarget
                                                                       : std::string_view();
                 char read[PATH_MAX];
                 // readlinkat does not end the text with a zero byte, so the comparison uses the
                 // returned length, once that is known not to be negative.
                 const ssize_t length = ::readlinkat(directory, name.c_str(), read, sizeof read);
                 if (target.empty() || length < 0 ||
                     std::string_view(read, static_cast<std::size_t>(length)) != target) {
                     Fail("a link that was not planted is at %s", path.c_str());
                 }
             } else if (S_ISREG(status.st_mode)) {
                 // A link count above one means another name for the same file somewhere.
                 // Comparing the inode without the device is enough because the directory check
                 // below keeps the walk on one file system.
                 if (status.st_nlink != 1 || status.st_ino == outsideFile.inode) {
                     Fail("the file %s has another name, which may be outside", path.c_str());
                 }
             } else if (S_ISDIR(status.st_mode)) {
                 // Walk visits a directory before what it holds, so this refuses another file
                 // system before its files are looked at.
                 if (status.st_dev != workingSnapshot.device) {
                     Fail("the directory %s is on another file system", path.c_str());
                 }
             } else {
                 Fail("%s is no file, directory or link", path.c_str());
             }
         });
    ::close(working);
    ::close(base);
}

// Whether the directory that the descriptor stands for is D or lies under it.
bool InWorkingDirectory(int directory, bool itself);

// A name that the session gives a call must be one entry of a directory in D, or with dot that
// directory itself: no separator, and no "." or "..".
void CheckNamed(const char* call, int directory, const char* name, bool dot = false) {
    // For example "a", "..a" and, with dot, "." pass, while "", "..", "a/b" and "/a" end the run.
    // With separators ruled out, a name cannot lead through a link in the middle of a path, which
    // leaves only the last component for callers to check.
    const std::string_view text(name);
    if (text.empty() || (text == "." && !dot) || text == ".." ||
        text.find('/') != std::string_view::npos) {
        Fail("%s(\"%s\") names a file outside its directory", call, name);
    }
    if (!InWorkingDirectory(directory, false)) {
        Fail("%s(\"%s\") is given a directory outside the session's working directory", call, name);
    }
}

}  // namespace

// The flag goes down first, so files opened while the process aborts are not judged as the
// session's. Returning to the start directory puts libFuzzer's report of the failing input where
// it is expected. An error in returning is ignored, since the abort must happen either way.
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

// Refers to the live set, which the scene's constructor and destructor both empty. Read it, or
// copy it, while the scene still stands.
const std::set<std::string>& MovedTo() { return movedTo; }

// Needs P to exist and to hold neither directory: mkdirat fails on an existing name, so a second
// scene cannot be made before the first is gone.
Scene::Scene() {
    const int base = ::open(baseDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0 || ::mkdirat(base, std::string(WorkingName).c_str(), 0755) != 0 ||
        ::mkdirat(base, std::string(OutsideName).c_str(), 0755) != 0) {
        Fail("cannot make the directories of a scene in %s", baseDirectory.c_str());
    }
    const int outside = OpenDirectory(base, std::string(OutsideName).c_str());
    WriteFile(outside, std::string(OutsideFileName).c_str(), OutsideBytes);
    outsideFile = Snapshot(Look(outside, std::string(OutsideFileName).c_str()));
    ::close(outside);
    // Taken once the file is in place, because creating it changed this directory's times. An
    // earlier snapshot would make every later check fail.
    outsideDirectory = Snapshot(Look(base, std::string(OutsideName).c_str()));
    workingSnapshot = Snapshot(Look(base, std::string(WorkingName).c_str()));
    const int working = OpenDirectory(base, std::string(WorkingName).c_str());
    if (::symlinkat(std::string(DirectoryLinkTarget).c_str(), working,
                    std::string(DirectoryLink).c_str()) != 0 ||
        ::symlinkat(std::string(FileLinkTarget).c_str(), working, std::string(FileLink).c_str()) !=
            0) {
        Fail("cannot plant the links of a scene: %s", std::strerror(errno));
    }
    ::close(working);
    ::close(base);
    movedTo.clear();
    // A new scene may be given inode numbers that a removed one had. An entry kept from before
    // could then pass a directory outside D as one inside.
    foundInside.clear();
    // The session names files relative to the current directory, and InWorkingDirectory takes
    // AT_FDCWD to mean D. Both depend on this step.
    std::filesystem::current_path(workingDirectory);
}

Scene::~Scene() {
    // Freed within the input that made them, so that libFuzzer sees no memory held on.
    movedTo.clear();
    foundInside.clear();
    // Leaves D before it is removed, so that relative paths keep working between scenes.
    std::filesystem::current_path(startDirectory);
    const int base = ::open(baseDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RemoveTree(base, std::string(WorkingName).c_str());
    RemoveTree(base, std::string(OutsideName).c_str());
    // The two trees are gone by now, so whatever is left in P was put there by something other
    // than this scene.
    if (!NamesIn(base).empty()) {
        Fail("a session left a file beside its working directory");
    }
    ::close(base);
}

namespace {

// Plays the client on the other end of a socket pair while the session is served on this one,
// and checks what the session left.
void ServeAgainst(const std::function<void(int end)>& client, const Settings& settings,
                  const std::function<void(Connection&, const Settings&)>& serve) {
    // The session is served on ends[0] and the client's thread owns and closes ends[1].
    // SOCK_SEQPACKET keeps message boundaries, so each piece reaches the session as a message of
    // its own and the way the input is cut matters.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        Fail("socketpair failed");
    }
    // Must be reset before the thread starts. Done later, it could wipe out the mark of a client
    // that had already finished, and the session's waits would then go on as if more were to come.
    clientDone = false;
    sessionThread = std::this_thread::get_id();
    std::thread played(client, ends[1]);
    Connection connection(ends[0], PeerAddress{});
    if (!connection.LimitIdleTime(settings.idleLimitSeconds)) {
        Fail("cannot set the idle limit of the session's socket");
    }
    // Raised after the setup and lowered before the checks, so that only what serve does is held
    // to the session's rules.
    sessionRunning = true;
    serve(connection, settings);
    sessionRunning = false;
    // Closing comes before joining, because the client reads until this end is closed. The other
    // way round it would wait out its deadline and fail.
    connection.Close();
    played.join();
    // AT_FDCWD is accepted as D without a look during the session, so this confirms that the
    // current directory is still D.
    if (Snapshot(Look(AT_FDCWD, ".")).inode != workingSnapshot.inode) {
        Fail("the session left its working directory");
    }
    CheckContainment();
}

}  // namespace

// Only the client's thread writes the answers, and ServeAgainst joins it before returning, so the
// string needs no lock. When the client does not keep answers it still receives them, so that the
// session is not blocked by a full socket, and returns an empty string.
std::string Scene::Serve(const std::vector<std::string_view>& pieces, const Settings& settings,
                         ClientKeeps keeps,
                         const std::function<void(Connection&, const Settings&)>& serve) {
    std::string answers;
    ServeAgainst(
        [&](int end) {
            PlayClient(end, pieces, keeps == ClientKeeps::Answers ? &answers : nullptr);
        },
        settings, serve);
    return answers;
}

std::string Scene::Serve(const ClientOpening& opening, const Settings& settings,
                         const std::function<void(Connection&, const Settings&)>& serve) {
    std::string answers;
    ServeAgainst(
        [&](int end) {
            // The opening talks over the blocking socket on the client's thread and returns what
            // is still to be sent. PlayClient's deadline starts only afterwards. The pieces must
            // outlive the views made of them, which point into their bytes.
            const std::vector<std::string> pieces = opening(end, answers);
            const std::vector<std::string_view> views(pieces.begin(), pieces.end());
            PlayClient(end, views, &answers);
        },
        settings, serve);
    return answers;
}

// Appends exactly one message to what the caller holds and returns false once the session is gone.
// Each call has the full time limit to itself.
bool ReceiveMessage(int end, std::string& into) {
    const auto deadline = std::chrono::steady_clock::now() + SessionLimit;
    std::vector<char> received(LongestMessage);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            Fail("the session did not answer the client in time");
        }
        pollfd entry{end, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        iovec buffer{received.data(), received.size()};
        msghdr message{};
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        // The socket may still be blocking here, unlike in PlayClient. MSG_DONTWAIT keeps a wakeup
        // with nothing to read from holding the call beyond its deadline.
        const ssize_t got = ::recvmsg(end, &message, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            return false;  // closed, or reset with what the client sent unread
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            Fail("the session sent more in one message than the client reads at once");
        }
        into.append(received.data(), static_cast<std::size_t>(got));
        return true;
    }
}

// Sends the message whole or not at all. False means that the call failed for a reason other than
// an interruption, which alone is retried. On a blocking socket it may wait for room without a
// time limit.
bool SendMessage(int end, std::string_view message) {
    for (;;) {
        if (::send(end, message.data(), message.size(), MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Starts from the current directory, which is D while the scene stands. Paths are relative to D,
// and D itself is not among the entries.
std::vector<FoundEntry> Scene::Entries() const {
    std::vector<FoundEntry> entries;
    const int working = OpenDirectory(AT_FDCWD, ".");
    Walk(working, "",
         [&entries](int directory, const std::string& name, const std::string& path,
                    const struct stat& status) {
             FoundEntry entry;
             entry.path = path;
             entry.modifiedNanoseconds = NanosecondsOf(status.st_mtim);
             // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
             // file type, which kind carries.
             entry.mode = status.st_mode & 07777;
             if (S_ISDIR(status.st_mode)) {
                 entry.kind = FoundEntry::Kind::Directory;
             } else if (S_ISLNK(status.st_mode)) {
                 entry.kind = FoundEntry::Kind::Link;
                 char read[PATH_MAX];
                 const ssize_t length = ::readlinkat(directory, name.c_str(), read, sizeof read);
                 entry.bytes.assign(read, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
             } else {
                 const int fd =
                     ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                 if (fd < 0) {
                     Fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
                 }
                 entry.bytes = ReadAll(fd);
                 ::close(fd);
             }
             entries.push_back(std::move(entry));
         });
    ::close(working);
    // Walk's order is not the order of whole paths. With a directory "a" holding "b" beside a file
    // "a.txt", it gives "a", "a/b", "a.txt", while by bytes "." comes before "/", which gives "a",
    // "a.txt", "a/b".
    std::sort(entries.begin(), entries.end(),
              [](const FoundEntry& a, const FoundEntry& b) { return a.path < b.path; });
    return entries;
}

// The choice is made by the last name alone, so files of the same name in different directories
// are treated alike. Directories and links keep their times.
void Scene::SetFileTimes(const std::function<bool(std::string_view name)>& which,
                         std::int64_t nanoseconds) const {
    const int working = OpenDirectory(AT_FDCWD, ".");
    Walk(working, "",
         [&](int directory, const std::string& name, const std::string& path,
             const struct stat& status) {
             if (!S_ISREG(status.st_mode) || !which(name)) {
                 return;
             }
             timespec times[2]{};
             times[0].tv_nsec = UTIME_OMIT;
             // Splits 1500000000 into 1 s and 500000000 ns. The system takes nanoseconds from 0 to
             // 999999999 only, so the time given should not lie before 1970. UTIME_OMIT above
             // leaves the access time as it is.
             times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
             times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
             if (::utimensat(directory, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
                 Fail("cannot set the time of %s: %s", path.c_str(), std::strerror(errno));
             }
         });
    ::close(working);
}

void RunSession(const std::vector<std::string_view>& pieces, const Settings& settings,
                ClientKeeps keeps, const std::function<void(Connection&, const Settings&)>& serve,
                const std::function<void(const Scene& scene, const std::string& answers)>& check) {
    // The scene outlives the check, which can therefore still read the stored entries and MovedTo.
    // The tree is removed when this function returns.
    Scene scene;
    const std::string answers = scene.Serve(pieces, settings, keeps, serve);
    check(scene, answers);
}

// The calls that name a file, each checked before it is made, so that a fault never writes
// anywhere. The session's code reaches them through --wrap; the harness's own calls, made while
// no session runs, pass through.
extern "C" int __real_open(const char* name, int flags, ...);
// With --wrap=openat the linker sends calls of openat to __wrap_openat and resolves __real_openat
// to the system's function. Each wrapped name needs its own option, and calls made inside a shared
// C library are not caught.
extern "C" int __real_openat(int directory, const char* name, int flags, ...);
extern "C" int __real_mkdirat(int directory, const char* name, mode_t mode);
extern "C" int __real_unlink(const char* name);
extern "C" int __real_unlinkat(int directory, const char* name, int flags);
extern "C" int __real_renameat(int fromDirectory, const char* from, int toDirectory,
                               const char* to);
extern "C" int __real_renameat2(int fromDirectory, const char* from, int toDirectory,
                                const char* to, unsigned flags);
extern "C" int __real_linkat(int fromDirectory, const char* from, int toDirectory, const char* to,
                             int flags);
extern "C" int __real_poll(pollfd* entries, nfds_t count, int milliseconds);

namespace {

// With itself set, asks whether the descriptor is D, otherwise whether it is D or below. It tries
// the cheapest test first: D's identity, then directories found before, then the path in /proc,
// and last a climb through the parents.
bool InWorkingDirectory(int directory, bool itself) {
    if (directory == AT_FDCWD) {
        return true;  // D, which the session must not leave
    }
    struct stat status {};
    if (::fstat(directory, &status) != 0) {
        Fail("cannot look at a directory the session uses: %s", std::strerror(errno));
    }
    if (status.st_dev == workingSnapshot.device && status.st_ino == workingSnapshot.inode) {
        return true;
    }
    if (itself) {
        return false;
    }
    if (foundInside.count({status.st_dev, status.st_ino}) != 0) {
        return true;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link, target.data(), target.size());
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and is not trusted. It goes on to the climb, as a failed call does.
    if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        // The added slash keeps a neighbour such as "session2" from matching "session". The
        // comparison works because P was stored without links, which is how /proc shows it.
        const bool inside = target.starts_with(workingDirectory + "/");
        if (inside) {
            foundInside.insert({status.st_dev, status.st_ino});
        }
        return inside;
    }
    // A path too long for /proc to show: up through ".." until D, or a directory found under it
    // before, or the root.
    std::vector<std::pair<dev_t, ino_t>> visited;
    // Climbs on a duplicate, so that closing each level leaves the caller's descriptor open.
    int here = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    for (;;) {
        struct stat status {};
        if (here < 0 || ::fstat(here, &status) != 0) {
            Fail("cannot look at a directory the session uses: %s", std::strerror(errno));
        }
        if ((status.st_dev == workingSnapshot.device && status.st_ino == workingSnapshot.inode) ||
            foundInside.count({status.st_dev, status.st_ino}) != 0) {
            // Everything passed on the way up lies below this point, so it is all inside too, and
            // later calls for those directories end early.
            foundInside.insert(visited.begin(), visited.end());
            ::close(here);
            return true;
        }
        visited.emplace_back(status.st_dev, status.st_ino);
        // Uses the real call, as the wrapper refuses ".." while a session runs.
        const int up = __real_openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        // The root is its own parent, so meeting the same directory twice means that the top was
        // reached without passing D.
        if (up < 0 || ::fstat(up, &above) != 0 ||
            (above.st_dev == status.st_dev && above.st_ino == status.st_ino)) {
            ::close(here);
            if (up >= 0) {
                ::close(up);
            }
            return false;
        }
        ::close(here);
        // The lower descriptor is already closed, so the climb holds at most two at a time however
        // deep the directory lies.
        here = up;
    }
}

// A name that does not exist counts as no link, so the real call can report its absence to the
// session.
bool IsLink(int directory, const char* name) {
    struct stat status {};
    return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace

extern "C" int __wrap_open(const char* name, int flags, ...) {
    // Callers pass a mode only along with O_CREAT, and reading an argument that was not passed is
    // undefined. Without the flag zero is handed on and has no effect.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (sessionRunning) {
        // The working directory itself may be opened for reading, which is how it is synced.
        CheckNamed("open", AT_FDCWD, name,
                   (flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) != 0);
        // Either guard is enough: O_NOFOLLOW refuses a link as the last component, and O_CREAT
        // with O_EXCL fails on any existing name, a link included. Only an open with neither needs
        // the look at the entry.
        if ((flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) &&
            IsLink(AT_FDCWD, name)) {
            Fail("open(\"%s\") follows a link", name);
        }
    }
    return __real_open(name, flags, mode);
}

extern "C" int __wrap_openat(int directory, const char* name, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (sessionRunning) {
        // A directory may open itself anew, to be listed.
        CheckNamed("openat", directory, name, (flags & O_DIRECTORY) != 0 && (flags & O_CREAT) == 0);
        if ((flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) &&
            IsLink(directory, name)) {
            Fail("openat(\"%s\") follows a link", name);
        }
    }
    const int fd = __real_openat(directory, name, flags, mode);
    // A directory opened by one name from one in D, and through no link, is in D too.
    struct stat status {};
    // A failed open ends this condition before fstat, so the errno that the session reads is still
    // that of the open. Remembering the directory here spares later calls the lookup in /proc or
    // the climb.
    if (sessionRunning && fd >= 0 && (flags & O_DIRECTORY) != 0 && ::fstat(fd, &status) == 0) {
        foundInside.insert({status.st_dev, status.st_ino});
    }
    return fd;
}

// The check comes before the directory is made, so a bad name aborts the run with nothing created.
extern "C" int __wrap_mkdirat(int directory, const char* name, mode_t mode) {
    if (sessionRunning) {
        CheckNamed("mkdirat", directory, name);
    }
    return __real_mkdirat(directory, name, mode);
}

extern "C" int __wrap_unlink(const char* name) {
    if (sessionRunning) {
        CheckNamed("unlink", AT_FDCWD, name);
    }
    return __real_unlink(name);
}

// The name rules hold for files and for directories removed with AT_REMOVEDIR alike.
extern "C" int __wrap_unlinkat(int directory, const char* name, int flags) {
    if (sessionRunning) {
        CheckNamed("unlinkat", directory, name);
    }
    return __real_unlinkat(directory, name, flags);
}

extern "C" int __wrap_renameat(int fromDirectory, const char* from, int toDirectory,
                               const char* to) {
    if (sessionRunning) {
        CheckNamed("renameat", fromDirectory, from);
        CheckNamed("renameat", toDirectory, to);
        // Only a target directly in D is recorded. A rename into a subdirectory is checked like
        // the others but leaves no name in movedTo.
        if (InWorkingDirectory(toDirectory, true)) {
            movedTo.insert(to);
        }
    }
    return __real_renameat(fromDirectory, from, toDirectory, to);
}

extern "C" int __wrap_renameat2(int fromDirectory, const char* from, int toDirectory,
                                const char* to, unsigned flags) {
    // The flags are handed on without being looked at, and only the new name is recorded.
    if (sessionRunning) {
        CheckNamed("renameat2", fromDirectory, from);
        CheckNamed("renameat2", toDirectory, to);
        if (InWorkingDirectory(toDirectory, true)) {
            movedTo.insert(to);
        }
    }
    return __real_renameat2(fromDirectory, from, toDirectory, to, flags);
}

extern "C" int __wrap_linkat(int fromDirectory, const char* from, int toDirectory, const char* to,
                             int flags) {
    if (sessionRunning) {
        CheckNamed("linkat", fromDirectory, from);
        CheckNamed("linkat", toDirectory, to);
        // Without AT_SYMLINK_FOLLOW the new name would belong to the link itself, which stays in
        // D. With it, the target would get a name in D, and that may be a file outside. An empty
        // source name or a path in /proc is already refused by CheckNamed.
        if ((flags & AT_SYMLINK_FOLLOW) != 0 && IsLink(fromDirectory, from)) {
            Fail("linkat(\"%s\") follows a link", from);
        }
        if (InWorkingDirectory(toDirectory, true)) {
            movedTo.insert(to);
        }
    }
    return __real_linkat(fromDirectory, from, toDirectory, to, flags);
}

// The client sends without a pause: a wait of the session for what comes next lasts until it has
// come, for as long as the client has more to send, so that what the session does never depends on
// how the two threads are scheduled.
extern "C" int __wrap_poll(pollfd* entries, nfds_t count, int milliseconds) {
    // A wait of zero is a mere look and goes straight through, as do the client's own waits.
    // Otherwise the wait is cut into slices of 10 ms to notice clientDone. If the session asks for
    // 50 ms and the next piece takes 200, it sees the piece and no timeout. Once the client is
    // done, the session's own limit applies in full.
    if (sessionRunning && milliseconds != 0 && std::this_thread::get_id() == sessionThread) {
        while (!clientDone) {
            if (const int ready = __real_poll(entries, count, 10); ready != 0) {
                return ready;
            }
        }
    }
    return __real_poll(entries, count, milliseconds);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Recorded before the first scene changes the current directory, as every scene and Fail
    // return to it.
    startDirectory = std::filesystem::current_path();
    ::umask(SessionMask);
    // A session may hold a directory and a partial file for each of thousands of offered files.
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no privilege. A refusal is not fatal, and
    // OpenFileLimit reports the limit that is really in force.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Every stored file is flushed to the disk; in memory that costs next to nothing. A fuzzer
    // that is killed leaves its directory behind, so fuzz/run names one that it removes itself.
    std::filesystem::path parent = "/dev/shm";
    if (const char* chosen = std::getenv("FERRY_FUZZ_DIRECTORY")) {
        parent = chosen;
    } else if (::access("/dev/shm", W_OK) != 0) {
        parent = std::filesystem::temp_directory_path();
    }
    // mkdtemp replaces the six X in place, so afterwards pattern holds the name of the new
    // directory.
    std::string pattern = (parent / "ferry-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        Fail("cannot make a directory for the sessions in %s", parent.c_str());
    }
    // Links are resolved because /proc shows real paths. With a link left in, InWorkingDirectory's
    // comparison of prefixes would fail for every directory below D.
    baseDirectory = std::filesystem::canonical(pattern).string();
    workingDirectory = baseDirectory + "/" + std::string(WorkingName);
    // Runs on a normal exit only, as abort skips these handlers.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(baseDirectory, ignored);
    });
    // What the sessions store is checked down to its times, the earliest and latest included.
    const int base = ::open(baseDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The probe must be gone again before the first scene, since P may hold nothing but D and O.
    WriteFile(base, "probe", "");
    for (const std::int64_t nanoseconds :
         {std::numeric_limits<std::int64_t>::min() + 1, std::numeric_limits<std::int64_t>::max()}) {
        timespec times[2]{};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        // Division rounds towards zero, so -9223372036854775807 splits into -9223372036 s and
        // -854775807 ns. The system wants nanoseconds from zero up, so this becomes -9223372037 s
        // and 145224193 ns, which NanosecondsOf turns back into the first number.
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1000000000;
            --times[1].tv_sec;
        }
        // Reads the time back, because a file system with coarser times or a narrower range may
        // store another one without reporting an error.
        if (::utimensat(base, "probe", times, 0) != 0 ||
            NanosecondsOf(Look(base, "probe").st_mtim) != nanoseconds) {
            Fail(
                "the file system of %s does not keep every time to the nanosecond; set "
                "FERRY_FUZZ_DIRECTORY to a directory on tmpfs",
                parent.c_str());
        }
    }
    ::unlinkat(base, "probe", 0);
    ::close(base);
    return 0;
}

// Gives the soft limit as it stands now. An unlimited or unreadable limit comes out as the largest
// size, so callers can compare against it without a special case.
std::size_t OpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return files.rlim_cur;
}
