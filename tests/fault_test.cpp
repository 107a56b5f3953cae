// The real server and client under faults from outside: clients that break off at every step, a
// full disk, and a server that is stopped in the middle of a transfer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

// A whole session with the real client, which shows that the server still serves.
void ExpectServed(const TempDir& receiving, const std::string& name, std::size_t size) {
    TempDir sending;
    const std::string content = PatternBytes(size, 99);
    WriteFile(sending / name, content);
    auto client = StartClient(sending.Path(), {"127.0.0.1", name});
    EXPECT_EQ(client->WaitForExit(), 0) << client->Output();
    EXPECT_EQ(ReadFile(receiving / name), content);
}

enum class Way { Close, Reset, Kill };

struct BreakPoint {
    std::string name;
    std::size_t answered;    // messages of the exchange sent and acknowledged
    std::size_t unanswered;  // bytes of the next message then sent without waiting for its answer
};

// A 2500-byte file goes as "FileSend", name, size and chunks of 1024, 1024 and 452 bytes.
const BreakPoint BreakPoints[] = {
    {"after the command", 1, 0},
    {"after the name", 2, 0},
    {"after the size", 3, 0},
    {"in the middle of a chunk", 4, 500},
    {"before the last acknowledgement", 5, 452},
};

// Plays a client that follows the exchange up to the break point.
bool PlayUntil(Peer& client, const std::vector<std::string>& messages, const BreakPoint& point) {
    std::vector<std::string> answered(messages.begin(), messages.begin() + point.answered);
    return Converse(client, answered) &&
           client.Send(messages[point.answered].substr(0, point.unanswered));
}

TEST(BreakOff, AClientGoneAtAnyPointLeavesTheOldFileAndNoTraceAndTheNextIsServed) {
    const std::string old = "the old content";
    const std::string content = PatternBytes(2500, 5);
    const std::vector<std::string> messages = FileMessages("keep.bin", content);
    const bool windows = IsWindowsProgram(FerryCommand());
    const std::pair<Way, std::string> ways[] = {
        {Way::Close, "orderly close"}, {Way::Reset, "reset"}, {Way::Kill, "killed process"}};
    for (const auto& [way, wayName] : ways) {
        for (const BreakPoint& point : BreakPoints) {
            SCOPED_TRACE(wayName + " " + point.name);
            TempDir dir;
            WriteFile(dir / "keep.bin", old);
            std::unique_ptr<Process> server = StartServer(dir.Path());
            ASSERT_TRUE(server);

            if (way == Way::Kill) {
                Process client([&] {
                    std::optional<Peer> peer = Peer::Connect();
                    if (!peer || !PlayUntil(*peer, messages, point)) {
                        return 1;
                    }
                    std::fputs("at the break point\n", stdout);
                    std::fflush(stdout);
                    for (;;) {
                        ::pause();
                    }
                });
                ASSERT_TRUE(client.WaitForOutput("at the break point\n")) << client.Errors();
                ASSERT_TRUE(client.Signal(SIGKILL));
                EXPECT_EQ(client.WaitForEndBySignal(), SIGKILL);
            } else {
                std::optional<Peer> client = Peer::Connect();
                ASSERT_TRUE(client);
                ASSERT_TRUE(PlayUntil(*client, messages, point));
                if (way == Way::Reset) {
                    client->Reset();
                } else {
                    client->Close();
                }
            }

            // All of the file may have arrived before the last acknowledgement went unread; then it
            // is stored whole, and the client's end may come as a reset. Before that point only a
            // failure may be reported. Wine reports a reset as an orderly end.
            const bool wholeFileSent = point.answered + 1 == messages.size();
            std::vector<std::string> failures{way == Way::Reset ? ConnectionToClientFailed
                                                                : ClientDisconnected};
            if (wholeFileSent || (way == Way::Reset && windows)) {
                failures = {ClientDisconnected, ConnectionToClientFailed};
            }
            std::string line;
            ASSERT_TRUE(WaitUntil([&] {
                for (const std::string& candidate : failures) {
                    if (Contains(server->Output(), candidate)) {
                        line = candidate;
                    }
                }
                return !line.empty();
            })) << server->Output();
            const bool stored = Contains(server->Output(), FileReceived);
            EXPECT_TRUE(!stored || wholeFileSent) << server->Output();
            EXPECT_EQ(ReadFile(dir / "keep.bin"), stored ? content : old);
            // A partial file kept to resume the transfer is no file stored.
            EXPECT_EQ(ListStored(dir.Path()), std::vector<std::string>{"keep.bin"});

            ExpectServed(dir, "next.bin", 3000);
            // The client may be gone before the server has written its last line.
            EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << server->Output();
            if (!wholeFileSent) {
                EXPECT_EQ(server->Output(),
                          ServerStarted + ClientConnected + line + OneFileReceived);
            }
        }
    }
}

