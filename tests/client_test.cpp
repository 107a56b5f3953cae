// The real ferry client against a scripted server that records every message and answers "OK".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

struct Script {
    // 1-based number of the client message that is answered by closing the connection instead.
    std::size_t closeAt = 0;
    // Runs when that message has arrived, before it is answered.
    std::size_t actAt = 0;
    std::function<void()> action;
    // The message whose answer comes twice, in one send.
    std::size_t surplusAt = 0;
};

// Plays the server for one connection: records each message, which the client sends whole and
// then waits on, and answers it, until the client ends the connection or the script closes it.
std::vector<std::string> Record(Listener& listener, const Script& script = {}) {
    std::vector<std::string> messages;
    std::optional<Peer> connection = listener.Accept();
    if (!connection) {
        return messages;
    }
    for (;;) {
        std::string message = connection->ReceiveSome();
        if (message.empty()) {
            break;
        }
        messages.push_back(message);
        if (messages.size() == script.actAt) {
            script.action();
        }
        if (messages.size() == script.closeAt) {
            break;
        }
        connection->Send(messages.size() == script.surplusAt ? "OKOK" : "OK");
    }
    return messages;
}

// These scripted servers follow only the lockstep protocol. With --legacy the client speaks it from
// its first byte; without, it says its hello first and then the same (the first test shows both).
std::unique_ptr<Process> StartLockstepClient(
    const std::string& workingDirectory, std::vector<std::string> arguments,
    const std::vector<std::string>& program = FerryCommand()) {
    arguments.insert(arguments.begin(), "--legacy");
    return StartClient(workingDirectory, arguments, program);
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(listener.IsListening()); }

    TempDir dir;
    Listener listener;
};

struct SendCase {
    std::string path;  // created under the working directory
    std::size_t size;
    std::string announced;
};

TEST_F(ClientTest, SendsExactlyTheProtocolsMessagesInOrder) {
    // POSIX reads dir\back\slashes.txt as one file name, Windows as a path into two folders: both
    // are made, so either way the client finds the file it is given.
    for (const char* folder : {"dir", "dir/sub", "dir/back"}) {
        ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
    }
    const SendCase cases[] = {
        {"example.bin", 2 * 1024 + 452, "example.bin"},
        {"empty", 0, "empty"},
        {"one-chunk", 1024, "one-chunk"},
        {"chunk-and-a-byte", 1025, "chunk-and-a-byte"},
        {"three-and-a-byte", 3 * 1024 + 1, "three-and-a-byte"},
        {"dir/sub/slashes.txt", 10, "slashes.txt"},
        {"dir\\back\\slashes.txt", 10, "slashes.txt"},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string content = PatternBytes(c.size, static_cast<std::uint32_t>(c.size));
        WriteFile(dir / c.path, content);
        std::string windowsPath = c.path;
        std::replace(windowsPath.begin(), windowsPath.end(), '\\', '/');
        WriteFile(dir / windowsPath, content);
        std::vector<std::string> expected = FileMessages(c.announced, content);
        expected.push_back("EndConnection");
        // Answered "OK", the hello is all that a client without --legacy sends in addition.
        for (bool legacy : {true, false}) {
            auto client = legacy ? StartLockstepClient(dir.Path(), {"127.0.0.1", c.path})
                                 : StartClient(dir.Path(), {"127.0.0.1", c.path});
            std::vector<std::string> messages = Record(listener);
            if (!legacy) {
                ASSERT_FALSE(messages.empty());
                EXPECT_EQ(messages.front(), "FerryHello/1");
                messages.erase(messages.begin());
            }
            EXPECT_EQ(messages, expected) << (legacy ? "--legacy" : "no options");
            EXPECT_EQ(client->WaitForExit(), 0);
            EXPECT_EQ(client->Output(), OneFileSent);
        }
    }
}

