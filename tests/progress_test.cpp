// The progress meter: on a terminal it shows, reaches 100 % and keeps within the terminal's width;
// elsewhere it writes nothing, and standard output holds the console lines alone either way.
#include <gtest/gtest.h>

#include <cstdio>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/terminal.h"

namespace {

using namespace harness;
using namespace harness::lines;

// How the line kept for big.bin once it is stored begins.
constexpr std::string_view KeptLineStart = "big.bin  100%  2.0 MiB  ";

// What the meter wrote: the screen without the lines that script itself writes at the start and
// the end, and without the line kept for the file.
std::string MeterOnly(std::string screen) {
    constexpr std::string_view started = "Script started";
    constexpr std::string_view done = "\nScript done";
    if (screen.starts_with(started)) {
        const std::size_t end = screen.find('\n');
        screen.erase(0, end == std::string::npos ? screen.size() : end + 1);
    }
    if (const std::size_t trailer = screen.rfind(done); trailer != std::string::npos) {
        screen.erase(trailer);
    }
    // The line kept for the file once it is sent is a line like any other, which a narrow console
    // may wrap; the meter never shows the name.
    if (const std::size_t kept = screen.rfind("big.bin"); kept != std::string::npos) {
        screen.erase(kept);
    }
    return screen;
}

// One piece per redraw: each starts at a carriage return.
std::vector<std::string> Redraws(const std::string& meter) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin <= meter.size()) {
        const std::size_t end = std::min(meter.find('\r', begin), meter.size());
        if (end > begin) {
            lines.push_back(meter.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return lines;
}

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = StartServer(receiving.Path());
        ASSERT_TRUE(server);
        WriteFile(sending / "big.bin", PatternBytes(2 * 1024 * 1024));
    }

    // Sends big.bin with standard error on a pseudo-terminal of the given columns (script gives
    // the client one, stty sizes it) and standard output in out.txt; what the terminal showed.
    std::string SendOnTerminal(int columns) {
        // Each send stores the file anew, where the same file found stored would not be sent.
        std::remove((receiving / "big.bin").c_str());
        SpawnOptions options;
        options.workingDirectory = sending.Path();
        const std::string command = "stty cols " + std::to_string(columns) + " && " +
                                    ShellQuoted(ClientCommand({"127.0.0.1", "big.bin"})) +
                                    " > out.txt";
        Process terminal({"script", "-qec", command, "typescript"}, options);
        EXPECT_EQ(terminal.WaitForExit(), 0);
        EXPECT_EQ(ReadFile(sending / "out.txt"), AsWrittenBy(FerryCommand(), OneFileSent));
        EXPECT_EQ(ReadFile(receiving / "big.bin"), ReadFile(sending / "big.bin"));
        return WithoutControlSequences(ReadFile(sending / "typescript"));
    }

    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server;
};