// An old big.bin where the server stores, and a new one to send: sparse, so that it costs no disk
// and is far from sent when the server is stopped. Whether both are there.
bool PrepareBigSend(const TempDir& receiving, const TempDir& sending, const std::string& old) {
    WriteFile(receiving / "big.bin", old);
    WriteFile(sending / "big.bin", "");
    return ::truncate((sending / "big.bin").c_str(), 256LL * 1024 * 1024) == 0;
}

struct FullDiskCase {
    std::string name;
    std::uint64_t limit;  // bytes the server may write into one file
    std::size_t size;     // 0 for the big sparse file, which is far from sent when the disk fills
    // The limit stands for the full disk from the start; this build would refuse at once a size
    // beyond a limit that it has from the start, which a Windows server knows nothing of.
    bool fromTheStart;
};

// The disk fills under the server: a file-size limit stands for it.
TEST(FullDisk, AFileThatDoesNotFitIsNotStoredTheClientFailsAndTheServerGoesOn) {
    const FullDiskCase cases[] = {
        {"the disk fills in the middle of the file", 100 * 1024, 300 * 1024, true},
        // Every chunk is acknowledged before the buffered bytes meet the full disk.
        {"the file fits the write buffer but not the disk", 10 * 1024, 20 * 1024, true},
        {"not one byte fits", 0, 1, true},
        {"the disk fills while the file is on its way", 1024 * 1024, 0, false},
    };
    const bool windows = IsWindowsProgram(FerryCommand());
    for (const FullDiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fromTheStart && !windows) {
            continue;
        }
        TempDir receiving;
        TempDir sending;
        const std::string old = "old";
        if (c.size == 0) {
            ASSERT_TRUE(PrepareBigSend(receiving, sending, old));
        } else {
            WriteFile(receiving / "big.bin", old);
            WriteFile(sending / "big.bin", PatternBytes(c.size));
        }
        SpawnOptions serverOptions;
        if (c.fromTheStart) {
            serverOptions.fileSizeLimit = c.limit;
        } else if (windows) {
            // Only for SIGXFSZ ignored, which Wine does not do for its program.
            serverOptions.fileSizeLimit = RLIM_INFINITY;
        }
        std::unique_ptr<Process> server =
            StartServer(receiving.Path(), FerryCommand(), serverOptions);
        ASSERT_TRUE(server);

        auto client = StartClient(sending.Path(), {"127.0.0.1", "big.bin"});
        if (!c.fromTheStart) {
            ASSERT_TRUE(WaitUntil([&] { return TransferUnderWay(receiving.Path(), {"big.bin"}); }));
            ASSERT_TRUE(SetFileSizeLimit(server->Id(), c.limit));
        }
        // The server says why, and the connection lives on for the files that may follow.
        EXPECT_EQ(client->WaitForExit(), 1) << client->Output();
        EXPECT_EQ(client->Output(), ConnectedToServer + FileNotStored + ClientConnectionEnded);
        EXPECT_TRUE(Contains(client->Errors(), "big.bin: the server did not store it: "))
            << client->Errors();
        EXPECT_TRUE(server->WaitForOutput(FailedToWriteFile)) << server->Output();
        EXPECT_FALSE(Contains(server->Output(), FileReceived)) << server->Output();
        EXPECT_EQ(ReadFile(receiving / "big.bin"), old);
        EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{"big.bin"});

        ExpectServed(receiving, "fits.bin", static_cast<std::size_t>(c.limit / 2));
    }
}

// The disk loses writes under the server (a thin-provisioned disk run out): its syncs fail, as a
// preloaded library makes them. A file is stored only once its bytes and its name are on the disk.
struct LostSyncCase {
    std::string name;
    bool legacy;
    // Every directory's sync fails too, not only that of the file that begins with the mark.
    bool directories;
    // The files sent, the last one beginning with the mark, and the operands that send them.
    std::vector<std::string> files;
    std::vector<std::string> operands;
    std::string clientOutput;
    // The files that the client may take for stored.
    std::vector<std::string> stored;
};

