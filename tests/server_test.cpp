// The real ferry server, driven by a scripted client one message at a time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;
using namespace std::string_literals;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = StartServer(dir.Path());
        ASSERT_TRUE(server) << "the server did not start";
    }

    Peer Client() {
        std::optional<Peer> client = Peer::Connect();
        EXPECT_TRUE(client) << "cannot connect";
        return std::move(*client);
    }

    // A whole session that stores one file, used to show that the server still serves.
    void ExpectServed(const std::string& name, const std::string& content) {
        Peer client = Client();
        ASSERT_TRUE(Converse(client, FileMessages(name, content)));
        ASSERT_TRUE(client.Exchange("EndConnection"));
        EXPECT_TRUE(client.ExpectClosed());
        EXPECT_EQ(ReadFile(dir / name), content);
    }

    // After a transfer that broke off: nothing was reported as received, the old file under that
    // name is whole and alone in the directory, and the next client is served.
    void ExpectOldFileAloneAndServerServing(const std::string& name, const std::string& old,
                                            const std::string& next) {
        EXPECT_FALSE(Contains(server->Output(), FileReceived));
        EXPECT_EQ(ReadFile(dir / name), old);
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{name});
        ExpectServed(next, "served after the break");
    }

    TempDir dir;
    std::unique_ptr<Process> server;
};

TEST_F(ServerTest, AnswersTheExampleExchangeAndClosesAfterIt) {
    const std::string content = PatternBytes(2 * 1024 + 452);
    Peer client = Client();
    std::vector<std::string> messages = FileMessages("example.bin", content);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[2], "2500");
    messages.push_back("EndConnection");
    ASSERT_TRUE(Converse(client, messages));
    EXPECT_TRUE(client.ExpectClosed());
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived);
    EXPECT_EQ(ReadFile(dir / "example.bin"), content);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"example.bin"});
}

TEST_F(ServerTest, StoresFilesOfEverySizeByteForByte) {
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 3 * 1024 * 1024 + 7};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        ExpectServed("size-" + std::to_string(size),
                     PatternBytes(size, static_cast<std::uint32_t>(size)));
    }
}

// Long enough to see an answer that comes when none may: it would follow at once.
constexpr Duration Quiet{50};

struct WindowPiece {
    std::size_t bytes;    // the next bytes of the file, sent without waiting
    std::size_t answers;  // then expected, and nothing more
};

struct WindowedCase {
    std::string name;
    std::size_t size;
    std::vector<WindowPiece> pieces;
    // "EndConnection" goes in the same send as the last chunk: the server must not take any of
    // it for the file.
    bool commandBehind = false;
};

// A client may send chunks before the earlier ones are answered. The server answers each chunk as
// soon as it is whole, in order, and no chunk before that.
TEST_F(ServerTest, AnswersEveryChunkOfAWindowAsSoonAsItIsWhole) {
    const WindowedCase cases[] = {
        {"a window in one send", 5 * 1024 + 7, {{5 * 1024 + 7, 6}}},
        {"a chunk and a half, then the rest", 3000, {{1536, 1}, {1464, 2}}},
        {"a chunk's last byte alone", 2048, {{1023, 0}, {1, 1}, {1024, 1}}},
        {"more than a block of the file in one send", 200 * 1024 + 1, {{200 * 1024 + 1, 201}}},
        {"up to the end of a block, then one byte", 64 * 1024 + 1, {{64 * 1024, 64}, {1, 1}}},
        // Two chunks and the command are answered; then the server closes.
        {"the next command behind the last chunk", 1500, {{1500, 3}}, true},
    };
    for (const WindowedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = PatternBytes(c.size, static_cast<std::uint32_t>(c.size));
        Peer client = Client();
        ASSERT_TRUE(Converse(client, {"FileSend", "windowed", std::to_string(c.size)}));
        std::size_t offset = 0;
        for (const WindowPiece& piece : c.pieces) {
            std::string bytes = content.substr(offset, piece.bytes);
            offset += piece.bytes;
            const bool commandNow = c.commandBehind && offset == c.size;
            if (commandNow) {
                bytes += "EndConnection";
            }
            ASSERT_TRUE(client.Send(bytes));
            std::string answers;
            for (std::size_t i = 0; i < piece.answers; ++i) {
                answers += "OK";
            }
            EXPECT_TRUE(client.Expect(answers)) << "after byte " << offset;
            EXPECT_TRUE(commandNow || client.ExpectSilence(Quiet))
                << "an answer came early, after byte " << offset;
        }
        if (!c.commandBehind) {
            ASSERT_TRUE(client.Exchange("EndConnection"));
        }
        EXPECT_TRUE(client.ExpectClosed());
        EXPECT_TRUE(ReadFile(dir / "windowed") == content);
        std::remove((dir / "windowed").c_str());
    }
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived + OneFileReceived +
                                    OneFileReceived + OneFileReceived + OneFileReceived +
                                    OneFileReceived);
}

