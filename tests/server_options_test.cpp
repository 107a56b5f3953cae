// The options of a server left running, driven from outside: --verbose, --allow and --keep, the
// room on the disk, and the temporary files that a server killed hard leaves behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

const std::string NotEnoughDiskSpace = "Not enough disk space.\n";

std::vector<std::string> WithOptions(const std::vector<std::string>& options) {
    std::vector<std::string> command = FerryCommand();
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

// The text as a regular expression that matches only itself.
std::string Literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Each verbose line is the UTC time, the client and what happened; patterns give the last two.
::testing::AssertionResult VerboseLinesAre(const std::string& errors,
                                           const std::vector<std::string>& patterns) {
    const std::vector<std::string> lines = LinesOf(errors);
    if (lines.size() != patterns.size()) {
        return ::testing::AssertionFailure()
               << lines.size() << " lines where " << patterns.size() << " were due:\n"
               << errors;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )" + patterns[i]);
        if (!std::regex_match(lines[i], line)) {
            return ::testing::AssertionFailure() << "line " << i + 1 << " \"" << lines[i]
                                                 << "\" is not \"TIME " << patterns[i] << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

std::string Repeated(const std::string& text, std::size_t times) {
    std::string repeated;
    for (std::size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

std::string Client(const std::string& address, const Peer& peer) {
    return Literally(address + ":" + std::to_string(peer.LocalPort()));
}

TEST(ServerVerbose, SaysWhoSentWhatOnStandardErrorAndLeavesTheConsoleLinesAsTheyWere) {
    const bool windows = IsWindowsProgram(FerryCommand());
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path(), WithOptions({"--verbose"}));
    ASSERT_TRUE(server);
    std::vector<std::string> expected;

    std::optional<Peer> stored = Peer::Connect();
    ASSERT_TRUE(stored);
    std::vector<std::string> messages = FileMessages("report.pdf", PatternBytes(2500));
    messages.emplace_back("EndConnection");
    ASSERT_TRUE(Converse(*stored, messages));
    EXPECT_TRUE(stored->ExpectClosed());
    const std::string storer = Client("127.0.0.1", *stored);
    expected.insert(expected.end(), {storer + " connected",
                                     storer + R"( stored "report\.pdf" 2500 bytes in \d+\.\d\d s)",
                                     storer + " ended"});

    std::optional<Peer> refused = Peer::Connect();
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->Exchange("FileSend"));
    ASSERT_TRUE(refused->Send(".."));
    EXPECT_TRUE(refused->ExpectClosed());
    const std::string refusedName = Client("127.0.0.1", *refused);
    expected.insert(expected.end(),
                    {refusedName + " connected", refusedName + " ended: unusable file name"});

    {
        std::optional<Peer> broken = Peer::Connect();
        ASSERT_TRUE(broken);
        ASSERT_TRUE(Converse(*broken, {"FileSend", "broken.bin", "5000", PatternBytes(1024)}));
        const std::string brokenOff = Client("127.0.0.1", *broken);
        expected.insert(expected.end(),
                        {brokenOff + " connected", brokenOff + " ended: client disconnected"});
    }
    ASSERT_TRUE(server->WaitForOutput(ClientDisconnected));

    // A name is one quoted field of one line in the log, never a line of its own, the rest of
    // a line, or text that a terminal shows reordered. Windows refuses a line break in a name.
    const std::pair<std::string, std::string> forgeries[] = {
        {"a\nforged line", R"("a\\x0aforged line")"},
        {"x 999 bytes in 0.01 s", R"("x 999 bytes in 0\.01 s")"},
        {"evil\xe2\x80\xaetxt.exe", R"("evil\\xe2\\x80\\xaetxt\.exe")"},
    };
    std::size_t forged = 0;
    for (const auto& [name, logged] : forgeries) {
        if (windows && name.find('\n') != std::string::npos) {
            continue;
        }
        std::optional<Peer> forger = Peer::Connect();
        ASSERT_TRUE(forger);
        ASSERT_TRUE(Converse(*forger, FileMessages(name, "x")));
        ASSERT_TRUE(forger->Exchange("EndConnection"));
        const std::string forgerName = Client("127.0.0.1", *forger);
        expected.insert(expected.end(),
                        {forgerName + " connected",
                         forgerName + " stored " + logged + R"( 1 bytes in \d+\.\d\d s)",
                         forgerName + " ended"});
        ++forged;
    }

    EXPECT_TRUE(WaitUntil([&] { return LinesOf(server->Errors()).size() >= expected.size(); }));
    EXPECT_TRUE(VerboseLinesAre(server->Errors(), expected));
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived + ClientConnected +
                                    UnusableFileName + ClientConnected + ClientDisconnected +
                                    Repeated(OneFileReceived, forged));
}

TEST(ServerVerbose, WithoutItTheServerWritesNothingOnStandardError) {
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Converse(*client, FileMessages("quiet.txt", "quiet")));
    ASSERT_TRUE(client->Exchange("EndConnection"));
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived);
    EXPECT_EQ(server->Errors(), "");
}

