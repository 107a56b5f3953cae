/*
 * Starts the program under test in prepared child processes, plays the other end of its TCP
 * connections and inspects what it leaves in directories and in /proc. A started process goes
 * through pipes, fork, set-up in the child and exec, while the parent keeps the reading ends and
 * gathers output only when one of its waiting or reading methods is called. Those methods share
 * the exit status and the text gathered so far, so a process is reaped once and its output stays
 * readable after its end. Waits turn a patience into a deadline on the steady clock, which bounds
 * their polling. Sockets, processes and temporary directories are released by destructors, so a
 * failing test leaves little behind.
 */
#include "tests/support/harness.h"

#include "rules/working_names.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "tests/support/lines.h"

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll takes a negative timeout as "wait without end", so a deadline already
// passed must become 0, which only looks and returns.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A signal restarts the wait with the time that is left, not with the full patience. A hang-up or
// an error counts as readable too, since poll reports both unasked: the read that follows then
// returns at once and shows which it was.
bool WaitReadable(int fd, Clock::time_point deadline) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// The text goes in one write, as the kernel takes an id map whole or not at all; a partial write
// therefore counts as failure and is not continued.
bool WriteProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

std::string BringLoopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq request{};
    // The request was zeroed and one byte is left out of the copy, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) {
        problem = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        // The flags are read first and written back with one bit added, because setting them
        // replaces the whole set.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) {
            problem = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        }
    }
    ::close(s);
    return problem;
}

// An unset variable and an empty one both fall back to the built-in command. Words are split at
// whitespace with no quoting: "env A=1 wine x.exe" gives four words, and a path with a space in it
// would give two.
std::vector<std::string> CommandFrom(const char* variable, const char* builtIn) {
    const char* text = std::getenv(variable);
    std::istringstream words(text != nullptr && *text != '\0' ? text : builtIn);
    std::vector<std::string> command;
    for (std::string word; words >> word;) {
        command.push_back(word);
    }
    return command;
}

// Windows text mode writes "\r\n" for every "\n"; this undoes exactly that and nothing else.
std::string WithoutCarriageReturns(const std::string& text) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the '\r' directly before a '\n' goes: "a\r\r\n" becomes "a\r\n", so a carriage
        // return that the program wrote itself survives. One at the very end of the text is kept,
        // as its '\n' may not have arrived yet.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            lines += text[i];
        }
    }
    return lines;
}

bool EndsWith(std::string_view text, std::string_view end) {
    // The sizes are compared first, since the subtraction would wrap round for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A harness failure throws: the test fails and unwinds, ending what it started, where an abort
// would leave that behind.
[[noreturn]] void ThrowSystemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void ClosePipe(int (&pipe)[2]) {
    ::close(pipe[0]);
    ::close(pipe[1]);
}

void MakePipes(int (&outPipe)[2], int (&errPipe)[2]) {
    // Close-on-exec keeps these descriptors out of the program that is started; the copies made
    // with dup2 onto the standard streams do not inherit the flag and stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ThrowSystemError("pipe2");
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        // Closing may change errno, from which the exception takes its code, so the value is kept
        // across it.
        int error = errno;
        ClosePipe(outPipe);
        errno = error;
        ThrowSystemError("pipe2");
    }
    // Whatever this process has buffered must not be written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
}

// Forks with the pipes made; on failure closes them and throws, so that no Process holds a pid of
// -1, which waitpid would take for any child.
int ForkWithPipes(int (&outPipe)[2], int (&errPipe)[2]) {
    int pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ClosePipe(outPipe);
        ClosePipe(errPipe);
        errno = error;
        ThrowSystemError("fork");
    }
    return pid;
}