TEST_F(ServerTest, StoresTwoFilesSentOnOneConnection) {
    Peer client = Client();
    ASSERT_TRUE(Converse(client, FileMessages("first", PatternBytes(1500, 1))));
    ASSERT_TRUE(Converse(client, FileMessages("second", PatternBytes(700, 2))));
    ASSERT_TRUE(client.Exchange("EndConnection"));
    EXPECT_TRUE(client.ExpectClosed());
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + ClientConnected + FileReceived + FileReceived +
                                    ServerConnectionEnded);
    EXPECT_EQ(ReadFile(dir / "first"), PatternBytes(1500, 1));
    EXPECT_EQ(ReadFile(dir / "second"), PatternBytes(700, 2));
}

TEST_F(ServerTest, EndsAConnectionThatSendsNoFile) {
    Peer client = Client();
    ASSERT_TRUE(client.Exchange("EndConnection"));
    EXPECT_TRUE(client.ExpectClosed());
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + ClientConnected + ServerConnectionEnded);
    EXPECT_TRUE(ListDirectory(dir.Path()).empty());
}

TEST_F(ServerTest, AcknowledgesAndIgnoresWhatIsNoCommand) {
    const std::string notCommands[] = {
        "filesend",    "FILESEND",  "FileSend ",          " FileSend",
        "FileSend\0"s, "FileSendX", "EndConnection\n",    "endconnection",
        "hello",       "\0"s,       std::string(32, 'x'),
    };
    Peer client = Client();
    for (const std::string& text : notCommands) {
        EXPECT_TRUE(client.Exchange(text)) << "\"" << text << "\"";
    }
    // Still in step: a real exchange on the same connection works.
    ASSERT_TRUE(Converse(client, FileMessages("after", "data")));
    ASSERT_TRUE(client.Exchange("EndConnection"));
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived);
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"after"});
}

// Only while more follows soon is the start of a command word taken for part of one; alone it is
// a text like any other.
TEST_F(ServerTest, AnswersTheBareStartOfACommandWordAndIgnoresIt) {
    Peer client = Client();
    for (const std::string text : {"End", "File"}) {
        EXPECT_TRUE(client.Exchange(text)) << "\"" << text << "\"";
    }
    ASSERT_TRUE(Converse(client, FileMessages("after", "data")));
    ASSERT_TRUE(client.Exchange("EndConnection"));
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Output(), ServerStarted + OneFileReceived);
}

struct NameCase {
    std::string announced;
    std::string stored;  // empty: no file may be made and the connection ends
    // Names that are plain on POSIX but that Windows would read as a device, a stream or another
    // name: a Windows server refuses them.
    bool refusedOnWindows = false;
};

TEST_F(ServerTest, StoresHostileNamesOnlyUnderTheirFinalComponentAndRefusesUnusableOnes) {
    const bool windows = IsWindowsProgram(FerryCommand());
    const NameCase cases[] = {
        {"..\\..\\evil.txt", "evil.txt"},
        {"../../up.txt", "up.txt"},
        {"/tmp/absolute.txt", "absolute.txt"},
        {"C:\\Windows\\drive.txt", "drive.txt"},
        {"D:bare.txt", "bare.txt"},
        {std::string(31, 'L'), std::string(31, 'L')},
        {"..", ""},
        {".", ""},
        {"trailing/", ""},
        {"C:", ""},
        {std::string(32, 'L'), ""},
        {"CON", "CON", true},
        {"con.txt", "con.txt", true},
        {"Nul.tar.gz", "Nul.tar.gz", true},
        {"aux .log", "aux .log", true},
        {"PRN", "PRN", true},
        {"COM1", "COM1", true},
        {"lpt9.doc", "lpt9.doc", true},
        {"file.txt:stream", "file.txt:stream", true},
        {"ends-in-dot.", "ends-in-dot.", true},
        {"ends-in-space ", "ends-in-space ", true},
        {"what?", "what?", true},
        {"star*", "star*", true},
        {"<angle>", "<angle>", true},
        {"pipe|", "pipe|", true},
        {"quote\"", "quote\"", true},
        {"tab\tname", "tab\tname", true},
        {"COM10", "COM10"},
        {"LPT", "LPT"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"nul-not.txt", "nul-not.txt"},
        {".hidden", ".hidden"},
        {"a.b.c", "a.b.c"},
        // The server's own working files: taken, they would be swept away as leftovers or
        // replace another server's file on its way in.
        {".ferry-99999-1.part", ""},
        {".FERRY-7-1.Part", ""},
        {".ferry-1-0.probe", ""},
        {".ferry-notes.txt", ".ferry-notes.txt"},
    };
    std::size_t refused = 0;
    for (const NameCase& c : cases) {
        SCOPED_TRACE("announced: " + c.announced);
        Peer client = Client();
        ASSERT_TRUE(client.Exchange("FileSend")) << server->Output() << server->Errors();
        if (c.stored.empty() || (windows && c.refusedOnWindows)) {
            client.Send(c.announced);
            EXPECT_TRUE(client.ExpectClosed()) << "an unusable name must end the connection";
            // The server reports before it closes, so the line for this name is there by now.
            EXPECT_EQ(Occurrences(server->Output(), UnusableFileName), ++refused);
        } else {
            ASSERT_TRUE(Converse(client, {c.announced, "5", "12345"}));
            ASSERT_TRUE(client.Exchange("EndConnection"));
            EXPECT_TRUE(client.ExpectClosed());
            EXPECT_EQ(ReadFile(dir / c.stored), "12345");
            std::remove((dir / c.stored).c_str());
        }
        EXPECT_TRUE(ListDirectory(dir.Path()).empty());
    }
    ExpectServed("still-served", "yes");
}