// A refused client learns nothing: no answer, not even to its first command, and the server
// moves straight on to the next one.
TEST(ServerAllow, ClosesAClientOutsideTheNetworksAtOnceAndServesTheNext) {
    TempDir dir;
    TempDir sending;
    WriteFile(sending / "report.pdf", "from outside");
    std::unique_ptr<Process> server = StartServer(
        dir.Path(), WithOptions({"--allow=10.0.0.0/8", "--allow=127.0.0.2", "--verbose"}));
    ASSERT_TRUE(server);

    std::optional<Peer> outsider = Peer::ConnectFrom("127.0.0.1");
    ASSERT_TRUE(outsider);
    const std::string outsiderName = Client("127.0.0.1", *outsider);
    outsider->Send("FileSend");
    EXPECT_EQ(outsider->ReceiveSome(), "") << "a refused client was answered";
    EXPECT_TRUE(outsider->ExpectClosed(Duration{0}));

    std::unique_ptr<Process> client = StartClient(sending.Path(), {"127.0.0.1", "report.pdf"});
    EXPECT_EQ(client->WaitForExit(), ExitRefused);
    EXPECT_FALSE(Contains(client->Output(), FileSent)) << client->Output();

    std::optional<Peer> insider = Peer::ConnectFrom("127.0.0.2");
    ASSERT_TRUE(insider);
    const std::string insiderName = Client("127.0.0.2", *insider);
    ASSERT_TRUE(Converse(*insider, FileMessages("report.pdf", "from inside")));
    ASSERT_TRUE(insider->Exchange("EndConnection"));
    EXPECT_TRUE(insider->ExpectClosed());
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));

    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(ReadFile(dir / "report.pdf"), "from inside");
    EXPECT_TRUE(WaitUntil([&] { return LinesOf(server->Errors()).size() >= 5; }));
    EXPECT_TRUE(VerboseLinesAre(
        server->Errors(),
        {outsiderName + " refused", R"(127\.0\.0\.1:\d+ refused)", insiderName + " connected",
         insiderName + R"( stored "report\.pdf" 11 bytes in \d+\.\d\d s)",
         insiderName + " ended"}));
}

TEST(ServerAllow, ServesAClientInsideTheNetworkAsWithoutTheOption) {
    TempDir dir;
    TempDir sending;
    WriteFile(sending / "report.pdf", "from inside");
    std::unique_ptr<Process> server = StartServer(dir.Path(), WithOptions({"--allow=127.0.0.0/8"}));
    ASSERT_TRUE(server);
    std::unique_ptr<Process> client = StartClient(sending.Path(), {"127.0.0.1", "report.pdf"});
    EXPECT_EQ(client->WaitForExit(), 0) << client->Output();
    EXPECT_EQ(client->Output(), OneFileSent);
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived);
    EXPECT_EQ(ReadFile(dir / "report.pdf"), "from inside");
}