// Each file stands in for its target in a mount namespace of this process's own, which shares
// nothing back with the one it came from.
bool PutFilesInPlace(const std::vector<std::pair<std::string, std::string>>& files) {
    // With nothing to put in place no namespace is entered, so an ordinary process needs no
    // privilege to mount.
    if (files.empty()) {
        return true;
    }
    if (!EnterPrivateMounts().empty()) {
        return false;
    }
    // The first of each pair is the file shown and the second the path it covers, which must exist
    // already for a bind mount. The first mount that fails ends the work.
    return std::all_of(files.begin(), files.end(), [](const auto& file) {
        return ::mount(file.first.c_str(), file.second.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
}

#if defined(__x86_64__)
constexpr std::uint32_t NativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NativeArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t NativeArchitecture = 0;  // unknown: a process refused IPv6 does not start
#endif

// A seccomp filter under which the system call fails with error when each of the given arguments
// (index, value) holds; every other call goes ahead.
std::vector<sock_filter> RefusingFilter(int call,
                                        const std::vector<std::pair<int, std::uint32_t>>& arguments,
                                        int error) {
    // The index of the ALLOW instruction: four instructions come before the arguments and two
    // belong to each argument. The refusal stands right after it. Jumps count from the instruction
    // that follows them, so with two arguments ALLOW is at 8, and the jump at index 1 skips 8 - 2
    // = 6 instructions to land there.
    const auto allow = static_cast<std::uint8_t>(4 + 2 * arguments.size());
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NativeArchitecture, 0,
                 static_cast<std::uint8_t>(allow - 2)),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0,
                 static_cast<std::uint8_t>(allow - 4)),
    };
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        // The low half of the 64-bit argument, on a little-endian machine.
        const auto offset = static_cast<std::uint32_t>(
            offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(arguments[k].first));
        const bool last = k + 1 == arguments.size();
        // Each argument is loaded and compared in turn. A mismatch goes to ALLOW; a match falls
        // through to the next argument, and the last match skips one instruction, over ALLOW to
        // the refusal. With two arguments the jumps stand at 5 and 7: mismatches skip 2 and 0 to
        // reach 8, and the last match skips 1 to reach 9.
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arguments[k].second,
                                  static_cast<std::uint8_t>(last ? 1 : 0),
                                  static_cast<std::uint8_t>(allow - (6 + 2 * k))));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The errno travels in the low bits of the return value, which the mask confines it to, so it
    // cannot spill into the action.
    filter.push_back(
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
    return filter;
}

bool RefuseIPv6(IPv6Refusal refusal) {
    if (refusal == IPv6Refusal::None) {
        return true;
    }
    // System call numbers differ between architectures, so without a known one no filter can be
    // written, and the caller is told of failure instead of getting a process that still has IPv6.
    if (NativeArchitecture == 0) {
        return false;
    }
    // Either no IPv6 socket can be made at all, by the first argument of socket, or sockets can be
    // made but setting IPV6_V6ONLY fails, by the level and option name, which are arguments 1 and
    // 2 of setsockopt.
    std::vector<sock_filter> filter =
        refusal == IPv6Refusal::Sockets
            ? RefusingFilter(SYS_socket, {{0, AF_INET6}}, EAFNOSUPPORT)
            : RefusingFilter(SYS_setsockopt, {{1, IPPROTO_IPV6}, {2, IPV6_V6ONLY}}, EINVAL);
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Giving up new privileges comes first: without it the kernel takes a filter only from a
    // process with administrative rights. Both settings last through exec.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

sockaddr_in LoopbackAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FerryPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Counts the blocks open to unprivileged users, in units of the fragment size: 1000 blocks of 4096
// bytes give 4096000. A failed query gives 0, which reads the same as a full file system.
std::uint64_t FreeBytes(const std::string& directory) {
    struct statvfs status {};
    if (::statvfs(directory.c_str(), &status) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::string EnterPrivateMounts() {
    // The order matters: until the process has a mount namespace of its own, changing how "/"
    // propagates would change it for the whole machine. The result is empty on success, and the
    // change lasts for the rest of the calling process's life.
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    // Private first, so that nothing mounted here reaches the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private: ") + std::strerror(errno);
    }
    return {};
}

// Root needs only the new network namespace; any other user needs a user namespace along with it,
// to hold the rights to configure the network. The kernel refuses a new user namespace to a
// process with several threads, so this has to run before any are started. An empty result means
// success.
std::string EnterPrivateNetwork() {
    // Read before unshare: inside the new user namespace, the ids show as the overflow id until
    // they are mapped.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    int flags = CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    if (uid != 0) {
        // An unprivileged namespace needs its ids mapped before it may configure its network.
        WriteProcFile("/proc/self/setgroups", "deny");
        // For user id 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for a
        // range of one. The refusal of setgroups has to be written before the group map, which the
        // kernel would otherwise not accept from an unprivileged process.
        if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return "cannot map user ids in the new namespace";
        }
    }
    return BringLoopbackUp();
}

std::string LimitSocketBuffers(int bytes) {
    // The kernel reads three numbers here: the least, the default and the greatest buffer size.
    // Giving all three the same value leaves automatic tuning no room to grow a buffer.
    const std::string sizes =
        std::to_string(bytes) + " " + std::to_string(bytes) + " " + std::to_string(bytes);
    for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        if (!WriteProcFile(path, sizes)) {
            return std::string("cannot write ") + path + ": " + std::strerror(errno);
        }
    }
    return {};
}

// The environment can name another command to test, such as one run through Wine; otherwise it is
// the binary built along with the tests.
std::vector<std::string> FerryCommand() { return CommandFrom("FERRY_UNDER_TEST", FERRY_BINARY); }

std::vector<std::string> WithShortIdleLimit(const std::vector<std::string>& command) {
    std::vector<std::string> shortened(command);
    shortened.push_back("--idle-limit=" + std::to_string(ShortIdleLimitSeconds()));
    return shortened;
}