struct ScriptCase {
    std::string announced;
    std::string storedByPosix;
    std::string storedByWindows;
};

// Names travel as UTF-8. One that is not UTF-8 comes from a peer that sent its ANSI code page: a
// Windows server reads it in its own (1252 under the tests' Wine), a POSIX server keeps the bytes.
TEST_F(ServerTest, StoresNamesInAnyScriptAndReadsOthersInTheAnsiCodePage) {
    const bool windows = IsWindowsProgram(FerryCommand());
    const ScriptCase cases[] = {
        // Every byte of it is a character of code page 1252 too: only UTF-8, read first, keeps it.
        {"résumé-日本.txt", "résumé-日本.txt", "résumé-日本.txt"},
        {"𝄞-clef.txt", "𝄞-clef.txt", "𝄞-clef.txt"},
        {"r\xe9sum\xe9.txt", "r\xe9sum\xe9.txt", "résumé.txt"},
        // 0x80 is the euro sign in 1252, where Latin-1 has a control character.
        {"\x80-na\xefve.txt", "\x80-na\xefve.txt", "€-naïve.txt"},
        // An overlong slash is no UTF-8 at all, so it cannot lead out of the directory.
        {"..\xc0\xaf..\xc0\xafup.txt", "..\xc0\xaf..\xc0\xafup.txt", "..À¯..À¯up.txt"},
    };
    for (const ScriptCase& c : cases) {
        const std::string& stored = windows ? c.storedByWindows : c.storedByPosix;
        SCOPED_TRACE("stored: " + stored);
        Peer client = Client();
        ASSERT_TRUE(Converse(client, {"FileSend", c.announced, "5", "12345"}));
        ASSERT_TRUE(client.Exchange("EndConnection"));
        EXPECT_TRUE(client.ExpectClosed());
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{stored});
        EXPECT_EQ(ReadFile(dir / stored), "12345");
        // Whatever name it took, so that a wrong one does not spill into the next case.
        for (const std::string& name : ListDirectory(dir.Path())) {
            std::remove((dir / name).c_str());
        }
    }
}

struct SizeCase {
    std::string text;
    int stored;  // bytes stored; -1: the size is refused and the connection ends
};

// Text after the number, or none at all, is the start of another message: out of step.
TEST_F(ServerTest, ReadsSizeTextsLikeAtoiAndRefusesAnythingButANumberThatFits) {
    const SizeCase cases[] = {
        {"0", 0},
        {"-1", 0},
        {"-2147483648", 0},
        {" +3", 3},
        {"0012", 12},
        {"abc", -1},
        {"4 bytes", -1},
        {"024-fina", -1},
        {"9223372036854775808", -1},
        {"-9223372036854775809", -1},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE("size text: " + c.text);
        Peer client = Client();
        ASSERT_TRUE(Converse(client, {"FileSend", "sized"}));
        if (c.stored < 0) {
            client.Send(c.text);
            EXPECT_TRUE(client.ExpectClosed());
            EXPECT_TRUE(server->WaitForOutput(UnusableFileSize));
            EXPECT_TRUE(ListDirectory(dir.Path()).empty());
            continue;
        }
        ASSERT_TRUE(client.Exchange(c.text));
        const std::string content = PatternBytes(static_cast<std::size_t>(c.stored));
        if (!content.empty()) {
            ASSERT_TRUE(client.Exchange(content));
        }
        // No chunk is awaited past the size: the next message is a command again.
        ASSERT_TRUE(client.Exchange("EndConnection"));
        EXPECT_TRUE(client.ExpectClosed());
        EXPECT_EQ(ReadFile(dir / "sized"), content);
        std::remove((dir / "sized").c_str());
    }
}

TEST_F(ServerTest, AClientThatVanishesMidChunkLeavesTheOldFileWholeAndNothingElse) {
    const std::string old = "the old content";
    WriteFile(dir / "keep.txt", old);
    {
        Peer client = Client();
        ASSERT_TRUE(Converse(client, {"FileSend", "keep.txt", "5000", PatternBytes(1024)}));
        ASSERT_TRUE(client.Send(PatternBytes(300)));
    }
    EXPECT_TRUE(server->WaitForOutput(ClientDisconnected));
    ExpectOldFileAloneAndServerServing("keep.txt", old, "next.txt");
}