TEST_F(ClientTest, SendsSeveralFilesOnOneConnectionInTheOrderGiven) {
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    const std::pair<std::string, std::string> files[] = {
        {"first.bin", PatternBytes(2500, 1)},
        {"empty", ""},
        {"sub/third.bin", PatternBytes(1025, 3)},
    };
    std::vector<std::string> arguments{"127.0.0.1"};
    std::vector<std::string> expected;
    for (const auto& [path, content] : files) {
        WriteFile(dir / path, content);
        arguments.push_back(path);
        const std::vector<std::string> messages =
            FileMessages(std::string(path.substr(path.find_last_of('/') + 1)), content);
        expected.insert(expected.end(), messages.begin(), messages.end());
    }
    expected.push_back("EndConnection");
    auto client = StartLockstepClient(dir.Path(), arguments);
    EXPECT_EQ(Record(listener), expected);
    EXPECT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(),
              ConnectedToServer + FileSent + FileSent + FileSent + ClientConnectionEnded);
    EXPECT_EQ(client->Errors(), "");
    EXPECT_FALSE(listener.HasPendingConnection()) << "a second connection was made";
}

// A server stores a file only when the next command comes, and answers that command only once
// the file is stored: a file is sent once that answer has come, not before.
TEST_F(ClientTest, FailsWhenAConnectionBreaksAfterSomeOfTheFilesAndSaysSentOnlyForTheStored) {
    WriteFile(dir / "a", "first");
    WriteFile(dir / "b", "second");
    // Each file goes as four messages: "FileSend", name, size, one chunk; then "EndConnection".
    const std::pair<std::size_t, std::string> cases[] = {
        {5, ConnectedToServer},  // b's "FileSend": a was never stored
        {7, ConnectedToServer + FileSent},
        {9, ConnectedToServer + FileSent},  // "EndConnection": b was never stored
    };
    for (const auto& [closeAt, lines] : cases) {
        SCOPED_TRACE(closeAt);
        auto client = StartLockstepClient(dir.Path(), {"127.0.0.1", "a", "b"});
        Script script;
        script.closeAt = closeAt;
        EXPECT_EQ(Record(listener, script).size(), script.closeAt);
        EXPECT_EQ(client->WaitForExit(), ExitFault);
        EXPECT_EQ(client->Output(), lines + ServerClosedTheConnection);
    }
}

// The file before is stored only once a command confirms it: the end of the connection does, and
// the file is said to be sent before the one that is gone is refused.
TEST_F(ClientTest, AFileGoneBeforeItsTurnEndsTheRunOnceTheFileBeforeItIsConfirmed) {
    WriteFile(dir / "a", "first");
    WriteFile(dir / "b", "second");
    auto client = StartLockstepClient(dir.Path(), {"127.0.0.1", "a", "b"});
    Script script;
    script.actAt = 4;  // a's one chunk
    script.action = [&] { ASSERT_EQ(std::remove((dir / "b").c_str()), 0); };
    std::vector<std::string> expected = FileMessages("a", "first");
    expected.push_back("EndConnection");
    EXPECT_EQ(Record(listener, script), expected);
    EXPECT_EQ(client->WaitForExit(), 1);
    EXPECT_EQ(client->Output().rfind(ConnectedToServer + FileSent + "Cannot open file: ", 0), 0u)
        << client->Output();
    EXPECT_TRUE(Contains(client->Errors(), "cannot open b")) << client->Errors();
}

struct SurplusCase {
    std::string name;
    std::vector<std::string> options;
    std::size_t size;
    std::size_t surplusAt;  // the message answered twice
};

// An answer more than the client asked for means that the two ends count messages differently:
// taken for the answer of a later message, it would make a server that stored nothing look like
// one that stored all. It is found before the next text goes, however far the file had got.
TEST_F(ClientTest, AnAnswerThatWasNotAskedForIsOutOfStepEvenWhenTheServerThenCloses) {
    const SurplusCase cases[] = {
        {"the command's", {}, 2500, 1},
        {"the name's", {}, 2500, 2},
        {"the size's, of an empty file", {}, 0, 3},
        {"the last chunk's", {}, 2500, 6},
        // A windowed client reads no more answers than it is owed.
        {"the only chunk's, in a window", {"--window=4"}, 1000, 4},
    };
    for (const SurplusCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "f.bin", PatternBytes(c.size));
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"127.0.0.1", "f.bin"});
        auto client = StartLockstepClient(dir.Path(), arguments);
        Script script;
        script.surplusAt = c.surplusAt;
        // "EndConnection" goes unanswered: the surplus answer must not stand in for it.
        script.closeAt = 3 + (c.size + 1023) / 1024 + 1;
        const std::vector<std::string> messages = Record(listener, script);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "EndConnection"), 0);
        EXPECT_EQ(client->WaitForExit(), ExitFault);
        EXPECT_EQ(client->Output(), ConnectedToServer + "Server answered out of step.\n");
    }
}

