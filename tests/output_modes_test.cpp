// What the client says in each of its modes, and how its run ends: a folder's output at a
// terminal, -q, -v and --json, each class of exit status, the words that Ctrl-C and a broken
// connection leave, and a port where another service answers.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/terminal.h"

namespace {

using namespace harness;
using namespace harness::lines;

const std::string ServerAnsweredOutOfStep = "Server answered out of step.\n";

// A fresh code, as `ferry --new-secret` prints it.
std::string NewCodeText() {
    Process made(ClientCommand({"--new-secret"}), {});
    EXPECT_EQ(made.WaitForExit(), ExitSuccess) << made.Errors();
    std::string code = made.Output();
    while (!code.empty() && code.back() == '\n') {
        code.pop_back();
    }
    return code;
}

// A path of the sending side as the client names it: with backslashes on Windows.
std::string Local(std::string path) {
    if (IsWindowsProgram(FerryCommand())) {
        std::replace(path.begin(), path.end(), '/', '\\');
    }
    return path;
}

// The same in a JSON string, where a backslash is escaped.
std::string JsonLocal(const std::string& path) {
    std::string escaped;
    for (char c : Local(path)) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return escaped;
}

std::string Story(Process& client, Process& server) {
    return "client:\n" + client.Output() + client.Errors() + "server:\n" + server.Output() +
           server.Errors();
}

// A folder of three files that the server holds already, and two new ones beside them.
class OutputModes : public ::testing::Test {
protected:
    void SetUp() override {
        server = StartServer(receiving.Path());
        ASSERT_TRUE(server);
        std::filesystem::create_directories(sending / "photos/old");
        WriteFile(sending / "photos/a.jpg", PatternBytes(1000, 1));
        WriteFile(sending / "photos/b.jpg", PatternBytes(2000, 2));
        WriteFile(sending / "photos/old/c.jpg", PatternBytes(3000, 3));
        auto first = StartClient(sending.Path(), {"127.0.0.1", "photos"});
        ASSERT_EQ(first->WaitForExit(), ExitSuccess) << Story(*first, *server);
        WriteFile(sending / "photos/new.jpg", PatternBytes(40000, 4));
        WriteFile(sending / "photos/old/newer.jpg", PatternBytes(50000, 5));
    }

    // The two new files go afresh, whatever an earlier run stored of them.
    void ForgetNewFiles() {
        std::filesystem::remove(receiving / "photos/new.jpg");
        std::filesystem::remove(receiving / "photos/old/newer.jpg");
    }