// Ignores the environment, unlike FerryCommand, and takes the path as one word, spaces included.
std::vector<std::string> NativeFerryCommand() { return {FERRY_BINARY}; }

bool IsWindowsProgram(const std::vector<std::string>& command) {
    // The program is the first word after env and its settings.
    auto word = command.begin();
    if (word != command.end() && *word == "env") {
        ++word;
        // The settings are the words with '=' in them: for "env A=1 wine x.exe" the loop stops at
        // "wine", which is then judged as the program.
        while (word != command.end() && word->find('=') != std::string::npos) {
            ++word;
        }
    }
    if (word == command.end()) {
        return false;
    }
    std::string_view program = *word;
    // Where there is no slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole word
    // is the name.
    std::string_view name = program.substr(program.find_last_of('/') + 1);
    return name == "wine" || name == "wine64" || EndsWith(program, ".exe");
}

// The reverse of what Process does to the output it collects: for a Windows program "a\nb\n"
// becomes "a\r\nb\r\n", as its text mode writes it, while any other program's lines stay as they
// are.
std::string AsWrittenBy(const std::vector<std::string>& command, std::string_view lines) {
    if (!IsWindowsProgram(command)) {
        return std::string(lines);
    }
    std::string written;
    for (char c : lines) {
        if (c == '\n') {
            written += '\r';
        }
        written += c;
    }
    return written;
}

int ShortIdleLimitSeconds() { return 2; }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ferry-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so it needs a buffer it can write to, and
    // afterwards pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ThrowSystemError("mkdtemp " + pattern);
    }
    path = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string TempDir::operator/(std::string_view name) const {
    return path + "/" + std::string(name);
}

// The constructor returns as soon as the child exists, so a failure in the child shows only as its
// exit status: 126 where a step of the set-up was refused, 127 where the program could not be
// executed. In the child, the steps that need privilege come before the capabilities are dropped.
Process::Process(const std::vector<std::string>& command, const SpawnOptions& options)
    : windowsLines(IsWindowsProgram(command)) {
    int outPipe[2];
    int errPipe[2];
    MakePipes(outPipe, errPipe);
    // Built before the fork, so that the child has no need to allocate memory for them. The
    // pointers borrow the words of command, which outlives the call, and the null pointer ends the
    // list for execvp.
    std::vector<char*> arguments;
    for (const std::string& word : command) {
        arguments.push_back(const_cast<char*>(word.c_str()));
    }
    arguments.push_back(nullptr);

    pid = ForkWithPipes(outPipe, errPipe);
    if (pid == 0) {
        // Opened for reading and writing, as the one descriptor serves both as empty input and as
        // the place for discarded output.
        int nothing = ::open("/dev/null", O_RDWR);
        int input = options.standardInput.empty()
                        ? nothing
                        : ::open(options.standardInput.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            ::_exit(126);
        }
        ::dup2(input, STDIN_FILENO);
        ::dup2(options.discardOutput ? nothing : outPipe[1], STDOUT_FILENO);
        ::dup2(options.discardOutput ? nothing : errPipe[1], STDERR_FILENO);
        // The process under test starts with the standard streams alone, whatever ran the tests.
        ::close_range(3, ~0U, 0);
        if (!options.networkNamespace.empty()) {
            int network = ::open(options.networkNamespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (network < 0 || ::setns(network, CLONE_NEWNET) != 0) {
                ::_exit(126);
            }
            ::close(network);
        }
        if (!PutFilesInPlace(options.filesInPlace)) {
            ::_exit(126);
        }
        // After the mounts, so that the directory is looked up with the replaced files already in
        // place.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
            ::_exit(126);
        }
        if (options.umask) {
            ::umask(static_cast<mode_t>(*options.umask));
        }
        // The ignored signal stays ignored through exec, so that a write beyond the limit fails
        // with EFBIG instead of killing the process.
        if (options.fileSizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            // Only the soft limit, so that the test can raise it again without privileges.
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = *options.fileSizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.withoutCapabilities) {
            // A process whose user id is 0 gets its bounding set's capabilities back at exec;
            // with none left there, it keeps none.
            for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
                // The loop ends by itself at the first number the kernel does not know, where
                // PR_CAPBSET_READ fails. Dropping from the bounding set itself takes a capability,
                // so it has to come before the process gives up its own.
                if (::prctl(PR_CAPBSET_DROP, capability) != 0) {
                    ::_exit(126);
                }
            }
            // A process id of 0 means the caller, and the zeroed data empties its effective,
            // permitted and inheritable sets.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
            if (::syscall(SYS_capset, &header, none) != 0) {
                ::_exit(126);
            }
        }
        // Set after the files above have been opened, as a very low limit would refuse those as
        // well.
        if (options.openFileLimit) {
            // Only the soft limit, so that the test can raise it again without privileges.
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = *options.openFileLimit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Last, as the filter holds for everything the process does from here on.
        if (!RefuseIPv6(options.refusedIPv6)) {
            ::_exit(126);
        }
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    StartCapture(outPipe, errPipe);
}

// Runs body in a forked copy of the test program with no exec, so it sees the memory as it was at
// the fork, and nothing it changes there reaches the tests. Its return value becomes the exit
// status, of which the low 8 bits survive.
Process::Process(const std::function<int()>& body) {
    int outPipe[2];
    int errPipe[2];
    MakePipes(outPipe, errPipe);
    pid = ForkWithPipes(outPipe, errPipe);
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        // An exception must not unwind this copy into the tests, which it would run again.
        int status = 125;
        try {
            status = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        } catch (...) {
            std::fputs("an exception\n", stderr);
        }
        // _exit skips the test program's exit handlers and static destructors, which belong to the
        // parent, but it also skips flushing, so that is done by hand.
        std::fflush(nullptr);
        ::_exit(status);
    }
    StartCapture(outPipe, errPipe);
}