// The last file is stored once "EndConnection" is answered, and only if nothing follows that
// answer: a surplus one means the answers were counted out of step, so the file is not sent.
TEST_F(ClientTest, SaysTheLastFileIsSentOnlyOnceNothingFollowsTheAnswerToTheEnd) {
    WriteFile(dir / "f.bin", PatternBytes(2500));
    auto client = StartLockstepClient(dir.Path(), {"127.0.0.1", "f.bin"});
    Script script;
    script.surplusAt = 3 + 3 + 1;  // the texts, the three chunks, then "EndConnection"
    const std::vector<std::string> messages = Record(listener, script);
    ASSERT_EQ(messages.size(), script.surplusAt);
    EXPECT_EQ(messages.back(), "EndConnection");
    EXPECT_EQ(client->WaitForExit(), ExitFault);
    EXPECT_EQ(client->Output(), ConnectedToServer + "Server answered out of step.\n");
}

struct RefusedAmongCase {
    std::vector<std::string> files;
    std::string line;      // how the console line starts
    std::string culprits;  // what the reason on standard error names
};

// Every file is checked before connecting: a file that cannot be sent, or two that would arrive
// under one name, stop the whole run before anything is sent.
TEST_F(ClientTest, RefusesAllTheFilesWhenOneCannotBeSentAndNeverConnects) {
    for (const char* folder : {"folder", "one", "two"}) {
        ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
    }
    for (const char* file : {"good", "also-good", "one/same.txt", "two/same.txt", "same.txt", "C:x",
                             "x", "Report.txt", "one/report.TXT", "Ärger", "ärger"}) {
        WriteFile(dir / file, "content");
    }
    WriteFile(dir / std::string(32, 'n'), "name one byte too long");
    const RefusedAmongCase cases[] = {
        {{"good", "missing.txt", "also-good"}, "Cannot open file: ", "missing.txt"},
        // Windows does not open a folder as a file at all, so its line is that of a file that
        // cannot be opened.
        {{"good", "also-good", "folder"}, "", "folder"},
        {{"good", std::string(32, 'n')}, "File name is longer than 31 bytes.\n", "nnnn"},
        {{"one/same.txt", "good", "two/same.txt"},
         "Two files have the same name.\n",
         "one/same.txt and two/same.txt"},
        {{"same.txt", "one/same.txt"}, "Two files have the same name.\n", "same.txt"},
        {{"good", "good"}, "Two files have the same name.\n", "good"},
        // The server drops a drive prefix; a Windows server ignores case.
        {{"C:x", "good", "x"},
         "Two files have the same name.\n",
         "C:x and x would both arrive as x"},
        {{"Report.txt", "one/report.TXT"},
         "Two files have the same name.\n",
         "Report.txt and one/report.TXT would arrive as Report.txt and report.TXT"},
        {{"Ärger", "ärger"}, "Two files have the same name.\n", "Ärger and ärger"},
    };
    for (const RefusedAmongCase& c : cases) {
        SCOPED_TRACE(c.files[0] + " ... " + c.files.back());
        if (c.files[0] == "C:x" && IsWindowsProgram(FerryCommand())) {
            // Windows reads C:x as x in the working directory of drive C, not as this file.
            continue;
        }
        std::vector<std::string> arguments{"127.0.0.1"};
        arguments.insert(arguments.end(), c.files.begin(), c.files.end());
        auto client = StartLockstepClient(dir.Path(), arguments);
        EXPECT_EQ(client->WaitForExit(), 1);
        EXPECT_EQ(client->Output().rfind(c.line, 0), 0u) << client->Output();
        EXPECT_EQ(Occurrences(client->Output(), "\n"), 1u) << client->Output();
        EXPECT_TRUE(Contains(client->Errors(), c.culprits)) << client->Errors();
        EXPECT_FALSE(listener.HasPendingConnection());
    }
}