// On the dual-stack socket an IPv6 network takes IPv6 clients alone: an IPv4 client is matched by
// its IPv4 address, never by the mapped form the socket shows it in.
TEST(ServerAllow, MatchesIPv6ClientsByIPv6NetworksAndIPv4ClientsByTheirIPv4Address) {
    TempDir dir;
    TempDir sending;
    WriteFile(sending / "report.pdf", "over IPv6");
    std::unique_ptr<Process> server =
        StartServer(dir.Path(), WithOptions({"--allow=::1/128", "--allow=::ffff:127.0.0.2"}));
    ASSERT_TRUE(server);
    std::unique_ptr<Process> outsider = StartClient(sending.Path(), {"127.0.0.1", "report.pdf"});
    EXPECT_EQ(outsider->WaitForExit(), ExitRefused);
    std::unique_ptr<Process> client = StartClient(sending.Path(), {"::1", "report.pdf"});
    EXPECT_EQ(client->WaitForExit(), 0) << client->Output() << client->Errors();
    std::optional<Peer> mappedInsider = Peer::ConnectFrom("127.0.0.2");
    ASSERT_TRUE(mappedInsider);
    EXPECT_TRUE(Converse(*mappedInsider, FileMessages("mapped.txt", "from 127.0.0.2")));
    EXPECT_TRUE(mappedInsider->Exchange("EndConnection"));
    ASSERT_TRUE(server->WaitForOutput(OneFileReceived + ClientConnected + FileReceived +
                                      ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived + ClientConnected + FileReceived +
                                    ServerConnectionEnded);
    EXPECT_EQ(ReadFile(dir / "report.pdf"), "over IPv6");
    EXPECT_EQ(ReadFile(dir / "mapped.txt"), "from 127.0.0.2");
}

struct UsageCase {
    std::vector<std::string> arguments;
    std::string reason;  // part of the one line that says why
};

// A mistyped --allow must stop the server before it listens, not let it serve a wider network.
TEST(ServerOptionsCommandLine, RefusesAMalformedNetworkAndServerOptionsGivenToTheClient) {
    TempDir dir;
    const UsageCase cases[] = {
        {{"--allow="}, "not ''"},
        {{"--allow=10.0.0"}, "not '10.0.0'"},
        {{"--allow=10.0.0.0/33"}, "not '10.0.0.0/33'"},
        {{"--allow=10.0.0.0/"}, "not '10.0.0.0/'"},
        {{"--allow=10.0.0.0/8/8"}, "not '10.0.0.0/8/8'"},
        {{"--allow=010.0.0.1"}, "not '010.0.0.1'"},
        {{"--allow=host.example"}, "not 'host.example'"},
        {{"--allow=::1/129"}, "not '::1/129'"},
        {{"--allow=[::1]"}, "not '[::1]'"},
        {{"--allow=127.0.0.1", "--allow=10/8"}, "not '10/8'"},
        {{"--allow"}, "--allow needs a value"},
        {{"-k", "127.0.0.1", "file"}, "-k/--keep is for the server"},
        {{"--once", "127.0.0.1", "file"}, "--once is for the server"},
        {{"--allow=127.0.0.1", "127.0.0.1", "file"}, "--allow is for the server"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        SpawnOptions options;
        options.workingDirectory = dir.Path();
        Process ferry(WithOptions(c.arguments), options);
        EXPECT_EQ(ferry.WaitForExit(), 2);
        EXPECT_EQ(ferry.Output(), "");
        EXPECT_TRUE(Contains(ferry.Errors(), c.reason)) << ferry.Errors();
        EXPECT_TRUE(ferry.Errors().ends_with("\nTry 'ferry --help'.\n")) << ferry.Errors();
    }
    EXPECT_TRUE(ListDirectory(dir.Path()).empty());
}

// Sends the file on one connection and ends it; whether every answer came.
::testing::AssertionResult SendOne(const std::string& name, const std::string& content) {
    std::optional<Peer> client = Peer::Connect();
    if (!client) {
        return ::testing::AssertionFailure() << "cannot connect";
    }
    std::vector<std::string> messages = FileMessages(name, content);
    messages.emplace_back("EndConnection");
    return Converse(*client, messages);
}

TEST(ServerKeep, NeverReplacesAnEntryAndStoresUnderTheFirstFreeNumberedName) {
    const bool windows = IsWindowsProgram(FerryCommand());
    TempDir dir;
    TempDir outside;
    WriteFile(dir / "report.pdf", "old report");
    WriteFile(dir / "report (1).pdf", "old report 1");
    WriteFile(dir / "README", "old readme");
    ASSERT_EQ(::mkdir((dir / "data.bin").c_str(), 0755), 0);
    WriteFile(outside / "target", "outside");
    std::vector<std::string> before = {"README", "data.bin", "report (1).pdf", "report.pdf"};
    if (!windows) {
        // Links are entries too, whether they lead anywhere or not.
        ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "link.txt").c_str()), 0);
        ASSERT_EQ(::symlink((outside / "missing").c_str(), (dir / "dangling.txt").c_str()), 0);
        before.insert(before.end(), {"dangling.txt", "link.txt"});
    }
    std::unique_ptr<Process> server = StartServer(dir.Path(), WithOptions({"--keep"}));
    ASSERT_TRUE(server);

    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"report.pdf", "new report"},
             {"README", "new readme"},
             {"notes.txt", "first notes"},
             {"notes.txt", "second notes"},
             {"data.bin", "data"},
         }) {
        ASSERT_TRUE(Converse(*client, FileMessages(name, content))) << name;
    }
    ASSERT_TRUE(client->Exchange("EndConnection"));
    EXPECT_TRUE(SendOne("report.pdf", "newer report"));
    std::vector<std::pair<std::string, std::string>> stored = {
        {"report.pdf", "old report"},     {"report (1).pdf", "old report 1"},
        {"report (2).pdf", "new report"}, {"report (3).pdf", "newer report"},
        {"README", "old readme"},         {"README (1)", "new readme"},
        {"notes.txt", "first notes"},     {"notes (1).txt", "second notes"},
        {"data (1).bin", "data"},
    };
    if (!windows) {
        EXPECT_TRUE(SendOne("link.txt", "not through the link"));
        EXPECT_TRUE(SendOne("dangling.txt", "not through the link"));
        stored.insert(stored.end(), {{"link (1).txt", "not through the link"},
                                     {"dangling (1).txt", "not through the link"}});
    }
    // All but the three old files arrived.
    ASSERT_TRUE(WaitUntil([&] {
        return Occurrences(server->Output(), FileReceived) == stored.size() - 3;
    })) << server->Output();

    std::vector<std::string> names = before;
    for (const auto& [name, content] : stored) {
        EXPECT_EQ(ReadFile(dir / name), content) << name;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(ListDirectory(dir.Path()), names);
    EXPECT_TRUE(ListDirectory(dir / "data.bin").empty());
    EXPECT_EQ(ListDirectory(outside.Path()), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(outside / "target"), "outside");
}