TEST(LostSync, AFileWhoseSyncFailsIsNotStoredAndGoesAgainInFull) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "the failing syncs are preloaded into a Linux program";
    }
    const std::string mark = "lost on the disk";
    const std::vector<std::string> flat = {"first.bin", "second.bin", "third.bin"};
    // Two folders, whose new names go to the disk in one sync of the file system.
    const std::vector<std::string> nested = {"a/first.bin", "b/second.bin", "b/third.bin"};
    const std::string threeNotStored = FileNotStored + FileNotStored + FileNotStored;
    const LostSyncCase cases[] = {
        {"one file's bytes lost in the session",
         false,
         false,
         flat,
         flat,
         ConnectedToServer + FileSent + FileSent + FileNotStored + ClientConnectionEnded,
         {"first.bin", "second.bin"}},
        {"one file's bytes lost in lockstep",
         true,
         false,
         flat,
         flat,
         ConnectedToServer + FileSent + FileSent + ServerClosedTheConnection,
         {"first.bin", "second.bin"}},
        {"the directory lost in the session",
         false,
         true,
         flat,
         flat,
         ConnectedToServer + threeNotStored + ClientConnectionEnded,
         {}},
        {"two directories lost in the session",
         false,
         true,
         nested,
         {"a", "b"},
         ConnectedToServer + threeNotStored + ClientConnectionEnded,
         {}},
        {"the directory lost in lockstep",
         true,
         true,
         flat,
         flat,
         ConnectedToServer + ServerClosedTheConnection,
         {}},
    };
    for (const LostSyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir receiving;
        TempDir sending;
        for (const char* folder : {"a", "b"}) {
            ASSERT_EQ(::mkdir((sending / folder).c_str(), 0755), 0);
        }
        WriteFile(sending / c.files[0], PatternBytes(3000, 1));
        WriteFile(sending / c.files[1], PatternBytes(5000, 2));
        WriteFile(sending / c.files[2], mark + PatternBytes(4000, 3));
        std::vector<std::string> losing = {"env", std::string("LD_PRELOAD=") + FERRY_LOST_SYNC,
                                           "FERRY_LOST_SYNC_MARK=" + mark};
        if (c.directories) {
            losing.emplace_back("FERRY_LOST_SYNC_DIRECTORIES=1");
        }
        const std::vector<std::string> ferry = FerryCommand();
        losing.insert(losing.end(), ferry.begin(), ferry.end());
        std::unique_ptr<Process> server = StartServer(receiving.Path(), losing);
        ASSERT_TRUE(server);
        std::vector<std::string> arguments = {"127.0.0.1"};
        if (c.legacy) {
            arguments.insert(arguments.begin(), "--legacy");
        }
        arguments.insert(arguments.end(), c.operands.begin(), c.operands.end());

        auto client = StartClient(sending.Path(), arguments);
        // A lockstep server can only close the connection; the session says which file failed.
        EXPECT_EQ(client->WaitForExit(), c.legacy ? ExitFault : ExitSomeNotStored)
            << client->Output() << client->Errors();
        EXPECT_EQ(client->Output(), c.clientOutput) << client->Errors();
        // A lockstep client is left unanswered, and the server ends the connection on the fault.
        EXPECT_TRUE(server->WaitForOutput(c.legacy ? FailedToWriteFile : ServerConnectionEnded))
            << server->Output();
        if (!c.directories) {
            // The file whose bytes are not on the disk never took its name, and left nothing.
            EXPECT_EQ(ListDirectory(receiving.Path()), c.stored) << server->Output();
        }
        for (const std::string& name : c.stored) {
            EXPECT_EQ(ReadFile(receiving / name), ReadFile(sending / name)) << name;
        }
        server.reset();

        // On a disk that keeps its writes again, each file not stored goes again in full.
        server = StartServer(receiving.Path());
        ASSERT_TRUE(server);
        client = StartClient(sending.Path(), arguments);
        EXPECT_EQ(client->WaitForExit(), 0) << client->Output() << client->Errors();
        EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << server->Output();
        for (const std::string& name : c.files) {
            EXPECT_EQ(ReadFile(receiving / name), ReadFile(sending / name)) << name;
        }
        if (!c.legacy && !c.directories) {
            EXPECT_TRUE(Contains(server->Output(), FileReceived)) << server->Output();
        }
    }
}

// Ends the server as a stop request does: by the signal on POSIX; a Windows program (under Wine)
// leaves by its console's Ctrl-C event, for which Wine turns SIGINT.
::testing::AssertionResult EndsAsStopped(Process& server, int signal) {
    if (IsWindowsProgram(FerryCommand())) {
        return server.WaitForEnd() ? ::testing::AssertionSuccess()
                                   : ::testing::AssertionFailure() << "the server did not end";
    }
    std::optional<int> ended = server.WaitForEndBySignal();
    if (ended != signal) {
        return ::testing::AssertionFailure() << "the server did not end by signal " << signal;
    }
    return ::testing::AssertionSuccess();
}