// A server that follows the protocol reads the size with atoi, so 2 GiB or more goes only when
// asked for, and then its size text is whole, not cut to 32 bits.
TEST_F(ClientTest, SendsAFileOf2GiBOrMoreOnlyWithLargeFiles) {
    const std::pair<std::int64_t, std::string> sizes[] = {
        {2147483648LL, "2147483648"}, {4294967297LL, "4294967297"},  // 1 in 32 bits
    };
    for (const auto& [size, text] : sizes) {
        SCOPED_TRACE(text);
        WriteFile(dir / "huge", "");
        ASSERT_EQ(::truncate((dir / "huge").c_str(), size), 0);  // sparse: takes no disk

        auto refused = StartLockstepClient(dir.Path(), {"127.0.0.1", "huge"});
        EXPECT_EQ(refused->WaitForExit(), 1);
        EXPECT_EQ(refused->Output(), "File is too large: 2147483647 bytes at most.\n");
        EXPECT_TRUE(Contains(refused->Errors(), "--large-files")) << refused->Errors();
        EXPECT_FALSE(listener.HasPendingConnection());

        auto client = StartLockstepClient(dir.Path(), {"--large-files", "127.0.0.1", "huge"});
        Script script;
        script.closeAt = 3;
        EXPECT_EQ(Record(listener, script), (std::vector<std::string>{"FileSend", "huge", text}));
        EXPECT_EQ(client->WaitForExit(), ExitFault);
        EXPECT_EQ(client->Output(), ConnectedToServer + ServerClosedTheConnection);
    }
}

// Long enough to see a message that a client sends too early: it would follow at once.
constexpr Duration Quiet{50};

// Plays a server that follows the exchange to the letter: a text is what one receive gives, a
// chunk is received whole, all its bytes and none after them, and each message gets an "OK" of
// its own. It holds back the answers of each file's first window chunks until they have all come,
// so a client must send exactly that many ahead; there, after each text and after a file's last
// chunk, anything more before the answer is a fault. Returns the messages as they came.
std::vector<std::string> PlayLiteralServer(Listener& listener, std::size_t window,
                                           std::vector<std::string>& faults) {
    std::vector<std::string> messages;
    std::optional<Peer> connection = listener.Accept();
    if (!connection) {
        return messages;
    }
    Peer& client = *connection;
    auto awaitAnswer = [&](const std::string& what) {
        if (!client.ExpectSilence(Quiet)) {
            faults.push_back("more came before the answer to " + what);
        }
    };
    // Takes a text, makes sure the client then waits, and answers it.
    auto text = [&]() {
        std::string received = client.ReceiveSome();
        if (!received.empty()) {
            messages.push_back(received);
            awaitAnswer("\"" + received + "\"");
            client.Send("OK");
        }
        return received;
    };
    for (std::string command = text(); !command.empty() && command != "EndConnection";
         command = text()) {
        std::string sizeText;
        if (command != "FileSend" || text().empty() || (sizeText = text()).empty()) {
            continue;
        }
        const std::size_t size = std::stoul(sizeText);
        const std::size_t chunks = (size + 1023) / 1024;
        const std::size_t held = std::min(window, chunks);
        for (std::size_t chunk = 1; chunk <= chunks; ++chunk) {
            const std::size_t length = std::min<std::size_t>(1024, size - (chunk - 1) * 1024);
            messages.push_back(client.ReceiveExactly(length));
            if (messages.back().size() != length) {
                return messages;
            }
            if (chunk == held || chunk == chunks) {
                awaitAnswer("chunk " + std::to_string(chunk));
            }
            for (std::size_t answer = 0; chunk >= held && answer < (chunk == held ? held : 1);
                 ++answer) {
                client.Send("OK");
            }
        }
    }
    return messages;
}

struct WindowCase {
    std::vector<std::string> option;
    std::size_t window;
    std::vector<std::size_t> sizes;  // a file of each size, all sent by one client
};

std::vector<WindowCase> WindowCases() {
    std::vector<WindowCase> cases;
    for (std::size_t window : {std::size_t{2}, std::size_t{64}, LargestWindow}) {
        // Most of these files are smaller than the window.
        for (std::size_t size : {0, 1, 1024, 1025, 3 * 1048576 + 5}) {
            cases.push_back({{"--window=" + std::to_string(window)}, window, {size}});
        }
    }
    cases.push_back({{"-w", "16"}, 16, {1025, 0, 40 * 1024, 70000}});
    return cases;
}