TEST(ServerKeep, NamesTheFileItStoredInTheVerboseLine) {
    TempDir dir;
    WriteFile(dir / "report.pdf", "old");
    std::unique_ptr<Process> server = StartServer(dir.Path(), WithOptions({"-k", "-v"}));
    ASSERT_TRUE(server);
    EXPECT_TRUE(SendOne("report.pdf", "new"));
    ASSERT_TRUE(WaitUntil([&] { return LinesOf(server->Errors()).size() >= 3; }));
    EXPECT_TRUE(VerboseLinesAre(
        server->Errors(), {R"(127\.0\.0\.1:\d+ connected)",
                           R"(127\.0\.0\.1:\d+ stored "report \(1\)\.pdf" 3 bytes in \d+\.\d\d s)",
                           R"(127\.0\.0\.1:\d+ ended)"}));
}

// A tmpfs of its own in a mount namespace of its own, at an existing directory; gone with it.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& at, const std::string& size) : path(at) {
        problem = EnterPrivateMounts();
        if (!problem.empty()) {
            return;
        }
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) !=
            0) {
            problem = std::string("mount: ") + std::strerror(errno);
        } else {
            mounted = true;
        }
    }
    ~SmallFileSystem() {
        if (mounted) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::string& Problem() const { return problem; }

private:
    std::string path;
    std::string problem;
    bool mounted = false;
};