struct StopCase {
    std::string name;
    int signal;
    bool cleansUp;  // the server removes its temporary file, then ends as the request asks
    // Under Wine SIGINT is a Windows program's Ctrl-C. SIGTERM ends it at once, as SIGKILL does,
    // and a frozen server tries only the client, so neither is repeated for a Windows server.
    bool onWindows;
    // With a secret code: the stop comes while the server's reader thread opens sealed frames.
    bool sealed = false;
};

// The ferry command with the code in FERRY_SECRET.
std::vector<std::string> WithCode(const std::vector<std::string>& ferry, const std::string& code) {
    std::vector<std::string> command{"env", "FERRY_SECRET=" + code};
    command.insert(command.end(), ferry.begin(), ferry.end());
    return command;
}

TEST(ServerStopped, InTheMiddleOfATransferTheClientFailsInTimeAndNoPartialFileIsStored) {
    const StopCase cases[] = {
        {"SIGTERM", SIGTERM, true, false},
        {"SIGINT, Ctrl-C", SIGINT, true, true},
        {"SIGHUP, its terminal closed", SIGHUP, true, false},
        {"SIGKILL", SIGKILL, false, true},
        {"SIGSTOP, a frozen server", SIGSTOP, false, false},
        {"SIGTERM, sealed", SIGTERM, true, false, true},
        {"SIGINT, Ctrl-C, sealed", SIGINT, true, true, true},
    };
    const bool windows = IsWindowsProgram(FerryCommand());
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (windows && !c.onWindows) {
            continue;
        }
        TempDir receiving;
        TempDir sending;
        const std::string old = "old";
        ASSERT_TRUE(PrepareBigSend(receiving, sending, old));
        std::string code;
        if (c.sealed) {
            Process made(ClientCommand({"--new-secret"}, NativeFerryCommand()), {});
            ASSERT_EQ(made.WaitForExit(), 0) << made.Errors();
            code = made.Output();
            code.erase(code.find_last_not_of('\n') + 1);
        }
        std::unique_ptr<Process> server = StartServer(
            receiving.Path(), c.sealed ? WithCode(FerryCommand(), code) : FerryCommand());
        ASSERT_TRUE(server);

        // This machine's own client, whatever server is under test: Wine may end a Windows client,
        // silently and with status 0, when another Windows program of its session is killed.
        const std::vector<std::string> native = WithShortIdleLimit(NativeFerryCommand());
        auto client = StartClient(sending.Path(), {"127.0.0.1", "big.bin"},
                                  c.sealed ? WithCode(native, code) : native);
        ASSERT_TRUE(WaitUntil([&] { return TransferUnderWay(receiving.Path(), {"big.bin"}); }));
        ASSERT_TRUE(server->Signal(c.signal));

        EXPECT_EQ(client->WaitForExit(Duration{(ShortIdleLimitSeconds() + 5) * 1000}), ExitFault)
            << client->Output();
        EXPECT_FALSE(Contains(client->Output(), FileSent)) << client->Output();
        EXPECT_FALSE(Contains(client->Output(), ClientConnectionEnded)) << client->Output();
        if (c.cleansUp) {
            EXPECT_TRUE(EndsAsStopped(*server, c.signal));
            // A partial file kept to resume the transfer may stay; nothing else of it does.
            EXPECT_EQ(ListStored(receiving.Path()), std::vector<std::string>{"big.bin"});
        }
        EXPECT_EQ(ReadFile(receiving / "big.bin"), old);
    }
}