TEST_F(ClientTest, AWindowedClientSendsTheSameMessagesAndWaitsWhereTheProtocolSays) {
    for (const WindowCase& c : WindowCases()) {
        SCOPED_TRACE("window " + std::to_string(c.window) + ", " + std::to_string(c.sizes.size()) +
                     " files, the first of " + std::to_string(c.sizes[0]) + " bytes");
        std::vector<std::string> arguments = c.option;
        arguments.push_back("127.0.0.1");
        std::vector<std::string> expected;
        std::string lines = ConnectedToServer;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string name = "file-" + std::to_string(i);
            const std::string content =
                PatternBytes(c.sizes[i], static_cast<std::uint32_t>(c.sizes[i] + i));
            WriteFile(dir / name, content);
            arguments.push_back(name);
            const std::vector<std::string> messages = FileMessages(name, content);
            expected.insert(expected.end(), messages.begin(), messages.end());
            lines += FileSent;
        }
        expected.push_back("EndConnection");
        auto client = StartLockstepClient(dir.Path(), arguments);

        std::vector<std::string> faults;
        const std::vector<std::string> messages = PlayLiteralServer(listener, c.window, faults);
        EXPECT_TRUE(messages == expected)
            << messages.size() << " messages, not " << expected.size();
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_EQ(client->WaitForExit(), 0);
        EXPECT_EQ(client->Output(), lines + ClientConnectionEnded);
    }
}

// The answers of a full window, each in a segment of its own, must fit in the client's receive
// buffer while it is blocked in sending, or both ends wait on each other; even where the system's
// socket buffers are the smallest. The file is half as long again as the window, which fills.
TEST(ClientWindow, TheLargestWindowRunsToItsEndWithTheSmallestSocketBuffers) {
    ASSERT_EQ(LimitSocketBuffers(4096), "");
    TempDir dir;
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    const std::string content = PatternBytes(LargestWindow * 1024 * 3 / 2 + 5);
    WriteFile(dir / "big.bin", content);
    auto client = StartLockstepClient(dir.Path(),
                                      {"-w", std::to_string(LargestWindow), "127.0.0.1", "big.bin"},
                                      WithShortIdleLimit(FerryCommand()));
    std::vector<std::string> faults;
    std::vector<std::string> expected = FileMessages("big.bin", content);
    expected.push_back("EndConnection");
    EXPECT_TRUE(PlayLiteralServer(listener, LargestWindow, faults) == expected);
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(), OneFileSent);
}

TEST_F(ClientTest, RefusesAWindowOutsideItsRangeAndAWindowForTheServer) {
    WriteFile(dir / "f", "data");
    const std::vector<std::string> commands[] = {
        {"--window=0", "127.0.0.1", "f"}, {"--window=8193", "127.0.0.1", "f"},
        {"-w", "x", "127.0.0.1", "f"},    {"--window=", "127.0.0.1", "f"},
        {"-w", "-1", "127.0.0.1", "f"},   {"-w", "4"},
    };
    for (const std::vector<std::string>& arguments : commands) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        auto client = StartLockstepClient(dir.Path(), arguments);
        EXPECT_EQ(client->WaitForExit(), 2);
        EXPECT_TRUE(Contains(client->Errors(), "window")) << client->Errors();
        EXPECT_TRUE(client->Errors().ends_with("\nTry 'ferry --help'.\n")) << client->Errors();
        EXPECT_FALSE(listener.HasPendingConnection());
    }
}

TEST_F(ClientTest, RefusesFilesItCannotSendWithoutConnecting) {
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    WriteFile(dir / std::string(32, 'n'), "name one byte too long");
    WriteFile(dir / "ends-in\\", "empty base name");
    WriteFile(dir / "huge", "");
    ASSERT_EQ(::truncate((dir / "huge").c_str(), 2147483648LL), 0);  // sparse: takes no disk
    std::vector<std::string> paths = {
        "missing.txt",
        "missing-ø-日本.txt",
        "folder",
        std::string(32, 'n'),
        "ends-in\\",
        "huge",
        // Its size says 0, yet it reads as text: sent, it would arrive empty.
        "/proc/version",
    };
    if (!IsWindowsProgram(FerryCommand())) {
        // Opened the plain way, a FIFO blocks until a writer comes.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
        paths.push_back("fifo");
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        auto client = StartLockstepClient(dir.Path(), {"127.0.0.1", path});
        EXPECT_EQ(client->WaitForExit(), 1);
        EXPECT_FALSE(client->Output().empty()) << "the client must say what is wrong";
        EXPECT_TRUE(Contains(client->Errors(), path)) << client->Errors();
        EXPECT_FALSE(Contains(client->Output(), ConnectedToServer));
        EXPECT_FALSE(listener.HasPendingConnection());
    }
    EXPECT_FALSE(std::ifstream(dir / "missing.txt")) << "a missing file was created";
}