TEST(ServerDiskRoom, RefusesAFileLargerThanTheFreeSpaceBeforeWritingAndKeepsTheOldFile) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "the wineserver, which opens a Windows program's files, is outside the "
                        "test's mount namespace and would not see its file system";
    }
    TempDir dir;
    SmallFileSystem small(dir.Path(), "4m");
    ASSERT_EQ(small.Problem(), "");
    const std::string old = "the old content";
    WriteFile(dir / "big.bin", old);
    std::unique_ptr<Process> server = StartServer(dir.Path(), WithOptions({"-v"}));
    ASSERT_TRUE(server);
    const std::uint64_t free = FreeBytes(dir.Path());
    ASSERT_GT(free, 1024u * 1024u);

    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Converse(*client, {"FileSend", "big.bin"}));
    // The size is answered, as an unusable one is, and then the connection ends: no chunk is
    // taken.
    ASSERT_TRUE(client->Exchange(std::to_string(free + 1)));
    client->Send(PatternBytes(1024));
    EXPECT_EQ(client->ReceiveSome(), "") << "a chunk was taken for a file with no room";
    EXPECT_TRUE(server->WaitForOutput(NotEnoughDiskSpace));
    EXPECT_EQ(server->Output(), ServerStarted + ClientConnected + NotEnoughDiskSpace);
    EXPECT_TRUE(WaitUntil([&] {
        return Contains(server->Errors(), "ended: not enough disk space\n");
    })) << server->Errors();
    EXPECT_EQ(ReadFile(dir / "big.bin"), old);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(FreeBytes(dir.Path()), free) << "something was written";

    // A file that fits is stored as ever.
    const std::string fits = PatternBytes(1024 * 1024);
    EXPECT_TRUE(SendOne("big.bin", fits));
    EXPECT_EQ(ReadFile(dir / "big.bin"), fits);
}

// The room is read once for a batch of files, and each file let in takes its share of it: files
// each small enough but together more than the disk has are stored while they fit, the one that
// does not is refused before any of it is written, and the smaller one after it still goes.
TEST(ServerDiskRoom, ABatchOfFilesTogetherLargerThanTheFreeSpaceStoresThoseThatFit) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "the wineserver, which opens a Windows program's files, is outside the "
                        "test's mount namespace and would not see its file system";
    }
    TempDir sending;
    TempDir receiving;
    SmallFileSystem small(receiving.Path(), "1m");
    ASSERT_EQ(small.Problem(), "");
    constexpr std::size_t KiB = 1024;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", PatternBytes(300 * KiB, 1)},
        {"b.bin", PatternBytes(300 * KiB, 2)},
        {"c.bin", PatternBytes(500 * KiB, 3)},
        {"d.bin", PatternBytes(100 * KiB, 4)}};
    std::vector<std::string> arguments = {"127.0.0.1"};
    for (const auto& [name, content] : files) {
        WriteFile(sending / name, content);
        arguments.push_back(name);
    }
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), arguments);
    EXPECT_EQ(client->WaitForExit(), 1) << client->Errors() << server->Output();
    EXPECT_EQ(client->Output(), ConnectedToServer + FileSent + FileSent + FileNotStored + FileSent +
                                    ClientConnectionEnded);
    EXPECT_TRUE(Contains(client->Errors(),
                         "c.bin: the server did not store it: not enough disk "
                         "space"))
        << client->Errors();
    const std::string served = ServerStarted + ClientConnected + FileReceived + FileReceived +
                               NotEnoughDiskSpace + FileReceived + ServerConnectionEnded;
    EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
    EXPECT_EQ(server->Output(), served);
    EXPECT_TRUE(HoldsExactly(
        receiving.Path(),
        {{"a.bin", files[0].second}, {"b.bin", files[1].second}, {"d.bin", files[3].second}}));
}

// Another server's port, for a test that stands between a client and a server.
constexpr std::uint16_t OtherPort = 27016;

std::optional<Peer> ConnectTo(std::uint16_t port) {
    sockaddr_in address = LoopbackAddress();
    address.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return Peer(fd);
}

// Writes to the file until the disk is full; whether it got there.
bool FillDisk(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    errno = 0;
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    const bool full = errno == ENOSPC;
    std::fclose(file);
    return full;
}

