// What the behaviour tests drive ferry with: its processes, scripted peers on raw sockets, and
// scratch directories. Every wait has a deadline; nothing sleeps and hopes.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

using Duration = std::chrono::milliseconds;
// How long a wait may take before it fails; waits end as soon as their condition holds, so this
// only bounds a failing test. Generous, for Windows programs under Wine on a loaded machine.
inline constexpr Duration Patience{30000};

inline constexpr std::uint16_t FerryPort = 27015;
// 127.0.0.1 at FerryPort.
sockaddr_in LoopbackAddress();
// The largest --window that ferry takes, as its usage text says.
inline constexpr std::size_t LargestWindow = 8192;

// Moves this process into a network namespace of its own with loopback up, so that every test
// process has port 27015 to itself. Empty on success, otherwise why it failed.
std::string EnterPrivateNetwork();
// Caps the TCP buffers of every socket made from now on in this process's network at the given
// bytes, so that a peer that stops reading blocks its sender soon. Empty on success, otherwise why
// it failed.
std::string LimitSocketBuffers(int bytes);

// The command that runs the ferry under test (FERRY_UNDER_TEST, or the one built beside the tests).
// The variable holds words separated by spaces, such as "wine /path/ferry.exe".
std::vector<std::string> FerryCommand();
// The ferry built beside the tests for this machine, whatever is under test.
std::vector<std::string> NativeFerryCommand();
// The ferry command, such as FerryCommand(), made to give up on a silent peer after
// ShortIdleLimitSeconds(); the arguments of a client still go after it.
std::vector<std::string> WithShortIdleLimit(const std::vector<std::string>& ferry);
// Whether the command runs a Windows program (through Wine, or an .exe started directly).
bool IsWindowsProgram(const std::vector<std::string>& command);
// Console lines ("...\n") as the command's program writes them: Windows text mode ends each line
// with "\r\n".
std::string AsWrittenBy(const std::vector<std::string>& command, std::string_view lines);
// Seconds of that short idle limit.
int ShortIdleLimitSeconds();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path; }
    std::string operator/(std::string_view name) const;

private:
    std::string path;
};

// What of IPv6 a process is refused, as on a system without it.
enum class IPv6Refusal {
    None,
    // socket(AF_INET6, ...) fails with EAFNOSUPPORT.
    Sockets,
    // IPV6_V6ONLY cannot be set or cleared, so no socket carries both families.
    DualStack,
};

struct SpawnOptions {
    std::string workingDirectory;
    std::optional<unsigned> umask;
    // Largest file the process may write, with SIGXFSZ ignored: writes past it fail like a full
    // disk.
    std::optional<std::uint64_t> fileSizeLimit;
    // Most descriptors the process may have open.
    std::optional<std::uint64_t> openFileLimit;
    // Standard output and error go to /dev/null instead of being captured.
    bool discardOutput = false;
    // A file the process reads as its standard input; /dev/null when empty.
    std::string standardInput;
    // The process runs without capabilities, so that file permissions hold for it even as root.
    bool withoutCapabilities = false;
    // A network namespace (such as /proc/PID/ns/net) the process joins before it starts.
    std::string networkNamespace;
    // Files that stand in for others, {file, the file it stands for}, such as a hosts file for
    // /etc/hosts, in a mount namespace of the process's own.
    std::vector<std::pair<std::string, std::string>> filesInPlace;
    IPv6Refusal refusedIPv6 = IPv6Refusal::None;
};

// Sets how many descriptors a running process may have open.
bool SetOpenFileLimit(int pid, std::uint64_t limit);
// Sets the largest file a running process may write (its soft limit, up to the hard one): writes
// past it fail, or end the process by SIGXFSZ where it does not ignore that.
bool SetFileSizeLimit(int pid, std::uint64_t limit);

// Reads to the end with plain system calls, so that a failed read is an answer and no exception:
// none when the file cannot be opened or read. A /proc file opened while its process lived fails
// to read once the process is gone.
std::optional<std::string> ReadProcFile(const std::string& path);
std::optional<std::string> ReadToEnd(int fd);