TEST_F(ClientTest, WithoutAPathSaysSoAndConnectsToNothing) {
    auto client = StartLockstepClient(dir.Path(), {"127.0.0.1"});
    EXPECT_EQ(client->WaitForExit(), 2);
    EXPECT_EQ(client->Errors(), "ferry: no FILE to send to 127.0.0.1\nTry 'ferry --help'.\n");
    EXPECT_FALSE(listener.HasPendingConnection());
}

TEST(ClientConnect, ReportsAServerItCannotReach) {
    TempDir dir;
    WriteFile(dir / "f", "data");
    // Nothing listens in this test's network; localhost is looked up and then refuses too.
    for (const std::string address : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(address);
        auto client = StartClient(dir.Path(), {address, "f"});
        EXPECT_EQ(client->WaitForExit(), ExitCannotConnect);
        EXPECT_EQ(client->Output(), FailedToConnect);
        EXPECT_TRUE(Contains(client->Errors(), "connect to 127.0.0.1 port 27015: "))
            << client->Errors();
    }
}

struct DroppedCase {
    std::string address;
    int idleLimit;
    int timeout;  // the seconds the client says it waited
};

// A host that drops the handshake is given up on after 10 s, or the idle limit when that is
// shorter, and the client says that the connect timed out, not how the system left it.
TEST(ClientConnect, GivesUpOnAHandshakeThatIsNeverAnsweredAndSaysItTimedOut) {
    TempDir dir;
    WriteFile(dir / "f", "data");
    const DroppedCase cases[] = {{"127.0.0.1", 2, 2}, {"::1", 600, 10}};
    for (const DroppedCase& c : cases) {
        SCOPED_TRACE(c.address);
        DroppingListener dropping(c.address);
        ASSERT_TRUE(dropping.IsReady());
        auto client = StartClient(dir.Path(),
                                  {"--idle-limit=" + std::to_string(c.idleLimit), c.address, "f"});
        EXPECT_EQ(client->WaitForExit(), ExitCannotConnect);
        EXPECT_EQ(client->Output(), FailedToConnect);
        EXPECT_EQ(client->Errors(), "ferry: connect to " + c.address +
                                        " port 27015: timed out after " +
                                        std::to_string(c.timeout) + " s\n");
    }
}

TEST_F(ClientTest, AConnectionThatBreaksIsNeverReportedAsASentFile) {
    WriteFile(dir / "f.bin", PatternBytes(2500));
    // The message answered by closing: 1 "FileSend", 2 name, 3 size, 4-6 chunks, 7
    // "EndConnection", before whose answer the server has not stored the file.
    for (std::size_t closeAt : {1, 2, 3, 4, 6, 7}) {
        SCOPED_TRACE(closeAt);
        auto client = StartLockstepClient(dir.Path(), {"127.0.0.1", "f.bin"});
        Script script;
        script.closeAt = closeAt;
        EXPECT_EQ(Record(listener, script).size(), closeAt);
        EXPECT_EQ(client->WaitForExit(), ExitFault);
        EXPECT_EQ(client->Output(), ConnectedToServer + ServerClosedTheConnection);
    }
}

struct ShrinkCase {
    std::size_t size;
    std::size_t cutAt;  // the client message on whose arrival the file is cut; 3 is the size
    std::size_t cutTo;
};

TEST_F(ClientTest, AFileThatShrinksWhileSentFailsInsteadOfSendingStaleBytes) {
    const ShrinkCase cases[] = {
        {4000, 3, 1500},                  // before any data is read
        {3 * 65536 + 5, 3 + 10, 100000},  // while the first 64 KiB are sent: a later read is short
    };
    for (const ShrinkCase& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = PatternBytes(c.size);
        WriteFile(dir / "shrinks", content);
        auto client = StartLockstepClient(dir.Path(), {"127.0.0.1", "shrinks"});
        Script script;
        script.actAt = c.cutAt;
        script.action = [&] {
            ASSERT_EQ(::truncate((dir / "shrinks").c_str(), static_cast<off_t>(c.cutTo)), 0);
        };
        std::vector<std::string> messages = Record(listener, script);
        EXPECT_EQ(client->WaitForExit(), 1);
        EXPECT_TRUE(Contains(client->Output(), FailedToReadFile));
        EXPECT_FALSE(Contains(client->Output(), FileSent));
        ASSERT_GE(messages.size(), 3u);
        std::string sent;
        for (std::size_t i = 3; i < messages.size(); ++i) {
            sent += messages[i];
        }
        EXPECT_LE(sent.size(), c.cutTo) << "bytes past the end of the shrunk file were sent";
        EXPECT_EQ(sent, content.substr(0, sent.size()));
    }
}