// Another writer may fill the disk after the server has found room for a file. The server answers
// a small file's last chunk before it writes the file, so only the answer to the client's next
// command tells it that the file was stored; here that answer never comes.
TEST(ServerDiskRoom, ADiskThatFillsAfterTheSizeCheckIsNeverTakenByTheClientForASentFile) {
    // The client is the ferry under test; the server is this machine's, in the small file system.
    TempDir receiving;
    SmallFileSystem small(receiving.Path(), "1m");
    ASSERT_EQ(small.Problem(), "");
    std::vector<std::string> serverCommand = NativeFerryCommand();
    serverCommand.push_back("--port=" + std::to_string(OtherPort));
    std::unique_ptr<Process> server = StartServer(receiving.Path(), serverCommand);
    ASSERT_TRUE(server);
    TempDir sending;
    const std::size_t size = 20000;  // one block: written only after its last chunk is answered
    WriteFile(sending / "small.bin", PatternBytes(size));
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    // In lockstep, where nothing but the next command confirms a file.
    auto client = StartClient(sending.Path(), {"--legacy", "127.0.0.1", "small.bin"});

    // The test passes each message on, and fills the disk once the first chunk's answer shows
    // that the server has found room.
    std::optional<Peer> fromClient = listener.Accept();
    ASSERT_TRUE(fromClient);
    std::optional<Peer> toServer = ConnectTo(OtherPort);
    ASSERT_TRUE(toServer);
    auto pass = [&](const std::string& message) {
        return !message.empty() && toServer->Send(message) &&
               fromClient->Send(toServer->ReceiveExactly(2));
    };
    for (int text = 0; text < 3; ++text) {
        ASSERT_TRUE(pass(fromClient->ReceiveSome()));
    }
    for (std::size_t sent = 0; sent < size; sent += 1024) {
        const std::string chunk =
            fromClient->ReceiveExactly(std::min<std::size_t>(1024, size - sent));
        ASSERT_TRUE(toServer->Send(chunk));
        const std::string answer = toServer->ReceiveExactly(2);
        if (sent == 0) {
            ASSERT_TRUE(FillDisk(receiving / "filler"));
        }
        ASSERT_TRUE(fromClient->Send(answer));
    }
    EXPECT_EQ(fromClient->ReceiveSome(), "EndConnection");
    ASSERT_TRUE(toServer->Send("EndConnection"));
    EXPECT_EQ(toServer->ReceiveSome(), "") << "a file that was not stored was confirmed";
    fromClient->Close();

    EXPECT_EQ(client->WaitForExit(), ExitFault);
    EXPECT_EQ(client->Output(), ConnectedToServer + ServerClosedTheConnection);
    ASSERT_TRUE(server->WaitForOutput(FailedToWriteFile));
    EXPECT_EQ(server->Output(), ServerStarted + ClientConnected + FailedToWriteFile);
    EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{"filler"});
}

// Under a file-size limit (ulimit -f, a unit's LimitFSIZE=) a write past it raises SIGXFSZ, which
// ends a process that does not ignore it. A file beyond the limit is refused at its size, as one
// beyond the free space is, and the server goes on.
TEST(ServerFileSizeLimit, RefusesAFileBeyondItAtItsSizeAndServesTheNextClient) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "a Windows process has no file-size limit";
    }
    TempDir dir;
    TempDir sending;
    const std::string old = "the old content";
    WriteFile(dir / "big.bin", old);
    constexpr std::uint64_t limit = 100 * 1024;
    std::unique_ptr<Process> server = StartServer(
        dir.Path(), {"prlimit", "--fsize=" + std::to_string(limit), NativeFerryCommand()[0]});
    ASSERT_TRUE(server);

    // The size is answered, as an unusable one is, and then the connection ends: no chunk is
    // taken.
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Converse(*client, {"FileSend", "big.bin"}));
    ASSERT_TRUE(client->Exchange(std::to_string(limit + 1)));
    client->Send(PatternBytes(1024));
    EXPECT_EQ(client->ReceiveSome(), "") << "a chunk was taken for a file beyond the limit";
    EXPECT_TRUE(server->WaitForOutput(NotEnoughDiskSpace));
    EXPECT_TRUE(WaitUntil([&] { return Contains(server->Errors(), "\n"); }));
    EXPECT_EQ(server->Errors(),
              "ferry: a file of 102401 bytes is larger than the file-size limit "
              "(RLIMIT_FSIZE) of 102400 bytes\n");

    // The real client sends the whole file at once, which would have written past the limit; in
    // its own session it is told why.
    WriteFile(sending / "big.bin", PatternBytes(3 * limit));
    auto refused = StartClient(sending.Path(), {"127.0.0.1", "big.bin"});
    EXPECT_EQ(refused->WaitForExit(), 1) << refused->Output();
    EXPECT_TRUE(Contains(refused->Errors(), "larger than the file-size limit (RLIMIT_FSIZE)"))
        << refused->Errors();
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(server->Output(), NotEnoughDiskSpace) == 2; }))
        << server->Output();
    EXPECT_EQ(ReadFile(dir / "big.bin"), old);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"big.bin"});

    // A file of the limit exactly fits.
    const std::string fits = PatternBytes(limit);
    EXPECT_TRUE(SendOne("big.bin", fits));
    EXPECT_EQ(ReadFile(dir / "big.bin"), fits);
    // The server says the connection ended once its answer is out, so the client may be first.
    const std::string all = ServerStarted + ClientConnected + NotEnoughDiskSpace + ClientConnected +
                            NotEnoughDiskSpace + ServerConnectionEnded + OneFileReceived;
    EXPECT_TRUE(server->WaitForOutput(all)) << server->Output();
    EXPECT_EQ(server->Output(), all);
}