// The meter gives way to a line that stays: the file's name, size, rate and time, as scp leaves it.
TEST_F(ProgressTest, ShowsOnATerminalReachesAHundredPercentAndLeavesALineForTheFile) {
    const std::string screen = SendOnTerminal(80);
    EXPECT_NE(screen.find("of 2.0 MiB"), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
    const std::size_t kept = screen.rfind(KeptLineStart);
    ASSERT_NE(kept, std::string::npos) << screen;
    const std::string keptLine = screen.substr(kept, screen.find('\n', kept) - kept);
    EXPECT_TRUE(std::regex_search(keptLine, std::regex(R"(/s  \d\d:\d\d\s*$)"))) << keptLine;
}

// Every redraw that reached the last column would wrap and leave a line behind; a narrower
// terminal drops fields, down to the percent alone. A pseudo-terminal keeps the line as it was
// written, so its width shows there; Wine's console wraps it itself and writes the line ends.
TEST_F(ProgressTest, KeepsShortOfTheLastColumnOfANarrowTerminal) {
    for (int columns : {40, 20, 10}) {
        SCOPED_TRACE("columns: " + std::to_string(columns));
        const std::string meter = MeterOnly(SendOnTerminal(columns));
        EXPECT_EQ(meter.find('\n'), std::string::npos) << meter;
        bool reachedAHundred = false;
        for (const std::string& line : Redraws(meter)) {
            EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
            reachedAHundred = reachedAHundred || line.find("100%") != std::string::npos;
        }
        EXPECT_TRUE(reachedAHundred) << meter;
    }
}

// A person who starts a server at a terminal learns where a sender can reach it and where files
// go, and then what each file became.
TEST(ServerOnATerminal, SaysWhereItListensAndWhatItStored) {
    TempDir receiving;
    TempDir sending;
    WriteFile(sending / "report.txt", PatternBytes(3000));
    SpawnOptions options;
    options.workingDirectory = receiving.Path();
    // In a directory of its own: the typescript must not be among the stored files.
    TempDir screen;
    Process server({"script", "-qfec", ShellQuoted(FerryCommand()), screen / "typescript"},
                   options);
    ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(screen / "typescript"), "Ctrl-C"); }))
        << ReadFile(screen / "typescript");
    auto client = StartClient(sending.Path(), {"127.0.0.1", "report.txt"});
    ASSERT_EQ(client->WaitForExit(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(screen / "typescript"), "stored"); }));
    const std::string shown = WithoutControlSequences(ReadFile(screen / "typescript"));
    EXPECT_TRUE(Contains(shown, "ferry: listening on port 27015")) << shown;
    EXPECT_TRUE(Contains(shown, "files go to ")) << shown;
    EXPECT_TRUE(
        Contains(shown, "ferry: stored \"report.txt\", 2.9 KiB (3000 bytes), from 127.0.0.1:"))
        << shown;
    EXPECT_EQ(ReadFile(receiving / "report.txt"), ReadFile(sending / "report.txt"));
}

// Without a code the server says that anyone who reaches it can store files, and how to require a
// code; with one, that only its holders are served. Standard output keeps its console line alone.
TEST(ServerOnATerminal, SaysWhoCanStoreFilesAndHowToRequireACode) {
    Process made(ClientCommand({"--new-secret"}), {});
    ASSERT_EQ(made.WaitForExit(), 0) << made.Errors();
    const std::string code = made.Output().substr(0, made.Output().find('\n'));
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::string said;
    };
    const Case cases[] = {
        {"no code", FerryCommand(),
         "ferry: anyone who can reach this port can store files there; start it with --secret to "
         "require a code\n"},
        {"--legacy, which takes no code", WithOptions(FerryCommand(), {"--legacy"}),
         "ferry: anyone who can reach this port can store files there; --legacy takes no code "
         "(without it, --secret requires one)\n"},
        {"a code", WithOptions({"env", "FERRY_SECRET=" + code}, FerryCommand()),
         "ferry: only clients that prove they hold the secret code are served\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir receiving;
        // Apart from the served directory, so that neither file is taken for one stored.
        TempDir screen;
        SpawnOptions options;
        options.workingDirectory = receiving.Path();
        // Wide enough that a console wraps none of the lines; the server's own id, for it to be
        // gone before the next starts.
        const std::string command = "stty cols 250 && echo $$ > '" + (screen / "pid") +
                                    "' && exec " + ShellQuoted(c.command) + " > '" +
                                    (screen / "out.txt") + "'";
        Process terminal({"script", "-qfec", command, screen / "typescript"}, options);
        const auto shown = [&] {
            std::string text = WithoutControlSequences(ReadFile(screen / "typescript"));
            std::erase(text, '\r');
            return text;
        };
        EXPECT_TRUE(WaitUntil([&] { return Contains(shown(), "Ctrl-C stops it\n" + c.said); }))
            << shown();
        EXPECT_EQ(ReadFile(screen / "out.txt"), AsWrittenBy(FerryCommand(), ServerStarted));
        EXPECT_TRUE(ListDirectory(receiving.Path()).empty());
        ASSERT_EQ(::kill(std::stoi(ReadFile(screen / "pid")), SIGKILL), 0);
        EXPECT_TRUE(terminal.WaitForEnd());
    }
}