struct SilenceCase {
    std::string name;
    std::string window;                 // empty: no --window
    std::vector<std::string> answered;  // client messages the server takes and answers in full
    std::size_t unanswered;             // then chunks it takes and does not answer
    std::string partialAnswer;          // then sent, before falling silent
};

TEST(ClientIdleLimit, GivesUpOnAServerThatFallsSilentAfterItsFirstAnswer) {
    const std::string content = PatternBytes(10 * 1024);
    const SilenceCase cases[] = {
        {"after the command", "", {"FileSend"}, 0, ""},
        {"after the name", "", {"FileSend", "f"}, 0, ""},
        {"in the middle of an answer", "", {"FileSend", "f"}, 0, "O"},
        // The client sends two chunks more, then waits for answers that never come.
        {"in the middle of a window", "4", {"FileSend", "f", "10240"}, 4, "OKOK"},
        {"in the middle of an answer in a window", "4", {"FileSend", "f", "10240"}, 4, "OKO"},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "f", content);
        Listener listener;
        std::vector<std::string> arguments{"127.0.0.1", "f"};
        if (!c.window.empty()) {
            arguments.insert(arguments.begin(), "--window=" + c.window);
        }
        auto client =
            StartLockstepClient(dir.Path(), arguments, WithShortIdleLimit(FerryCommand()));
        std::optional<Peer> server = listener.Accept();
        ASSERT_TRUE(server);
        for (const std::string& message : c.answered) {
            ASSERT_TRUE(server->Expect(message));
            ASSERT_TRUE(server->Send("OK"));
        }
        ASSERT_TRUE(server->Expect(content.substr(0, c.unanswered * 1024)));
        ASSERT_TRUE(server->Send(c.partialAnswer));
        EXPECT_EQ(client->WaitForExit(Duration{(ShortIdleLimitSeconds() + 5) * 1000}), ExitFault);
        EXPECT_EQ(client->Output(), ConnectedToServer + ServerTimedOut);
    }
}

// A server answers a queued client's first command only once the clients before it are done,
// which may take far longer than the idle limit.
TEST(ClientQueued, WaitsForItsTurnPastTheIdleLimitAndSaysSoOnce) {
    TempDir dir;
    WriteFile(dir / "f", "data");
    Listener listener;
    auto client =
        StartLockstepClient(dir.Path(), {"127.0.0.1", "f"}, WithShortIdleLimit(FerryCommand()));
    std::optional<Peer> server = listener.Accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->Expect("FileSend"));
    ASSERT_TRUE(WaitUntil([&] { return client->Errors().find("waiting") != std::string::npos; }))
        << "the client did not say that it waits";
    EXPECT_TRUE(server->ExpectSilence(Duration{(ShortIdleLimitSeconds() + 1) * 1000}))
        << "the client gave up while it waited for its turn";
    const std::vector<std::string> steps{"OK", "f", "OK", "4", "OK", "data", "OK", "EndConnection"};
    for (const std::string& message : steps) {
        if (message == "OK") {
            ASSERT_TRUE(server->Send(message));
        } else {
            ASSERT_TRUE(server->Expect(message));
        }
    }
    ASSERT_TRUE(server->Send("OK"));
    server->Close();
    EXPECT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(), OneFileSent);
    const std::string errors = client->Errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST(ClientQueued, AConnectionThatClosesOrResetsWhileQueuedFailsAtOnce) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        TempDir dir;
        WriteFile(dir / "f", "data");
        Listener listener;
        auto client = StartLockstepClient(dir.Path(), {"127.0.0.1", "f"});
        std::optional<Peer> server = listener.Accept();
        ASSERT_TRUE(server);
        ASSERT_TRUE(server->Expect("FileSend"));
        if (reset) {
            server->Reset();
        } else {
            server->Close();
        }
        EXPECT_EQ(client->WaitForExit(), ExitFault);
        EXPECT_EQ(Contains(client->Output(), FileSent), false);
    }
}

}  // namespace