// The temporary name of the one transfer under way in the directory, which holds known besides.
std::string TemporaryName(const std::string& directory, const std::vector<std::string>& known) {
    static const std::regex pattern(R"(\.ferry-[0-9a-f]{16}\.part)");
    std::string found;
    for (const std::string& name : ListDirectory(directory)) {
        if (std::find(known.begin(), known.end(), name) == known.end() &&
            std::regex_match(name, pattern)) {
            found = name;
        }
    }
    return found;
}

TEST(ServerLeftovers, RemovesThoseOfAServerThatEndedAndKeepsThoseOfARunningOneAndAllElse) {
    TempDir dir;
    // Names like ferry's that are not of its pattern: another program's, or an earlier server's,
    // which held no lock and may still be writing. Never removed.
    std::vector<std::string> others = {"notes.txt",
                                       ".ferry-1-1.part",
                                       ".ferry-0123456789abcdef.part.bak",
                                       "x.ferry-0123456789abcdef.part",
                                       ".ferry-0123456789ABCDEF.part",
                                       ".ferry-0123456789abcdef.probe"};
    for (const std::string& name : others) {
        WriteFile(dir / name, "not ferry's");
    }
    std::sort(others.begin(), others.end());

    // A server in the middle of a transfer holds its temporary file.
    std::unique_ptr<Process> busy = StartServer(dir.Path());
    ASSERT_TRUE(busy);
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Converse(*client, {"FileSend", "big.bin", "100000", PatternBytes(1024)}));
    const std::string temporary = TemporaryName(dir.Path(), others);
    ASSERT_NE(temporary, "") << "no temporary file of the transfer under way";
    std::vector<std::string> withTemporary = others;
    withTemporary.push_back(temporary);
    std::sort(withTemporary.begin(), withTemporary.end());

    // Another server started in the same directory leaves it alone: its server still runs.
    {
        std::unique_ptr<Process> second =
            StartServer(dir.Path(), WithOptions({"--port=27016", "--verbose"}));
        ASSERT_TRUE(second);
        EXPECT_EQ(ListDirectory(dir.Path()), withTemporary);
        EXPECT_EQ(second->Errors(), "");
    }

    // Killed hard, the busy server leaves its file behind; the next server removes that alone.
    ASSERT_TRUE(busy->Signal(SIGKILL));
    ASSERT_TRUE(busy->WaitForEnd());
    EXPECT_TRUE(client->ExpectClosed());
    EXPECT_EQ(ListDirectory(dir.Path()), withTemporary);
    std::unique_ptr<Process> next = StartServer(dir.Path(), WithOptions({"--verbose"}));
    ASSERT_TRUE(next);
    EXPECT_EQ(ListDirectory(dir.Path()), others);
    for (const std::string& name : others) {
        EXPECT_EQ(ReadFile(dir / name), "not ferry's") << name;
    }
    EXPECT_TRUE(VerboseLinesAre(next->Errors(), {"removed \"" + Literally(temporary) +
                                                 "\", left by a server that has ended"}));
    EXPECT_TRUE(SendOne("after.txt", "served"));
    EXPECT_EQ(ReadFile(dir / "after.txt"), "served");
}