// A ferry client with --large-files announces sizes past 32 bits; the server takes them and stores
// what arrives. A client that breaks off part-way leaves the old file and no temporary one.
TEST_F(ServerTest, TakesASizeOf2GiBOrMoreAndABreakLeavesTheOldFile) {
    const std::string old = "the old content";
    WriteFile(dir / "large.bin", old);
    // More than one block of chunks, so that some of them reach the temporary file.
    std::vector<std::string> chunks;
    for (int i = 0; i < 65; ++i) {
        chunks.push_back(PatternBytes(1024, static_cast<std::uint32_t>(i)));
    }
    // Taken only when the disk has room for them, which the server checks first.
    const std::uint64_t sizes[] = {2147483648ULL, 4294967297ULL};
    if (FreeBytes(dir.Path()) <= sizes[1]) {
        GTEST_SKIP() << "this file system has no room for a file of " << sizes[1] << " bytes";
    }
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        {
            Peer client = Client();
            ASSERT_TRUE(Converse(client, {"FileSend", "large.bin", std::to_string(sizes[i])}));
            EXPECT_TRUE(Converse(client, chunks)) << "a chunk within the size was not taken";
        }
        EXPECT_TRUE(WaitUntil([&] {
            return Occurrences(server->Output(), ClientDisconnected) == i + 1;
        })) << server->Output();
        EXPECT_EQ(ReadFile(dir / "large.bin"), old);
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"large.bin"});
    }
    EXPECT_FALSE(Contains(server->Output(), UnusableFileSize));
    ExpectOldFileAloneAndServerServing("large.bin", old, "next.txt");
}

TEST_F(ServerTest, AClientGoneBetweenCommandsIsLetGo) {
    {
        Peer client = Client();
        ASSERT_TRUE(Converse(client, FileMessages("done.txt", "whole")));
    }
    EXPECT_TRUE(server->WaitForOutput(FileReceived + ClientDisconnected));
    EXPECT_EQ(ReadFile(dir / "done.txt"), "whole");
    ExpectServed("next.txt", "next client");
}

TEST_F(ServerTest, ReplacesWhatTheNameIsWithoutWritingThroughItAndRefusesADirectory) {
    const bool windows = IsWindowsProgram(FerryCommand());
    TempDir outside;
    const std::string secret = "outside, must not change";
    WriteFile(outside / "target", secret);
    ASSERT_EQ(::mkdir((outside / "folder").c_str(), 0755), 0);
    auto linkTo = [&](const std::string& name) {
        return [&outside, name](const std::string& entry) {
            return ::symlink((outside / name).c_str(), entry.c_str()) == 0;
        };
    };
    enum class Outcome { Stored, Refused, StoredOnPosixOnly };
    struct EntryCase {
        std::string kind;
        std::function<bool(const std::string& entry)> make;
        // Refused: the entry is left as it was and the failure is reported. A Windows server sees
        // a link to a directory as the directory.
        Outcome outcome;
        bool posixOnly = false;  // Windows has no such entry to replace
    };
    const EntryCase cases[] = {
        {"symbolic link to a file outside", linkTo("target"), Outcome::Stored},
        {"symbolic link to a missing file outside", linkTo("missing"), Outcome::Stored},
        {"symbolic link to a directory outside", linkTo("folder"), Outcome::StoredOnPosixOnly},
        {"hard link to a file outside",
         [&](const std::string& e) { return ::link((outside / "target").c_str(), e.c_str()) == 0; },
         Outcome::Stored},
        {"fifo", [](const std::string& e) { return ::mkfifo(e.c_str(), 0644) == 0; },
         Outcome::Stored, true},
        {"directory",
         [](const std::string& e) {
             if (::mkdir(e.c_str(), 0755) != 0) {
                 return false;
             }
             WriteFile(e + "/inside", "kept");
             return true;
         },
         Outcome::Refused},
    };
    std::size_t refused = 0;
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.kind);
        if (c.posixOnly && windows) {
            continue;
        }
        ASSERT_TRUE(c.make(dir / "entry"));
        struct stat before {};
        ASSERT_EQ(::lstat((dir / "entry").c_str(), &before), 0);
        if (c.outcome == Outcome::Stored || (c.outcome == Outcome::StoredOnPosixOnly && !windows)) {
            ExpectServed("entry", "new content");
            struct stat status {};
            ASSERT_EQ(::lstat((dir / "entry").c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_nlink, 1u);
        } else {
            // Refused as the name arrives, before a byte of the file is taken.
            Peer client = Client();
            ASSERT_TRUE(Converse(client, {"FileSend", "entry"}));
            EXPECT_TRUE(client.ExpectClosed()) << "a name in the way of a directory was taken";
            EXPECT_TRUE(WaitUntil([&] {
                return Occurrences(server->Output(), UnusableFileName) == refused + 1;
            })) << server->Output();
            ++refused;
            struct stat after {};
            ASSERT_EQ(::lstat((dir / "entry").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (S_ISDIR(before.st_mode)) {
                EXPECT_EQ(ReadFile(dir / "entry/inside"), "kept");
            }
            EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"entry"});
            ExpectServed("next.txt", "next client");
            std::remove((dir / "next.txt").c_str());
        }
        EXPECT_EQ(ListDirectory(outside.Path()), (std::vector<std::string>{"folder", "target"}));
        EXPECT_TRUE(ListDirectory(outside / "folder").empty());
        EXPECT_EQ(ReadFile(outside / "target"), secret);
        std::filesystem::remove_all(dir / "entry");
    }
}