    std::string Sent(int files) const {
        std::string lines = ConnectedToServer;
        for (int i = 0; i < files; ++i) {
            lines += FileSent;
        }
        return lines + ClientConnectionEnded;
    }

    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server;
};

TEST_F(OutputModes, AFolderAtATerminalNamesEachFileSentAndCountsTheUnchanged) {
    const TerminalRun run = RunOnTerminal(sending.Path(), ClientCommand({"127.0.0.1", "photos"}));
    EXPECT_EQ(run.exit, ExitSuccess) << run.screen;
    EXPECT_EQ(run.output, AsWrittenBy(FerryCommand(), Sent(2)));
    EXPECT_TRUE(Contains(run.screen, Local("photos/new.jpg") + "  100%  39.1 KiB  ")) << run.screen;
    EXPECT_TRUE(Contains(run.screen, Local("photos/old/newer.jpg") + "  100%  48.8 KiB  "))
        << run.screen;
    EXPECT_TRUE(Contains(run.screen, "ferry: 2 files sent, 3 unchanged; ")) << run.screen;
    EXPECT_FALSE(Contains(run.screen, "a.jpg")) << run.screen;
    EXPECT_FALSE(Contains(run.screen, "unchanged, not sent")) << run.screen;

    // -v lists the unchanged files too.
    ForgetNewFiles();
    const TerminalRun verbose =
        RunOnTerminal(sending.Path(), ClientCommand({"-v", "127.0.0.1", "photos"}));
    EXPECT_EQ(verbose.exit, ExitSuccess) << verbose.screen;
    for (const char* unchanged : {"photos/a.jpg", "photos/b.jpg", "photos/old/c.jpg"}) {
        EXPECT_TRUE(
            Contains(verbose.screen, "ferry: " + Local(unchanged) + " is unchanged, not sent"))
            << verbose.screen;
    }
    EXPECT_TRUE(Contains(verbose.screen, Local("photos/new.jpg") + "  100%  ")) << verbose.screen;
}

TEST_F(OutputModes, QuietAndVerboseOffATerminal) {
    struct Case {
        std::vector<std::string> options;
        std::string output;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{}, Sent(2), {}},
        {{"-q"}, "", {}},
        {{"--verbose"},
         Sent(2),
         {Local("photos/new.jpg") + "  100%  39.1 KiB  ",
          Local("photos/old/newer.jpg") + "  100%  48.8 KiB  ",
          "ferry: " + Local("photos/a.jpg") + " is unchanged, not sent\n",
          "ferry: " + Local("photos/old/c.jpg") + " is unchanged, not sent\n",
          "ferry: 2 files sent, 3 unchanged; "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "no option" : c.options[0]);
        ForgetNewFiles();
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"127.0.0.1", "photos"});
        auto client = StartClient(sending.Path(), arguments);
        EXPECT_EQ(client->WaitForExit(), ExitSuccess) << Story(*client, *server);
        EXPECT_EQ(client->Output(), c.output);
        if (c.said.empty()) {
            EXPECT_EQ(client->Errors(), "");
        }
        for (const std::string& part : c.said) {
            EXPECT_TRUE(Contains(client->Errors(), part)) << client->Errors();
        }
    }
    EXPECT_EQ(ReadFile(receiving / "photos/old/newer.jpg"), PatternBytes(50000, 5));
}

TEST_F(OutputModes, QuietStillSaysWhatWasNotStored) {
    // A folder in the way of a file's name: the server cannot store the file there.
    std::filesystem::create_directories(receiving / "photos/clash");
    WriteFile(sending / "photos/clash", "a file");
    auto client = StartClient(sending.Path(), {"-q", "127.0.0.1", "photos"});
    EXPECT_EQ(client->WaitForExit(), ExitSomeNotStored) << Story(*client, *server);
    EXPECT_EQ(client->Output(), "");
    EXPECT_TRUE(
        Contains(client->Errors(), Local("photos/clash") + ": the server did not store it: "))
        << client->Errors();
    EXPECT_FALSE(Contains(client->Errors(), "new.jpg")) << client->Errors();
}

// Each line is one object; the times and the hashes vary, the rest is exact.
std::vector<std::string> JsonLines(const std::string& output) {
    static const std::regex seconds(R"("seconds":[0-9]+\.[0-9]{3})");
    static const std::regex hash(R"("hash":"[0-9a-f]{32}")");
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < output.size()) {
        const std::size_t end = output.find('\n', begin);
        std::string line = output.substr(begin, end - begin);
        line = std::regex_replace(line, seconds, "\"seconds\":S");
        lines.push_back(std::regex_replace(line, hash, "\"hash\":H"));
        begin = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
}