struct ProcessStatus {
    char state = 0;  // 'Z' for one that has ended and waits to be reaped
    int parent = 0;
    Duration processorTime{0};  // user and system together
};
// What /proc shows of the process; none once it has been reaped.
std::optional<ProcessStatus> StatusOf(int pid);

struct ChildProcess {
    int pid = 0;
    std::string program;  // the first word of its command line
};
// The processes whose parent is the given one and that have not ended.
std::vector<ChildProcess> LivingChildren(int parent);

// A child process with its standard output and error captured. Killed by its id when destroyed.
// Output() and Errors() give the lines with "\n" endings even for a Windows program, whose text
// mode writes "\r\n"; RawOutput() gives the bytes as written.
class Process {
public:
    Process(const std::vector<std::string>& command, const SpawnOptions& options);
    // Runs body in a forked copy of this process; its result is the exit status.
    explicit Process(const std::function<int()>& body);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int Id() const { return pid; }
    // Sends the signal to this process, by its id.
    bool Signal(int signal);
    // Waits until standard output contains text.
    bool WaitForOutput(std::string_view text, Duration patience = Patience);
    // Waits for the process to end; its exit status, or none when it did not end or was signalled.
    std::optional<int> WaitForExit(Duration patience = Patience);
    // Waits for the process to end; the signal that ended it, or none when it did not end or
    // exited.
    std::optional<int> WaitForEndBySignal(Duration patience = Patience);
    // Waits for the process to end, however it ends; whether it did.
    bool WaitForEnd(Duration patience = Patience);
    const std::string& Output();
    const std::string& Errors();
    const std::string& RawOutput();
    // Stops reading the process's standard output, as a pipe reader that has gone does: its
    // further writes there fail.
    void CloseOutput();

private:
    void StartCapture(int (&outPipe)[2], int (&errPipe)[2]);
    void Collect(Duration patience);

    int pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool exited = false;
    int status = 0;
    bool windowsLines = false;
    std::string rawOut;
    std::string rawErr;
    std::string out;
    std::string err;
};

// Moves this process into a mount namespace of its own, shared with nothing outside, so that what
// it mounts from now on is seen by it and the processes it starts alone. Empty on success,
// otherwise why it failed.
std::string EnterPrivateMounts();

// The bytes that an unprivileged writer may still put on directory's file system; 0 when unknown.
std::uint64_t FreeBytes(const std::string& directory);

// Starts a ferry server in directory and waits for its "Server Started" line.
std::unique_ptr<Process> StartServer(const std::string& directory,
                                     const std::vector<std::string>& command = FerryCommand(),
                                     SpawnOptions options = {});

// The words that run program as a client with these arguments: options, the address, the files.
std::vector<std::string> ClientCommand(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& program = FerryCommand());
// Starts program as a client in workingDirectory, such as StartClient(dir, {"127.0.0.1", "f"}),
// and returns at once.
std::unique_ptr<Process> StartClient(const std::string& workingDirectory,
                                     const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& program = FerryCommand(),
                                     SpawnOptions options = {});

// What came back to bytes sent on a connection of their own.
struct Replayed {
    // Whether the other end ended the connection (orderly or by reset) within patience.
    bool ended = false;
    std::string received;
};