TEST_F(ServerTest, ServesASecondClientOnceTheFirstHasEnded) {
    Peer first = Client();
    ASSERT_TRUE(first.Exchange("FileSend"));
    Peer second = Client();
    ASSERT_TRUE(second.Send("FileSend"));
    EXPECT_TRUE(second.ExpectSilence(Duration{300})) << "the second client was served too early";
    ASSERT_TRUE(Converse(first, {"one", "1", "1"}));
    ASSERT_TRUE(first.Exchange("EndConnection"));
    EXPECT_TRUE(second.Expect("OK"));
    ASSERT_TRUE(Converse(second, {"two", "1", "2", "EndConnection"}));
    EXPECT_EQ(ReadFile(dir / "one"), "1");
    EXPECT_EQ(ReadFile(dir / "two"), "2");
}

TEST_F(ServerTest, StoredFilesGetThePermissionsOfAPlainCreate) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "Windows has no umask; a new file takes its directory's inherited access";
    }
    server.reset();
    SpawnOptions options;
    options.umask = 027;
    server = StartServer(dir.Path(), FerryCommand(), options);
    ASSERT_TRUE(server);
    ExpectServed("mode.txt", "x");
    struct stat status {};
    ASSERT_EQ(::stat((dir / "mode.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

struct WriteFailureCase {
    std::string name;
    std::uint64_t limit;  // bytes the server may still write into one file
    std::size_t size;
};

// The disk fills after the server has taken the size: a file-size limit that it was not started
// with stands for it. This build would refuse a size beyond a limit that it had from the start,
// so its limit is lowered under it once the file is on its way; a Windows server, which knows no
// such limit, has it from the start.
TEST_F(ServerTest, AWriteThatFailsStoresNothingAndEndsTheConnection) {
    const WriteFailureCase cases[] = {
        {"the disk fills in the middle of the file", 100 * 1024, 300 * 1024},
        // Every chunk is answered before the block they fill meets the full disk.
        {"the file fits one block but not the disk", 10 * 1024, 20 * 1024},
        {"not one byte fits", 0, 2 * 1024},
    };
    const bool windows = IsWindowsProgram(FerryCommand());
    for (const WriteFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        const std::string old = "old";
        WriteFile(dir / "big.bin", old);
        SpawnOptions options;
        if (windows) {
            options.fileSizeLimit = c.limit;
        }
        server = StartServer(dir.Path(), FerryCommand(), options);
        ASSERT_TRUE(server);
        {
            Peer client = Client();
            std::vector<std::string> messages = FileMessages("big.bin", PatternBytes(c.size));
            messages.push_back("EndConnection");
            // The first chunk is answered after the size is checked, and fills no block yet.
            ASSERT_TRUE(Converse(client, {messages.begin(), messages.begin() + 4}));
            ASSERT_TRUE(windows || SetFileSizeLimit(server->Id(), c.limit));
            EXPECT_FALSE(Converse(client, {messages.begin() + 4, messages.end()}))
                << "a file that was not stored was acknowledged";
        }
        EXPECT_TRUE(server->WaitForOutput(FailedToWriteFile)) << server->Output();
        // The disk has room again.
        ASSERT_TRUE(SetFileSizeLimit(server->Id(), RLIM_INFINITY));
        ExpectOldFileAloneAndServerServing("big.bin", old, "small.txt");
        std::remove((dir / "small.txt").c_str());
    }
}

TEST(ServerStart, FailsWhenThePortIsTaken) {
    TempDir dir;
    for (bool heldByFerry : {false, true}) {
        SCOPED_TRACE(heldByFerry ? "held by another ferry server" : "held by a plain listener");
        std::unique_ptr<Listener> listener;
        std::unique_ptr<Process> occupant;
        if (heldByFerry) {
            occupant = StartServer(dir.Path());
            ASSERT_TRUE(occupant);
        } else {
            listener = std::make_unique<Listener>();
            ASSERT_TRUE(listener->IsListening());
        }
        SpawnOptions options;
        options.workingDirectory = dir.Path();
        Process server(FerryCommand(), options);
        std::optional<int> status = server.WaitForExit();
        ASSERT_TRUE(status) << "the server kept running on a port it does not hold";
        EXPECT_NE(*status, 0);
        EXPECT_EQ(server.Output(), FailedToConnect);
        if (occupant) {
            // The port was not taken over: clients still reach the first server.
            std::optional<Peer> client = Peer::Connect();
            ASSERT_TRUE(client);
            ASSERT_TRUE(client->Exchange("EndConnection"));
            EXPECT_TRUE(occupant->WaitForOutput(ClientConnected + ServerConnectionEnded));
        }
    }
}

TEST(ServerStart, BindsAgainAtOnceAfterServingClients) {
    TempDir dir;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::unique_ptr<Process> server = StartServer(dir.Path());
        ASSERT_TRUE(server) << "the restarted server could not listen";
        std::optional<Peer> client = Peer::Connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(Converse(*client, FileMessages("f", "x")));
        ASSERT_TRUE(client->Exchange("EndConnection"));
        EXPECT_TRUE(client->ExpectClosed());
    }
}

// A server that serves many clients at once may open as many descriptors as it is let.
TEST(ServerAccept, RaisesItsOpenFileLimitToTheHardOneAtStart) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "a descriptor limit is POSIX; Windows has no such limit to raise";
    }
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 64) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    TempDir dir;
    SpawnOptions options;
    options.openFileLimit = 64;
    std::unique_ptr<Process> server = StartServer(dir.Path(), FerryCommand(), options);
    ASSERT_TRUE(server);
    rlimit limit{};
    ASSERT_EQ(::prlimit(server->Id(), RLIMIT_NOFILE, nullptr, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST(ServerAccept, BacksOffWhileAcceptFailsAndServesOnceItCan) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "a descriptor limit is POSIX; Windows has no such limit to run into";
    }
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    // Standard streams and the listening socket fit; an accepted connection does not. The limit
    // is lowered once the server watches for connections, so that none is accepted before it.
    const std::string tasks = "/proc/" + std::to_string(server->Id()) + "/task";
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            if (ReadFile(task.path() / "wchan") == "do_sys_poll") {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(SetOpenFileLimit(server->Id(), 4));
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send("FileSend"));
    EXPECT_TRUE(client->ExpectSilence(Duration{1000}));
    std::optional<ProcessStatus> status = StatusOf(server->Id());
    ASSERT_TRUE(status);
    EXPECT_LT(status->processorTime, Duration{300}) << "a failing accept is retried in a spin";
    ASSERT_TRUE(SetOpenFileLimit(server->Id(), 64));
    EXPECT_TRUE(client->Expect("OK"));
    ASSERT_TRUE(Converse(*client, {"late", "4", "data", "EndConnection"}));
    EXPECT_EQ(ReadFile(dir / "late"), "data");
}