TEST_F(OutputModes, JsonGivesAnObjectForEachEntryAndASummaryInPlaceOfTheLines) {
    std::filesystem::create_directories(receiving / "photos/clash");
    WriteFile(sending / "photos/clash", "a file");
    auto client = StartClient(sending.Path(), {"--json", "127.0.0.1", "photos"});
    EXPECT_EQ(client->WaitForExit(), ExitSomeNotStored) << Story(*client, *server);
    const std::vector<std::string> lines = JsonLines(client->Output());
    const auto entry = [](const std::string& path, int size, int wire, const std::string& outcome,
                          const std::string& hash) {
        return R"({"path":")" + JsonLocal("photos/" + path) + R"(","name":"photos/)" + path +
               R"(","size":)" + std::to_string(size) + R"(,"wire":)" + std::to_string(wire) +
               R"(,"outcome":")" + outcome + R"(","reason":null,"seconds":S,"hash":)" + hash + "}";
    };
    const std::vector<std::string> expected = {
        entry("a.jpg", 1000, 0, "unchanged", "null"),
        entry("b.jpg", 2000, 0, "unchanged", "null"),
        R"({"path":")" + JsonLocal("photos/clash") +
            R"(","name":"photos/clash","size":6,"wire":0,"outcome":"refused",)"
            R"("reason":"unusable file name","seconds":S,"hash":null})",
        entry("new.jpg", 40000, 40000, "sent", "H"),
        entry("old/c.jpg", 3000, 0, "unchanged", "null"),
        entry("old/newer.jpg", 50000, 50000, "sent", "H"),
    };
    ASSERT_EQ(lines.size(), expected.size() + 1) << client->Output();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
    const std::regex summary(
        R"(\{"summary":true,"dry_run":false,"sent":2,"resumed":0,"unchanged":3,"failed":1,)"
        R"("bytes":90000,"wire":[0-9]+,"seconds":S,"exit":1\})");
    EXPECT_TRUE(std::regex_match(lines.back(), summary)) << lines.back();
    // The failure is still told on standard error, where a person running the script sees it.
    EXPECT_TRUE(
        Contains(client->Errors(), Local("photos/clash") + ": the server did not store it: "))
        << client->Errors();
}

// A file's time is its own: the times of the files of one run add up to no more than the run's.
TEST_F(OutputModes, EachFilesTimeIsItsOwn) {
    std::filesystem::create_directories(sending / "photos/many");
    for (std::uint32_t i = 0; i < 20; ++i) {
        WriteFile(sending / ("photos/many/" + std::to_string(i)), PatternBytes(300000, i));
    }
    auto client = StartClient(sending.Path(), {"--json", "127.0.0.1", "photos"});
    EXPECT_EQ(client->WaitForExit(), ExitSuccess) << Story(*client, *server);
    static const std::regex seconds(R"("seconds":([0-9]+\.[0-9]{3}))");
    double files = 0;
    double run = 0;
    const std::string& output = client->Output();
    for (auto it = std::sregex_iterator(output.begin(), output.end(), seconds);
         it != std::sregex_iterator(); ++it) {
        const double value = std::stod((*it)[1].str());
        if (std::next(it) == std::sregex_iterator()) {
            run = value;
        } else {
            files += value;
        }
    }
    // Each rounded to a millisecond.
    EXPECT_LE(files, run + 0.001 * 23) << output;
}

// Every class of ending, each through the binary.
TEST(ExitStatus, SaysWhichWayTheRunEnded) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "f.txt", "content");
    std::filesystem::create_directories(receiving / "taken");
    WriteFile(sending / "taken", "a file where the server has a folder");
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {"all stored", {"127.0.0.1", "f.txt"}, ExitSuccess},
        {"all unchanged", {"127.0.0.1", "f.txt"}, ExitSuccess},
        {"one of two not stored", {"127.0.0.1", "f.txt", "taken"}, ExitSomeNotStored},
        {"a file that is not there", {"127.0.0.1", "missing.txt"}, ExitSomeNotStored},
        {"usage", {"--window=0", "127.0.0.1", "f.txt"}, ExitUsage},
        {"nobody listening", {"-p", "27016", "127.0.0.1", "f.txt"}, ExitCannotConnect},
        {"a code the server does not take",
         {"--secret=" + NewCodeText(), "127.0.0.1", "f.txt"},
         ExitRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = StartClient(sending.Path(), c.arguments);
        EXPECT_EQ(client->WaitForExit(), c.status) << Story(*client, *server);
    }
}