// Alone in a container, ferry is the first process of its PID namespace, which ignores a signal
// whose action is the default: a stop request must still end it, and leave no file but the old.
TEST(ServerStopped, AsTheFirstProcessOfItsNamespaceAStopRequestStillEndsIt) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "PID namespaces are a Linux matter";
    }
    TempDir receiving;
    TempDir sending;
    ASSERT_TRUE(PrepareBigSend(receiving, sending, "old"));
    std::unique_ptr<Process> namespaced = StartServer(
        receiving.Path(), {"unshare", "--pid", "--fork", "--kill-child", NativeFerryCommand()[0]});
    ASSERT_TRUE(namespaced);
    std::vector<ChildProcess> ferry;
    ASSERT_TRUE(WaitUntil([&] { return (ferry = LivingChildren(namespaced->Id())).size() == 1; }));
    auto client = StartClient(sending.Path(), {"127.0.0.1", "big.bin"},
                              WithShortIdleLimit(NativeFerryCommand()));
    ASSERT_TRUE(WaitUntil([&] { return TransferUnderWay(receiving.Path(), {"big.bin"}); }));
    ASSERT_EQ(::kill(ferry[0].pid, SIGTERM), 0);
    // unshare passes on how its child ended.
    EXPECT_EQ(namespaced->WaitForExit(), 128 + SIGTERM);
    EXPECT_EQ(client->WaitForExit(Duration{(ShortIdleLimitSeconds() + 5) * 1000}), ExitFault);
    EXPECT_EQ(ListStored(receiving.Path()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(ReadFile(receiving / "big.bin"), "old");
}

struct MidWindowCase {
    std::string name;
    int signal;
    // The client's idle limit: the short one where only it can end the wait, otherwise the
    // default of 60 s, which the client must not wait out.
    bool shortIdleLimit;
    std::string failureLine;
    bool onWindows;
};

// With chunks on their way: a frozen server answers nothing more and the client gives up within its
// idle limit; a killed one resets the connection and the client fails at once. The old file stays.
TEST(ServerStopped, InTheMiddleOfAWindowTheClientFailsAndTheOldFileStays) {
    const MidWindowCase cases[] = {
        {"SIGSTOP, a frozen server", SIGSTOP, true, ServerTimedOut, false},
        {"SIGKILL", SIGKILL, false, "", true},
    };
    const bool windows = IsWindowsProgram(FerryCommand());
    for (const MidWindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (windows && !c.onWindows) {
            continue;
        }
        TempDir receiving;
        TempDir sending;
        const std::string old = "old";
        // A window of two keeps chunks on their way all the time and is still far from done when
        // the server stops.
        ASSERT_TRUE(PrepareBigSend(receiving, sending, old));
        std::unique_ptr<Process> server = StartServer(receiving.Path());
        ASSERT_TRUE(server);
        // This machine's own client, as above. Wine may keep a killed program's connection open
        // in its wineserver, which no client can tell from a frozen server: there only the idle
        // limit ends the wait.
        const std::vector<std::string> program = c.shortIdleLimit || windows
                                                     ? WithShortIdleLimit(NativeFerryCommand())
                                                     : NativeFerryCommand();
        auto client = StartClient(sending.Path(), {"--window=2", "127.0.0.1", "big.bin"}, program);
        ASSERT_TRUE(WaitUntil([&] { return TransferUnderWay(receiving.Path(), {"big.bin"}); }));
        ASSERT_TRUE(server->Signal(c.signal));

        EXPECT_EQ(client->WaitForExit(Duration{(ShortIdleLimitSeconds() + 5) * 1000}), ExitFault)
            << client->Output();
        // Both ends' words, should a run ever end otherwise.
        const auto story = [&] {
            return "client:\n" + client->Errors() + "server:\n" + server->Output() +
                   server->Errors();
        };
        if (!c.failureLine.empty()) {
            EXPECT_EQ(client->Output(), ConnectedToServer + c.failureLine) << story();
        } else {
            EXPECT_TRUE(client->Output() == ConnectedToServer + ServerClosedTheConnection ||
                        client->Output() == ConnectedToServer + ConnectionToServerFailed ||
                        (windows && client->Output() == ConnectedToServer + ServerTimedOut))
                << client->Output() << story();
        }
        if (c.signal == SIGSTOP) {
            // Running again, the server finds its client gone and drops its temporary file.
            ASSERT_TRUE(server->Signal(SIGCONT));
            EXPECT_TRUE(WaitUntil([&] {
                return ListStored(receiving.Path()) == std::vector<std::string>{"big.bin"};
            }));
        }
        EXPECT_EQ(ReadFile(receiving / "big.bin"), old);
    }
}

TEST(ServerStopped, AStopRequestKeepsTheFilesAlreadyStored) {
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Converse(*client, FileMessages("first", PatternBytes(3000, 1))));
    ASSERT_TRUE(Converse(*client, {"FileSend", "second", "3000", PatternBytes(1024, 2)}));
    ASSERT_TRUE(server->Signal(SIGINT));
    EXPECT_TRUE(EndsAsStopped(*server, SIGINT));
    EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"first"});
    EXPECT_EQ(ReadFile(dir / "first"), PatternBytes(3000, 1));
}

// ferry | head -n 1: the reader of the server's console goes away, and the server must go on.
TEST(ServerConsoleGone, TheServerKeepsServingWhenNothingReadsItsConsoleLines) {
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    ASSERT_TRUE(server);
    server->CloseOutput();
    for (const std::string name : {"first.bin", "second.bin"}) {
        SCOPED_TRACE(name);
        ExpectServed(dir, name, 5000);
    }
    EXPECT_FALSE(server->WaitForEnd(Duration{0})) << "the server ended";
}

}  // namespace