// The parent must close its copies of the writing ends: while one is open anywhere, reading never
// reaches the end of the pipe.
void Process::StartCapture(int (&outPipe)[2], int (&errPipe)[2]) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
}

// Once a process has been reaped its pid may belong to another, so no signal is sent from then on.
// A pid of 0 or below would address a whole group of processes. One that has ended but is not yet
// reaped still accepts signals, so true does not prove that it is running.
bool Process::Signal(int signal) { return pid > 0 && !exited && ::kill(pid, signal) == 0; }

Process::~Process() {
    // A process still running is killed and then waited for, so that neither it nor a zombie
    // outlasts the test.
    if (pid > 0 && !exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(outFd);
    ::close(errFd);
}

// One round of gathering: waits up to patience for either pipe and then reads at most once from
// each, up to 64 KiB. Callers loop over it. With both pipes closed, poll has nothing to watch and
// simply sleeps, which still paces those loops.
void Process::Collect(Duration patience) {
    auto deadline = Clock::now() + patience;
    pollfd entries[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(entries, 2, MillisecondsLeft(deadline)) <= 0) {
        return;
    }
    char buffer[65536];
    // A pipe at its end is closed, as poll would find it ready at once from then on: the waits
    // would spin until the process is reaped, which a Windows program under Wine takes long to be.
    if (entries[0].revents != 0) {
        // Entered for a hang-up as well as for data: when the writers are gone and the pipe is
        // empty, only POLLHUP is set, and the read returning 0 is what reveals the end.
        ssize_t got = ::read(outFd, buffer, sizeof buffer);
        if (got > 0) {
            rawOut.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            ::close(outFd);
            outFd = -1;
        }
    }
    if (entries[1].revents != 0) {
        ssize_t got = ::read(errFd, buffer, sizeof buffer);
        if (got > 0) {
            rawErr.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            ::close(errFd);
            errFd = -1;
        }
    }
    // Converted from the whole raw text each time, as a "\r\n" may be split between two reads: the
    // '\r' is still kept after the first and goes once its '\n' has come.
    out = windowsLines ? WithoutCarriageReturns(rawOut) : rawOut;
    err = windowsLines ? WithoutCarriageReturns(rawErr) : rawErr;
}

// Looks at standard output alone, and at all of it since the start, so text that came before the
// call is found at once.
bool Process::WaitForOutput(std::string_view text, Duration patience) {
    auto deadline = Clock::now() + patience;
    for (;;) {
        if (out.find(text) != std::string::npos) {
            return true;
        }
        if (exited) {
            // All that the process wrote before it ended is in the pipe: read it, then decide.
            return Output().find(text) != std::string::npos;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        // The end is noted before the next gathering, and the answer is given only in the
        // following round, after the pipes have been drained: last words written just before
        // exiting are not missed.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
        }
        // At most 50 ms at a time, so that the end of a silent process is noticed soon and not
        // only at the deadline.
        Collect(std::min(Duration{50}, Duration{MillisecondsLeft(deadline)}));
    }
}

// Returns false with the process still running, so a later wait can go on from there.
bool Process::WaitForEnd(Duration patience) {
    auto deadline = Clock::now() + patience;
    while (!exited) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        // Output is read while waiting, because a process that fills its pipe blocks on writing
        // and would then never end.
        Collect(Duration{20});
    }
    Output();
    return true;
}