// One raw TCP connection, driven a message at a time.
class Peer {
public:
    explicit Peer(int fd) : fd(fd) {}
    ~Peer();
    Peer(Peer&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Peer& operator=(Peer&& other) noexcept {
        if (this != &other) {
            Close();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Connects to the ferry port on loopback, retrying until patience runs out.
    static std::optional<Peer> Connect(Duration patience = Patience);
    // The same from another loopback address, such as "127.0.0.2", so that the server sees
    // another client.
    static std::optional<Peer> ConnectFrom(const std::string& source, Duration patience = Patience);

    // Connects to the ferry port on loopback and sends first, such as a client's recorded hello,
    // then, once an answer has begun to come (a server takes a command as whole when its sender
    // pauses for the answer), the rest, such as the frames that followed it. It takes what comes
    // back until the server ends the connection or patience runs out; sending stops, and taking
    // goes on, once the server takes no more. A connection that cannot be made has not ended.
    static Replayed Replay(std::string_view first, std::string_view rest,
                           Duration patience = Patience);

    // The port of this end of the connection, as the server sees it.
    std::uint16_t LocalPort() const;

    bool Send(std::string_view bytes);
    // One receive: what arrives first, empty when the connection ended or nothing came in time.
    std::string ReceiveSome(Duration patience = Patience);
    // Receives exactly length bytes and never more: fewer when the connection ended or patience
    // ran out first.
    std::string ReceiveExactly(std::size_t length, Duration patience = Patience);
    // Receives exactly as many bytes as expected and compares them.
    bool Expect(std::string_view expected, Duration patience = Patience);
    // Sends a message and expects its "OK".
    bool Exchange(std::string_view message);
    // True when the peer has ended the connection (orderly or by reset) within patience.
    bool ExpectClosed(Duration patience = Patience);
    // True when nothing arrives and the connection stays open for the whole wait.
    bool ExpectSilence(Duration wait);
    // Sends the bytes over and over and reads nothing, until no send has made progress for stall,
    // the connection fails, or patience runs out. The number of bytes sent.
    std::uint64_t SendWithoutReading(std::string_view bytes, Duration stall, Duration patience);
    void Close();
    // Ends the connection with a reset (SO_LINGER 0) instead of an orderly close.
    void Reset();

private:
    int fd;
};

// Sends each message and expects "OK" for it; reports the first that was not answered.
::testing::AssertionResult Converse(Peer& client, const std::vector<std::string>& messages);

// A listening socket on the ferry port, for scripted servers.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool IsListening() const { return fd >= 0; }
    std::optional<Peer> Accept(Duration patience = Patience);
    // Whether a connection is waiting to be accepted right now.
    bool HasPendingConnection();

private:
    int fd = -1;
};

// A listening socket on the ferry port at one address whose queue is full and never taken from,
// so that the system drops every further handshake unanswered there: a host behind a filter that
// drops packets, as a client sees it. IPv6 addresses may carry a zone's number (fe80::1%1).
class DroppingListener {
public:
    explicit DroppingListener(const std::string& address);
    ~DroppingListener();
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

    bool IsReady() const { return filler >= 0; }

private:
    int listener = -1;
    int filler = -1;
};

// How often part occurs in text, overlaps included.
std::size_t Occurrences(std::string_view text, std::string_view part);
// Every entry of the directory and what it holds ("(a directory)" for one): a leftover temporary
// file shows as well.
std::map<std::string, std::string> Contents(const std::string& directory);
// The entries' names alone, for a failure message that a few MiB of content would drown.
std::string Names(const std::map<std::string, std::string>& contents);
// Whether the directory holds exactly these entries with these contents; says what differs.
::testing::AssertionResult HoldsExactly(const std::string& directory,
                                        const std::map<std::string, std::string>& expected);
// Whether the server's end of at least that many connections to the ferry port is open and has read
// every byte that came (Linux's own view, so Windows programs under Wine too).
bool ServerHasReadAll(std::size_t connections);
// A ferry command with options added after it.
std::vector<std::string> WithOptions(std::vector<std::string> ferry,
                                     const std::vector<std::string>& options);
// The server's console lines that are line (with its line end), alone or naming their client, as
// they do while more than one is served.
std::size_t ServerLines(std::string_view output, std::string_view line);
bool Contains(std::string_view text, std::string_view part);

// Checks the condition until it holds or patience runs out; whether it held.
bool WaitUntil(const std::function<bool()>& condition, Duration patience = Patience);

// Whether the directory holds a file with bytes in it under a name other than the known ones: a
// transfer into it is under way.
bool TransferUnderWay(const std::string& directory, const std::vector<std::string>& known = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
// Names in the directory, sorted, without "." and "..".
std::vector<std::string> ListDirectory(const std::string& path);
// The same without the partial files that a server keeps of a broken transfer, to resume it.
std::vector<std::string> ListStored(const std::string& path);
// Whether the directory holds a partial file kept for resuming.
bool HoldsPartialFile(const std::string& path);
// Reproducible bytes that differ from chunk to chunk, so misplaced chunks show.
std::string PatternBytes(std::size_t size, std::uint32_t seed = 1);

// The byte sequence a client sends for one file: "FileSend", name, size text, then the chunks.
std::vector<std::string> FileMessages(std::string_view name, std::string_view content);

}  // namespace harness