TEST_F(ProgressTest, SeveralFilesLeaveALineEachAndEndWithTheirTotals) {
    WriteFile(sending / "small.txt", "twelve bytes");
    SpawnOptions options;
    options.workingDirectory = sending.Path();
    const std::string command =
        ShellQuoted(ClientCommand({"127.0.0.1", "big.bin", "small.txt"})) + " > out.txt";
    Process terminal({"script", "-qec", command, "typescript"}, options);
    EXPECT_EQ(terminal.WaitForExit(), 0);
    const std::string screen = WithoutControlSequences(ReadFile(sending / "typescript"));
    const std::size_t big = screen.find(KeptLineStart);
    const std::size_t small = screen.find("small.txt  100%  12 B  ");
    const std::size_t totals = screen.find("2 files, 2.0 MiB in 00:0");
    EXPECT_NE(big, std::string::npos) << screen;
    EXPECT_NE(small, std::string::npos) << screen;
    EXPECT_NE(totals, std::string::npos) << screen;
    EXPECT_TRUE(big < small && small < totals) << screen;
    EXPECT_EQ(ReadFile(sending / "out.txt"),
              AsWrittenBy(FerryCommand(),
                          ConnectedToServer + FileSent + FileSent + ClientConnectionEnded));
}

// A terminal narrowed under the line wraps it onto more rows: the next draw takes them all away
// and stays within the new width.
TEST_F(ProgressTest, ClearsEveryRowOfALineThatANarrowedTerminalWrapped) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "SIGWINCH is POSIX; a Windows console is measured at every redraw";
    }
    // In lockstep, which takes seconds for it here, where ferry's own session would be done before
    // the line is narrowed.
    WriteFile(sending / "huge.bin", PatternBytes(64 * 1024 * 1024));
    SpawnOptions options;
    options.workingDirectory = sending.Path();
    // Narrowed once the line shows its rate and time left, which make it wider than 30.
    const std::string command =
        "stty cols 80; (until grep -q '[0-9] left' typescript; do sleep 0.1; done; "
        "stty cols 30 < /dev/tty) & " +
        ShellQuoted(ClientCommand({"--legacy", "127.0.0.1", "huge.bin"})) + " > out.txt; wait";
    Process terminal({"script", "-qfec", command, "typescript"}, options);
    EXPECT_EQ(terminal.WaitForExit(), 0);
    const std::string raw = ReadFile(sending / "typescript");
    // The first draw after the resize goes up over the wrapped row before it draws.
    const std::size_t cleared = raw.find("\r\x1b[K\x1b[A\x1b[K");
    ASSERT_NE(cleared, std::string::npos) << "the transfer ended before the resize, or the rows "
                                             "were left";
    std::string after = MeterOnly(WithoutControlSequences(raw.substr(cleared)));
    after.erase(std::min(after.find("huge.bin  100%"), after.size()));
    for (const std::string& line : Redraws(after)) {
        EXPECT_LT(line.size(), 30U) << line;
    }
}

// Stopped in the middle of a file, the client takes its line away, so that the shell's prompt
// does not land glued to it.
TEST_F(ProgressTest, AStoppedClientClearsItsLine) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "a Windows console ends the program on the line that shows the stop";
    }
    // In lockstep, slow enough here to be stopped in the middle.
    WriteFile(sending / "huge.bin", PatternBytes(64 * 1024 * 1024));
    SpawnOptions options;
    options.workingDirectory = sending.Path();
    const std::string command = ShellQuoted(ClientCommand({"--legacy", "127.0.0.1", "huge.bin"})) +
                                " > out.txt & echo $! > pid; wait";
    Process terminal({"script", "-qfec", command, "typescript"}, options);
    ASSERT_TRUE(WaitUntil([&] {
        return Contains(ReadFile(sending / "typescript"), " of 64.0 MiB") &&
               !ReadFile(sending / "pid").empty();
    }));
    const int client = std::stoi(ReadFile(sending / "pid"));
    ASSERT_EQ(::kill(client, SIGINT), 0);
    terminal.WaitForExit();
    const std::string raw = ReadFile(sending / "typescript");
    const std::size_t lastDraw = raw.rfind(" of 64.0 MiB");
    ASSERT_NE(lastDraw, std::string::npos);
    EXPECT_NE(raw.find("\r\x1b[K", lastDraw), std::string::npos) << raw.substr(lastDraw);
}

TEST_F(ProgressTest, WritesNothingWhenStandardErrorIsNoTerminal) {
    auto client = StartClient(sending.Path(), {"127.0.0.1", "big.bin"});
    ASSERT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(), OneFileSent);
    EXPECT_EQ(client->Errors(), "");
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Errors(), "");
}

}  // namespace