// Empty both when the process is still running and when a signal ended it; WaitForEndBySignal is
// the counterpart for the latter.
std::optional<int> Process::WaitForExit(Duration patience) {
    if (!WaitForEnd(patience) || !WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

std::optional<int> Process::WaitForEndBySignal(Duration patience) {
    if (!WaitForEnd(patience) || !WIFSIGNALED(status)) {
        return std::nullopt;
    }
    return WTERMSIG(status);
}

const std::string& Process::Output() {
    // Drain what is already in the pipes without waiting for more.
    for (std::size_t before = rawOut.size() + rawErr.size() + 1;
         before != rawOut.size() + rawErr.size();) {
        before = rawOut.size() + rawErr.size();
        Collect(Duration{exited ? 5 : 0});
    }
    return out;
}

const std::string& Process::Errors() {
    // Draining fills both texts, so calling it for standard output also brings err up to date.
    Output();
    return err;
}

void Process::CloseOutput() {
    // What was written so far is kept first; from the close on, the process's writes to standard
    // output meet a broken pipe.
    Output();
    ::close(outFd);
    outFd = -1;  // poll passes over a negative descriptor
}

// The bytes as the process wrote them, with the carriage returns that Output leaves out for a
// Windows program; comparable with what AsWrittenBy gives.
const std::string& Process::RawOutput() {
    Output();
    return rawOut;
}

// Returns only once the server has announced itself, so a client may connect right away. Otherwise
// the result is null, and the process has been ended by its destructor. The announcement is read
// from standard output, so options must not discard it. Any working directory in options is
// replaced.
std::unique_ptr<Process> StartServer(const std::string& directory,
                                     const std::vector<std::string>& command,
                                     SpawnOptions options) {
    options.workingDirectory = directory;
    auto server = std::make_unique<Process>(command, options);
    if (!server->WaitForOutput(lines::ServerStarted)) {
        return nullptr;
    }
    return server;
}

std::vector<std::string> ClientCommand(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& program) {
    std::vector<std::string> command = program;
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// Does not wait for anything: the client may not even have been executed yet when this returns.
std::unique_ptr<Process> StartClient(const std::string& workingDirectory,
                                     const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& program,
                                     SpawnOptions options) {
    options.workingDirectory = workingDirectory;
    return std::make_unique<Process>(ClientCommand(arguments, program), options);
}

namespace {

// Sets a running process's soft limit of the resource, leaving its hard limit as it was.
bool SetSoftLimit(int pid, decltype(RLIMIT_NOFILE) resource, std::uint64_t limit) {
    // prlimit sets both limits together, so the present pair is read first and only the soft one
    // replaced. A soft limit above the hard one is refused, and the result is then false.
    rlimit current{};
    if (::prlimit(pid, resource, nullptr, &current) != 0) {
        return false;
    }
    current.rlim_cur = limit;
    return ::prlimit(pid, resource, &current, nullptr) == 0;
}

}  // namespace

bool SetOpenFileLimit(int pid, std::uint64_t limit) {
    return SetSoftLimit(pid, RLIMIT_NOFILE, limit);
}

bool SetFileSizeLimit(int pid, std::uint64_t limit) {
    return SetSoftLimit(pid, RLIMIT_FSIZE, limit);
}

// Blocks until the writing side is closed or the file ends, and leaves fd open for the caller. A
// read error gives no value, even if some bytes had already come; an interrupted read is simply
// repeated.
std::optional<std::string> ReadToEnd(int fd) {
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return content;
        }
        if (got < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }
}

std::optional<std::string> ReadProcFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // Read to the end instead of by size, as files in /proc report a size of 0.
    std::optional<std::string> content = ReadToEnd(fd);
    ::close(fd);
    return content;
}

std::optional<ProcessStatus> StatusOf(int pid) {
    std::optional<std::string> stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold anything; the fields after it are plain.
    std::size_t afterName = stat ? stat->rfind(')') : std::string::npos;
    // Covers a process that is already gone as well as a line without a name. The search goes from
    // the right because the name may contain ')': in "42 (a) b) S 1" only the last one ends it.
    if (afterName == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(afterName + 1));
    ProcessStatus status;
    fields >> status.state >> status.parent;
    // Fields 5 to 13, up to the user and system times.
    std::string skipped;
    for (int field = 5; field <= 13; ++field) {
        fields >> skipped;
    }
    long long userTicks = 0;
    long long systemTicks = 0;
    if (!(fields >> userTicks >> systemTicks)) {
        return std::nullopt;
    }
    // Clock ticks to milliseconds: at 100 ticks a second, 250 ticks are 2500 ms. Multiplying first
    // keeps the fraction of a second that the division would lose.
    status.processorTime = Duration{(userTicks + systemTicks) * 1000 / ::sysconf(_SC_CLK_TCK)};
    return status;
}

// Finds direct children only, by going through all of /proc and comparing parents. The list is a
// snapshot: a child may end or appear while it is being made.
std::vector<ChildProcess> LivingChildren(int parent) {
    std::vector<ChildProcess> children;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return children;
    }
    while (const dirent* entry = ::readdir(processes)) {
        const std::string_view name = entry->d_name;
        int pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Processes are the entries whose whole name is a number; "self" fails at once, and a name
        // with anything after its digits fails the second test.
        if (error != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        std::optional<ProcessStatus> status = StatusOf(pid);
        // A process may end between being listed and being read, which is no error here. One that
        // has ended but is not reaped, in state Z, does not count as living.
        if (!status || status->parent != parent || status->state == 'Z') {
            continue;
        }
        // The words of a command line are separated by NULs.
        std::string commandLine =
            ReadProcFile("/proc/" + std::string(name) + "/cmdline").value_or("");
        // The part up to the first NUL is the program as it was started. Where the file is empty
        // or cannot be read any more, the text is empty, and the child is listed all the same.
        children.push_back({pid, commandLine.substr(0, commandLine.find('\0'))});
    }
    ::closedir(processes);
    return children;
}

Peer::~Peer() { Close(); }

void Peer::Close() {
    if (fd >= 0) {
        ::close(fd);
        // Marks the descriptor as given up, so that a second Close, or the destructor after one,
        // does not close a number that has been reused since.
        fd = -1;
    }
}

void Peer::Reset() {
    // Lingering for 0 seconds makes the close drop unsent data and send a reset, where an ordinary
    // close would end the connection in good order.
    linger immediately{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
    Close();
}

std::optional<Peer> Peer::Connect(Duration patience) { return ConnectFrom("", patience); }

std::optional<Peer> Peer::ConnectFrom(const std::string& source, Duration patience) {
    auto deadline = Clock::now() + patience;
    sockaddr_in address = LoopbackAddress();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // A source that is not an IPv4 address fails at once, as trying again could not help. The port
    // in from stays 0, so the kernel picks one.
    if (!source.empty() && ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
        return std::nullopt;
    }
    for (;;) {
        // Each attempt takes a new socket, since the state of one whose connect failed is
        // unspecified. The deadline is looked at between attempts, so there is at least one even
        // with no patience.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if ((source.empty() || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return Peer(fd);
        }
        ::close(fd);
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        ::usleep(10000);
    }
}

// Sends first, holds rest back until the other side has answered something, and reads throughout,
// so that neither side gets stuck on a full buffer. It returns what was received and whether the
// connection ended; without a connection the result is as it was created.
Replayed Peer::Replay(std::string_view first, std::string_view rest, Duration patience) {
    const auto deadline = Clock::now() + patience;
    Replayed replayed;
    std::optional<Peer> peer = Connect(patience);
    if (!peer) {
        return replayed;
    }
    std::string_view bytes = first;
    bool restBegun = false;
    bool takesMore = true;
    while (Clock::now() < deadline) {
        // All of first must be on its way and at least one byte received. The flag keeps rest from
        // being started again once it has been sent.
        if (!restBegun && bytes.empty() && !replayed.received.empty()) {
            bytes = rest;
            restBegun = true;
        }
        // Room to write is asked for only while there is something to send: an idle socket is
        // nearly always writable, and poll would return at once each time.
        const bool sending = takesMore && !bytes.empty();
        pollfd entry{peer->fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, MillisecondsLeft(deadline)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[65536];
            const ssize_t got = ::recv(peer->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                replayed.received.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // The end or an error such as a reset; a read that would merely have blocked or
                // was interrupted does not count.
                replayed.ended = true;
                break;
            }
        }
        if (sending && (entry.revents & POLLOUT) != 0) {
            const ssize_t sent =
                ::send(peer->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // Reading goes on after a failed send, so that an answer sent before the other
                // side stopped listening is still collected.
                takesMore = false;
            }
        }
    }
    return replayed;
}

std::uint16_t Peer::LocalPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

// True means that the kernel took every byte, not that the other side read them. It blocks while
// the buffers are full; SendWithoutReading is for a peer that may stop reading. Without
// MSG_NOSIGNAL, a connection closed by the peer would end the test program with SIGPIPE.
bool Peer::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string Peer::ReceiveSome(Duration patience) {
    if (!WaitReadable(fd, Clock::now() + patience)) {
        return {};
    }
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // Running out of patience, a closed connection and an error all give the same empty string.
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// A result shorter than length means that the time ran out or the connection ended, and it holds
// what came until then.
std::string Peer::ReceiveExactly(std::size_t length, Duration patience) {
    auto deadline = Clock::now() + patience;
    std::string received;
    while (received.size() < length) {
        if (!WaitReadable(fd, deadline)) {
            break;
        }
        char buffer[65536];
        // Never asks for more than is missing, so that the bytes after it stay for the next call:
        // of 70000, a full first read takes 65536 and at most 4464 are asked for next.
        std::size_t want = std::min(sizeof buffer, length - received.size());
        ssize_t got = ::recv(fd, buffer, want, 0);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

bool Peer::Expect(std::string_view expected, Duration patience) {
    // The bytes are consumed whether they match or not, so after a mismatch the stream cannot be
    // read again from the same place.
    return ReceiveExactly(expected.size(), patience) == expected;
}

bool Peer::Exchange(std::string_view message) { return Send(message) && Expect("OK"); }

bool Peer::ExpectClosed(Duration patience) {
    auto deadline = Clock::now() + patience;
    for (;;) {
        if (!WaitReadable(fd, deadline)) {
            return false;
        }
        char buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Bytes still on their way are thrown away until the end shows; a reset counts as closed
        // as well.
        if (got <= 0) {
            return true;
        }
    }
}

// A closed connection is readable too, so it breaks the silence just as data would.
bool Peer::ExpectSilence(Duration wait) { return !WaitReadable(fd, Clock::now() + wait); }

// Repeats bytes in a ring until the socket has taken nothing for stall, the time is up or the
// connection fails, and returns how much went out. bytes must not be empty, as the position is
// taken modulo its size.
std::uint64_t Peer::SendWithoutReading(std::string_view bytes, Duration stall, Duration patience) {
    auto deadline = Clock::now() + patience;
    std::uint64_t total = 0;
    std::size_t offset = 0;
    while (Clock::now() < deadline) {
        pollfd entry{fd, POLLOUT, 0};
        int wait = std::min(static_cast<int>(stall.count()), MillisecondsLeft(deadline));
        if (::poll(&entry, 1, wait) <= 0 || (entry.revents & (POLLERR | POLLHUP)) != 0) {
            break;
        }
        ssize_t sent =
            ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            break;
        }
        total += static_cast<std::uint64_t>(sent);
        // A partial send goes on from where it stopped: with 10 bytes and the position at 8, the 2
        // that remain bring it back to 0.
        offset = (offset + static_cast<std::size_t>(sent)) % bytes.size();
    }
    return total;
}

::testing::AssertionResult Converse(Peer& client, const std::vector<std::string>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!client.Exchange(messages[i])) {
            // Messages are counted from 1 in the failure, and those after the unanswered one are
            // not sent.
            return ::testing::AssertionFailure() << "message " << i + 1 << " was not answered";
        }
    }
    return ::testing::AssertionSuccess();
}

DroppingListener::DroppingListener(const std::string& address) {
    addrinfo hints{};
    // Only a literal address is accepted, so no name lookup takes place; the family of the sockets
    // follows from it, IPv4 or IPv6.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(FerryPort).c_str(), &hints, &found) != 0) {
        return;
    }
    listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // A queue of 0 is full with the one connection made here: Linux drops the handshakes beyond.
    if (::bind(listener, found->ai_addr, found->ai_addrlen) == 0 && ::listen(listener, 0) == 0) {
        // The kernel completes this connection without any accept, and it stays in the queue for
        // as long as filler is open.
        filler = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler, found->ai_addr, found->ai_addrlen) != 0) {
            ::close(filler);
            filler = -1;
        }
    }
    ::freeaddrinfo(found);
}