// A client that has stalled, with what it needs while it stays so.
struct Stalled {
    std::optional<Peer> peer;
    TempDir sending;
    std::unique_ptr<Process> process;
};

struct StallCase {
    std::string name;
    // Returns once the client has stalled.
    std::function<void(Stalled& client, const TempDir& receiving)> stall;
};

// A client that stops after the messages that the server answers, and then sends partial.
std::function<void(Stalled&, const TempDir&)> FallSilent(std::vector<std::string> answered,
                                                         std::string partial) {
    return [answered, partial](Stalled& client, const TempDir&) {
        client.peer = Peer::Connect();
        ASSERT_TRUE(client.peer);
        ASSERT_TRUE(Converse(*client.peer, answered));
        ASSERT_TRUE(client.peer->Send(partial));
    };
}

TEST(ServerIdleLimit, DropsAClientThatStallsAndServesTheNext) {
    // The acknowledgements of a client that never reads them back up after a few megabytes, not
    // after the gigabyte or so that the default buffers would hold.
    ASSERT_EQ(LimitSocketBuffers(4096), "");
    const Duration dropped{(ShortIdleLimitSeconds() + 5) * 1000};
    const StallCase cases[] = {
        {"right after connecting", FallSilent({}, "")},
        {"after the command", FallSilent({"FileSend"}, "")},
        {"in the middle of a chunk",
         FallSilent({"FileSend", "stalled", "2048", PatternBytes(1024)}, "half")},
        {"a client process paused with SIGSTOP in the middle of a transfer",
         [](Stalled& client, const TempDir& receiving) {
             WriteFile(client.sending / "big.bin", "");
             ASSERT_EQ(::truncate((client.sending / "big.bin").c_str(), 256LL * 1024 * 1024), 0);
             client.process = StartClient(client.sending.Path(), {"127.0.0.1", "big.bin"});
             ASSERT_TRUE(WaitUntil([&] { return TransferUnderWay(receiving.Path()); }));
             ASSERT_TRUE(client.process->Signal(SIGSTOP));
         }},
        {"a client that sends chunks and never reads their acknowledgements",
         [](Stalled& client, const TempDir&) {
             client.peer = Peer::Connect();
             ASSERT_TRUE(client.peer);
             ASSERT_TRUE(Converse(*client.peer, {"FileSend", "flood", "2147483647"}));
             EXPECT_GT(client.peer->SendWithoutReading(PatternBytes(1024), Duration{1000},
                                                       Duration{30000}),
                       0u);
         }},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::unique_ptr<Process> server =
            StartServer(dir.Path(), WithShortIdleLimit(FerryCommand()));
        ASSERT_TRUE(server);
        Stalled client;
        c.stall(client, dir);
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_TRUE(server->WaitForOutput(ClientTimedOut, dropped)) << server->Output();
        // A partial file kept to resume a broken transfer is no temporary file.
        EXPECT_TRUE(ListStored(dir.Path()).empty()) << "a temporary file was left";
        if (client.peer) {
            EXPECT_TRUE(client.peer->ExpectClosed(dropped));
        }
        if (client.process) {
            // Once it runs again, it finds its connection gone and says so. Wine does not always
            // wake a Windows program's blocking send whose connection was reset while the process
            // was stopped, so there it is only held to never saying that the file was sent.
            ASSERT_TRUE(client.process->Signal(SIGCONT));
            if (IsWindowsProgram(FerryCommand())) {
                client.process->WaitForEnd(Duration{5000});
            } else {
                EXPECT_EQ(client.process->WaitForExit(), ExitFault) << client.process->Output();
            }
            EXPECT_FALSE(Contains(client.process->Output(), FileSent));
        }

        std::optional<Peer> next = Peer::Connect();
        ASSERT_TRUE(next);
        ASSERT_TRUE(Converse(*next, FileMessages("after", "served")));
        ASSERT_TRUE(next->Exchange("EndConnection"));
        EXPECT_EQ(ReadFile(dir / "after"), "served");
    }
}