// Stopped or cut off in the middle of a file, the client says what the server keeps, and the same
// command then resumes the file.
TEST(Interrupted, ByCtrlCOrABrokenConnectionTheClientSaysWhatTheServerKeeps) {
    struct Case {
        const char* name;
        // Ends the client's run: its signal, or the server's.
        int clientSignal;
        int serverSignal;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, 0, ExitInterrupted, "ferry: interrupted\n"},
        {"the server killed", 0, SIGKILL, ExitFault,
         "ferry: the connection to the server at 127.0.0.1 broke: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.clientSignal != 0 && IsWindowsProgram(FerryCommand())) {
            // A signal cannot stand for a Windows console's Ctrl-C.
            continue;
        }
        TempDir sending;
        TempDir receiving;
        WriteFile(sending / "huge.bin", PatternBytes(64 * 1024 * 1024, 7));
        // This machine's server, which stops at once when told, whatever ferry is under test.
        std::unique_ptr<Process> server = StartServer(receiving.Path(), NativeFerryCommand());
        ASSERT_TRUE(server);
        auto client = StartClient(sending.Path(), {"127.0.0.1", "huge.bin"});
        ASSERT_TRUE(WaitUntil([&] { return TransferUnderWay(receiving.Path()); }))
            << Story(*client, *server);
        // Frozen, the server takes no more, and the client waits in the middle of the file.
        ASSERT_TRUE(server->Signal(SIGSTOP));
        if (c.clientSignal != 0) {
            ASSERT_TRUE(client->Signal(c.clientSignal));
        } else {
            ASSERT_TRUE(server->Signal(c.serverSignal));
            ASSERT_TRUE(server->WaitForEnd());
        }
        EXPECT_EQ(client->WaitForExit(), c.status) << Story(*client, *server);
        EXPECT_TRUE(Contains(client->Errors(), c.said)) << client->Errors();
        EXPECT_TRUE(Contains(client->Errors(),
                             "ferry: the server keeps each file that arrived whole (0 of 1 "
                             "answered) and what arrived of huge.bin; the same command resumes "
                             "it and sends the rest\n"))
            << client->Errors();
        if (c.clientSignal != 0) {
            ASSERT_TRUE(server->Signal(SIGCONT));
            // Done with the broken connection, the server no longer holds the partial file.
            ASSERT_TRUE(WaitUntil([&] {
                return Contains(server->Output(), ClientDisconnected) ||
                       Contains(server->Output(), ConnectionToClientFailed);
            })) << Story(*client, *server);
        } else {
            server = StartServer(receiving.Path(), NativeFerryCommand());
            ASSERT_TRUE(server);
        }
        ASSERT_TRUE(HoldsPartialFile(receiving.Path()));
        auto again = StartClient(sending.Path(), {"-v", "127.0.0.1", "huge.bin"});
        EXPECT_EQ(again->WaitForExit(), ExitSuccess) << Story(*again, *server);
        EXPECT_TRUE(Contains(again->Errors(), "ferry: huge.bin resumes after ")) << again->Errors();
        EXPECT_TRUE(ReadFile(receiving / "huge.bin") == ReadFile(sending / "huge.bin"));
    }
}

// In lockstep nothing is resumed: the words say that the files go again.
TEST(Interrupted, InLockstepCtrlCSaysThatTheFilesGoAgain) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "a signal cannot stand for a Windows console's Ctrl-C";
    }
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "small.txt", "small");
    WriteFile(sending / "huge.bin", PatternBytes(64 * 1024 * 1024, 8));
    std::unique_ptr<Process> server = StartServer(receiving.Path(), NativeFerryCommand());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), {"--legacy", "127.0.0.1", "small.txt", "huge.bin"});
    // The first file is stored once the second is announced, whose bytes then begin to come.
    ASSERT_TRUE(WaitUntil([&] {
        return Contains(server->Output(), FileReceived) &&
               TransferUnderWay(receiving.Path(), {"small.txt"});
    })) << Story(*client, *server);
    ASSERT_TRUE(server->Signal(SIGSTOP));
    ASSERT_TRUE(client->Signal(SIGINT));
    EXPECT_EQ(client->WaitForExit(), ExitInterrupted) << Story(*client, *server);
    EXPECT_TRUE(Contains(client->Errors(),
                         "ferry: interrupted\nferry: 1 of 2 files were stored; "
                         "the same command sends them all again\n"))
        << client->Errors();
    ASSERT_TRUE(server->Signal(SIGCONT));
}