DroppingListener::~DroppingListener() {
    for (int fd : {filler, listener}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

Listener::Listener() {
    // A Windows program's sockets are the wineserver's, which closes them a moment after the
    // program has been ended and reaped: the port a Windows ferry listened on is waited for.
    const bool windows = IsWindowsProgram(FerryCommand());
    const auto deadline = Clock::now() + Patience;
    for (;;) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address = LoopbackAddress();
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 8) == 0) {
            return;
        }
        // Kept before the close, which may change errno.
        const bool taken = errno == EADDRINUSE;
        ::close(fd);
        fd = -1;
        // Only a port still taken under Windows is worth another try; any other failure leaves fd
        // at -1, which the destructor passes over.
        if (!windows || !taken || Clock::now() >= deadline) {
            return;
        }
        ::poll(nullptr, 0, 10);
    }
}

Listener::~Listener() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::optional<Peer> Listener::Accept(Duration patience) {
    // Waiting first is what gives accept a time limit, as the listening socket itself blocks.
    if (!WaitReadable(fd, Clock::now() + patience)) {
        return std::nullopt;
    }
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return std::nullopt;
    }
    return Peer(client);
}

// The deadline is the present moment, so this only looks. The connection stays in the queue for
// Accept.
bool Listener::HasPendingConnection() { return WaitReadable(fd, Clock::now()); }