// A drop box: the server may write the directory but not read it, so it cannot sync it after a
// move. The file is in place all the same and must be reported stored.
TEST(ServerDropBox, StoresAndReportsAFileInADirectoryItMayWriteButNotRead) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "directory modes are POSIX; Windows moves files with write-through";
    }
    for (unsigned mode : {0300u, 01733u}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        WriteFile(dir / "report.txt", "old");
        ASSERT_EQ(::chmod(dir.Path().c_str(), mode), 0);
        SpawnOptions options;
        options.withoutCapabilities = true;
        std::unique_ptr<Process> server = StartServer(dir.Path(), FerryCommand(), options);
        ASSERT_TRUE(server);
        std::optional<Peer> client = Peer::Connect();
        ASSERT_TRUE(client);
        EXPECT_TRUE(Converse(*client, FileMessages("report.txt", "new content")));
        EXPECT_TRUE(client->Exchange("EndConnection")) << server->Output();
        EXPECT_TRUE(server->WaitForOutput(FileReceived + ServerConnectionEnded))
            << server->Output();
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
        EXPECT_EQ(ReadFile(dir / "report.txt"), "new content");
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"report.txt"});
    }
}

// One client at a time: a connection that says nothing, or trickles its bytes, must not hold
// the server for long. An honest client's first command is there when it is accepted.
TEST(ServerSlowClients, DropsASilentConnectionSoonAndATricklingMessageWithinTheIdleLimit) {
    TempDir dir;
    // The full idle limit: a silent connection must be dropped well before it.
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    std::vector<Peer> silent;
    for (int i = 0; i < 2; ++i) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        silent.push_back(std::move(*peer));
    }
    for (Peer& peer : silent) {
        EXPECT_TRUE(peer.ExpectClosed(Duration{10000})) << "a silent client held the server";
    }
    EXPECT_TRUE(
        server->WaitForOutput(ClientConnected + ClientTimedOut + ClientConnected + ClientTimedOut))
        << server->Output();

    server.reset();
    TempDir trickled;
    std::unique_ptr<Process> strict =
        StartServer(trickled.Path(), WithShortIdleLimit(FerryCommand()));
    ASSERT_TRUE(strict);
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Converse(*client, {"FileSend", "slow.bin", "1024"}));
    // Each byte comes well within the idle limit; the chunk as a whole never would.
    const auto limit = Duration{ShortIdleLimitSeconds() * 1000};
    const auto giveUp = std::chrono::steady_clock::now() + limit * 3;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < giveUp) {
        dropped = !client->Send("x") || client->ExpectClosed(limit / 4);
    }
    EXPECT_TRUE(dropped) << "a chunk that trickled in held the server past its idle limit";
    EXPECT_TRUE(strict->WaitForOutput("Client timed out.\n")) << strict->Output();
    EXPECT_TRUE(ListDirectory(trickled.Path()).empty());
}

}  // namespace

namespace {

// A client held in the middle of a file, so that others must wait for their turn behind it.
Peer HeldClient() {
    std::optional<Peer> held = Peer::Connect();
    EXPECT_TRUE(held);
    EXPECT_TRUE(Converse(*held, {"FileSend", "held.bin", "2"}));
    EXPECT_TRUE(held->Send("h"));
    return std::move(*held);
}

void FinishHeldClient(Peer& held) {
    EXPECT_TRUE(held.Send("i"));
    EXPECT_TRUE(held.Expect("OK"));
    EXPECT_TRUE(held.Exchange("EndConnection"));
    EXPECT_TRUE(held.ExpectClosed());
}

}  // namespace