// The command that runs this machine's ferry as the first process of a PID namespace of its own,
// as ferry alone in a container is.
std::vector<std::string> InPidNamespace(const std::vector<std::string>& options) {
    std::vector<std::string> command = {"unshare", "--pid", "--fork", "--kill-child",
                                        NativeFerryCommand()[0]};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

// Two containers sharing a volume: both servers are process 1, so a process id in a name would
// tell neither whether the other's file is a leftover.
TEST(ServerLeftovers, ServersInPidNamespacesOfTheirOwnKeepEachOthersFilesAndSweepTheDeads) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "PID namespaces are a Linux matter";
    }
    TempDir dir;
    TempDir sending;
    WriteFile(dir / "a.txt", "old");
    std::unique_ptr<Process> first = StartServer(dir.Path(), InPidNamespace({}));
    ASSERT_TRUE(first);
    const std::string content = PatternBytes(3000);
    const std::vector<std::string> messages = FileMessages("a.txt", content);
    const auto held = messages.begin() + 4;
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Converse(*client, {messages.begin(), held}));
    const std::string temporary = TemporaryName(dir.Path(), {"a.txt"});
    ASSERT_NE(temporary, "") << "no temporary file of the transfer under way";

    // The second starts while the first receives, sweeps, and serves a client of its own.
    std::unique_ptr<Process> second =
        StartServer(dir.Path(), InPidNamespace({"--port=27016", "--verbose"}));
    ASSERT_TRUE(second);
    EXPECT_EQ(ListDirectory(dir.Path()), (std::vector<std::string>{temporary, "a.txt"}));
    EXPECT_EQ(second->Errors(), "") << "the second server swept a live file";
    WriteFile(sending / "b.txt", "for the second");
    auto other = StartClient(sending.Path(), {"--port=27016", "127.0.0.1", "b.txt"});
    EXPECT_EQ(other->WaitForExit(), 0) << other->Output();
    EXPECT_EQ(ReadFile(dir / "b.txt"), "for the second");

    // The first client's file is stored whole, and only then confirmed.
    ASSERT_TRUE(Converse(*client, {held, messages.end()}));
    ASSERT_TRUE(client->Exchange("EndConnection"));
    EXPECT_EQ(ReadFile(dir / "a.txt"), content);
    EXPECT_EQ(ListDirectory(dir.Path()), (std::vector<std::string>{"a.txt", "b.txt"}));

    // Killed hard in the middle of a file, the first leaves its temporary file behind.
    std::optional<Peer> broken = Peer::Connect();
    ASSERT_TRUE(broken);
    ASSERT_TRUE(Converse(*broken, {"FileSend", "c.txt", "100000", PatternBytes(1024)}));
    const std::string leftover = TemporaryName(dir.Path(), {"a.txt", "b.txt"});
    ASSERT_NE(leftover, "");
    const std::vector<ChildProcess> ferry = LivingChildren(first->Id());
    ASSERT_EQ(ferry.size(), 1u);
    ASSERT_EQ(::kill(ferry[0].pid, SIGKILL), 0);
    ASSERT_TRUE(first->WaitForEnd());
    EXPECT_TRUE(broken->ExpectClosed());
    EXPECT_EQ(ListDirectory(dir.Path()), (std::vector<std::string>{leftover, "a.txt", "b.txt"}));

    // A server outside that namespace, where process 1 lives and is no ferry at all, removes it,
    // while the second, still running, keeps its own files.
    std::unique_ptr<Process> third = StartServer(dir.Path(), WithOptions({"--verbose"}));
    ASSERT_TRUE(third);
    EXPECT_EQ(ListDirectory(dir.Path()), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(VerboseLinesAre(third->Errors(), {"removed \"" + Literally(leftover) +
                                                  "\", left by a server that has ended"}));
    EXPECT_TRUE(SendOne("after.txt", "served"));
    EXPECT_EQ(ReadFile(dir / "after.txt"), "served");
}

}  // namespace