std::size_t Occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    // The search goes on one character after each find, so overlapping places count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Every entry of the directory and what it holds: a leftover temporary file shows as well.
std::map<std::string, std::string> Contents(const std::string& directory) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : ListDirectory(directory)) {
        const std::string path = directory + "/" + name;
        // A directory is not descended into; the fixed text stands for it, so it still shows as an
        // entry.
        contents[name] = std::filesystem::is_directory(path) ? "(a directory)" : ReadFile(path);
    }
    return contents;
}

// The entries' names alone, for a failure message that a few MiB of content would drown.
std::string Names(const std::map<std::string, std::string>& contents) {
    std::string names;
    for (const auto& [name, content] : contents) {
        names += name + " (" + std::to_string(content.size()) + " bytes)\n";
    }
    return names;
}

::testing::AssertionResult HoldsExactly(const std::string& directory,
                                        const std::map<std::string, std::string>& expected) {
    const std::map<std::string, std::string> found = Contents(directory);
    if (found == expected) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    failure << "the directory holds\n"
            << Names(found) << "where it should hold\n"
            << Names(expected);
    for (const auto& [name, content] : expected) {
        // Missing and surplus names can be seen from the two lists; this names the files present
        // in both whose bytes differ, which the lists would not show where the sizes are equal.
        if (auto at = found.find(name); at != found.end() && at->second != content) {
            failure << name << " differs from what was sent\n";
        }
    }
    return failure;
}