// Connections that say nothing, or only the start of a command word, lose their own place and
// nobody else's: the clients behind them are served as soon as the current one ends, in the order
// they came.
TEST(ServerLobby, ServesHonestClientsInTurnBehindManySilentAndOneByteConnections) {
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    Peer held = HeldClient();
    std::vector<Peer> silent;
    for (int i = 0; i < 500; ++i) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        silent.push_back(std::move(*peer));
    }
    std::vector<Peer> oneByte;
    for (int i = 0; i < 2; ++i) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->Send("F"));
        oneByte.push_back(std::move(*peer));
    }
    std::optional<Peer> first = Peer::Connect();
    std::optional<Peer> second = Peer::Connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->Send("FileSend"));
    ASSERT_TRUE(second->Send("FileSend"));
    // A start of a command word that nothing follows is a text of its own: answered, and its
    // connection closed once its first-command time is up, as a silent one.
    for (Peer& peer : oneByte) {
        EXPECT_TRUE(peer.Expect("OK"));
        EXPECT_TRUE(peer.ExpectClosed(Duration{10000}));
    }
    FinishHeldClient(held);
    // Served one after another they would have held the server for 25 minutes.
    EXPECT_TRUE(first->Expect("OK", Duration{10000}));
    EXPECT_TRUE(second->ExpectSilence(Duration{300})) << "the later client was served first";
    ASSERT_TRUE(Converse(*first, {"first", "1", "1", "EndConnection"}));
    EXPECT_TRUE(second->Expect("OK"));
    ASSERT_TRUE(Converse(*second, {"second", "1", "2", "EndConnection"}));
    EXPECT_EQ(ReadFile(dir / "held.bin"), "hi");
    EXPECT_EQ(ReadFile(dir / "first"), "1");
    EXPECT_EQ(ReadFile(dir / "second"), "2");
}

// Clients whose first command has come keep their places; a newcomer beyond them is closed at
// once, and the server says so once, not for every one.
TEST(ServerLobby, ClosesNewcomersWhileTheLobbyIsFullOfWaitingClients) {
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    Peer held = HeldClient();
    // As many as the lobby holds, all from this one host, so that none gives its place up to
    // another of the same.
    constexpr int LobbyPlaces = 256;
    std::vector<Peer> waiting;
    for (int i = 0; i < LobbyPlaces; ++i) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->Send("FileSend"));
        waiting.push_back(std::move(*peer));
    }
    // Their first commands must be in before the newcomers come, or these take a silent place:
    // the lobby has them once it has read every byte of theirs.
    ASSERT_TRUE(WaitUntil([] { return ServerHasReadAll(LobbyPlaces + 1); }));
    for (int i = 0; i < 2; ++i) {
        std::optional<Peer> newcomer = Peer::Connect();
        ASSERT_TRUE(newcomer);
        EXPECT_TRUE(newcomer->ExpectClosed(Duration{10000}));
    }
    FinishHeldClient(held);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_TRUE(waiting[i].Expect("OK"));
        ASSERT_TRUE(Converse(waiting[i], {"w" + std::to_string(i), "1", "w", "EndConnection"}));
    }
    EXPECT_EQ(ListDirectory(dir.Path()).size(), LobbyPlaces + 1U);
    const std::string errors = server->Errors();
    const std::string said = "clients wait for their turn already";
    const std::size_t at = errors.find(said);
    EXPECT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find(said, at + 1), std::string::npos) << errors;
}

struct FirstCommandDelivery {
    std::string name;
    std::vector<std::string> pieces;
    Duration gap;
    bool served;
};

// A command word whose pieces come soon is one word; a start that waited past the pause was
// answered as a text of its own, so a rest that follows it shows the two ends out of step, and
// the connection ends instead of taking the next message for the word.
TEST(ServerLobby, TakesTheFirstCommandWordInPiecesOnlyWhileTheyComeSoon) {
    const FirstCommandDelivery cases[] = {
        {"whole", {"FileSend"}, Duration{0}, true},
        {"in pieces soon after each other", {"File", "Send"}, Duration{100}, true},
        {"its rest after the pause", {"File", "Send"}, Duration{800}, false},
        {"the end's rest after the pause", {"End", "Connection"}, Duration{800}, false},
    };
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    for (const FirstCommandDelivery& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(c.gap);
            }
            ASSERT_TRUE(peer->Send(c.pieces[i]));
            if (!c.served && i == 0) {
                EXPECT_TRUE(peer->Expect("OK")) << "the start alone is a text of its own";
            }
        }
        if (c.served) {
            EXPECT_TRUE(peer->Expect("OK"));
            ASSERT_TRUE(Converse(*peer, {c.name, "1", "x", "EndConnection"}));
            EXPECT_EQ(ReadFile(dir / c.name), "x");
        } else {
            EXPECT_TRUE(peer->ExpectClosed(Duration{5000}));
        }
    }
}