// A port where another service listens: the client names it by what it said first.
TEST(NotFerry, APeerThatSpeaksAnotherProtocolIsNamedByItsFirstBytes) {
    struct Case {
        std::string greeting;
        std::string said;
        // A web server answers the hello; the others speak first, before or after it comes.
        bool answers = false;
    };
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
         R"(its first bytes "SSH-2.0-OpenSSH_9.2p1 Debian-2\x0d\x0a" are an SSH server's)"},
        {"@RSYNCD: 31.0\n", R"(its first bytes "@RSYNCD: 31.0\x0a" are an rsync daemon's)"},
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
         R"(its first bytes "HTTP/1.1 400 Bad Request\x0d\x0a" are a web server's)", true},
        {std::string("\x1b[2J\x07", 5) + "hi",
         R"(its first bytes "\x1b[2J\x07hi" are another service's)"},
    };
    TempDir sending;
    WriteFile(sending / "f.txt", "content");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        Listener listener;
        ASSERT_TRUE(listener.IsListening());
        auto client = StartClient(sending.Path(), {"127.0.0.1", "f.txt"});
        std::optional<Peer> peer = listener.Accept();
        ASSERT_TRUE(peer);
        if (c.answers) {
            EXPECT_FALSE(peer->ReceiveSome().empty());
        }
        ASSERT_TRUE(peer->Send(c.greeting));
        EXPECT_EQ(client->WaitForExit(), ExitFault) << client->Errors();
        EXPECT_EQ(client->Output(), ConnectedToServer + ServerAnsweredOutOfStep);
        EXPECT_TRUE(Contains(client->Errors(),
                             "ferry: the server at 127.0.0.1 port 27015 is not "
                             "a ferry server: " +
                                 c.said))
            << client->Output() << client->Errors();
    }
}

// With a code the client says, where a person reads it, that the session is sealed.
TEST(Sealed, TheClientSaysOnceThatTheSessionIsSealed) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "f.txt", "content");
    const std::string code = NewCodeText();
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--secret=" + code}));
    ASSERT_TRUE(server);
    const std::string sealed =
        "ferry: the server at 127.0.0.1 proved the code; all after the handshake is encrypted";
    const TerminalRun run =
        RunOnTerminal(sending.Path(), ClientCommand({"--secret=" + code, "127.0.0.1", "f.txt"}));
    EXPECT_EQ(run.exit, ExitSuccess) << run.screen;
    EXPECT_EQ(Occurrences(run.screen, sealed), 1U) << run.screen;
    std::filesystem::remove(receiving / "f.txt");
    auto verbose = StartClient(sending.Path(), {"-v", "--secret=" + code, "127.0.0.1", "f.txt"});
    EXPECT_EQ(verbose->WaitForExit(), ExitSuccess) << Story(*verbose, *server);
    EXPECT_EQ(Occurrences(verbose->Errors(), sealed), 1U) << verbose->Errors();
    std::filesystem::remove(receiving / "f.txt");
    auto plain = StartClient(sending.Path(), {"--secret=" + code, "127.0.0.1", "f.txt"});
    EXPECT_EQ(plain->WaitForExit(), ExitSuccess) << Story(*plain, *server);
    EXPECT_FALSE(Contains(plain->Errors(), "proved the code")) << plain->Errors();
}

}  // namespace