bool ServerHasReadAll(std::size_t connections) {
    // Each line of /proc/net/tcp and tcp6: "sl local rem st tx_queue:rx_queue ...", the local
    // address and port in hexadecimal, ESTABLISHED being state 01.
    std::size_t established = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            std::string remote;
            std::string state;
            std::string queues;
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t colon = local.rfind(':');
            const std::size_t split = queues.find(':');
            // Matching the local port picks the server's end of each connection, as the client's
            // end has that port in the remote column. The port follows the last colon in
            // hexadecimal: "0100007F:1F90" is port 8080.
            if (colon == std::string::npos || split == std::string::npos || state != "01" ||
                std::stoul(local.substr(colon + 1), nullptr, 16) != FerryPort) {
                continue;
            }
            // The part after the colon is the receive queue, also in hexadecimal:
            // "00000000:0000001A" means 26 bytes that the server has not read yet.
            if (std::stoul(queues.substr(split + 1), nullptr, 16) != 0) {
                return false;
            }
            ++established;
        }
    }
    // An empty queue proves nothing for a connection that is not there yet, so the expected number
    // must be established as well.
    return established >= connections;
}

std::vector<std::string> WithOptions(std::vector<std::string> ferry,
                                     const std::vector<std::string>& options) {
    ferry.insert(ferry.end(), options.begin(), options.end());
    return ferry;
}

std::size_t ServerLines(std::string_view output, std::string_view line) {
    // line comes with its newline, which is cut off here, so it must not be empty. For "Done\n",
    // the output lines "Done" and "Done client 2" count, while "Done now" does not.
    const std::string_view phrase = line.substr(0, line.size() - 1);
    std::size_t count = 0;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view each = output.substr(0, end);
        count += each == phrase || (each.starts_with(phrase) &&
                                    each.substr(phrase.size()).starts_with(" client "))
                     ? 1
                     : 0;
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return count;
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

bool WaitUntil(const std::function<bool()>& condition, Duration patience) {
    auto deadline = Clock::now() + patience;
    // The condition is tried before the clock is looked at, so it runs at least once even with no
    // patience.
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        ::usleep(2000);
    }
    return true;
}

bool TransferUnderWay(const std::string& directory, const std::vector<std::string>& known) {
    for (const std::string& name : ListDirectory(directory)) {
        struct stat status {};
        // A new entry counts once it has bytes in it, whatever its name. A file that vanished
        // between the listing and this look is passed over, as stat then fails.
        if (std::find(known.begin(), known.end(), name) == known.end() &&
            ::stat((directory + "/" + name).c_str(), &status) == 0 && status.st_size > 0) {
            return true;
        }
    }
    return false;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator gives entries in no particular order, so they are sorted to let tests compare
    // lists directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> ListStored(const std::string& path) {
    std::vector<std::string> names = ListDirectory(path);
    std::erase_if(names, [](const std::string& name) { return IsPartialFileName(name); });
    return names;
}

bool HoldsPartialFile(const std::string& path) {
    // ListStored leaves out nothing but the names of partial files, so a difference in length
    // means that there is at least one.
    return ListStored(path).size() != ListDirectory(path).size();
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
    // The C++ standard fixes this generator's sequence, so the same size and seed give the same
    // bytes on every run and machine.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// The header, the name and the size in decimal come first, then the content in pieces of 1024
// bytes. For 2500 bytes there are six messages, the last three of 1024, 1024 and 452 bytes; for
// empty content there are only the first three. Converse sends such a list one by one, waiting for
// each answer.
std::vector<std::string> FileMessages(std::string_view name, std::string_view content) {
    std::vector<std::string> messages{"FileSend", std::string(name),
                                      std::to_string(content.size())};
    for (std::size_t offset = 0; offset < content.size(); offset += 1024) {
        messages.emplace_back(content.substr(offset, 1024));
    }
    return messages;
}

}  // namespace harness
