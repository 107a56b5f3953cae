// --into=DIR: the run's files, folders and standard input go under DIR of the server's directory,
// whose folders are made as needed; a DIR that is a file there is refused by name and nothing is
// lost; a path that DIR makes too long is refused before it is proposed; and a server that takes
// no folders is sent nothing.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "session/frames.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/session_peer.h"
#include "tests/support/tree.h"

namespace {

using namespace harness;
using namespace harness::lines;

const std::string FolderNeedsAFerryServer = "A folder needs a ferry server.\n";

std::string Story(Process& client, Process& server) {
    return "client:\n" + client.Output() + client.Errors() + "server:\n" + server.Output() +
           server.Errors();
}

std::string Repeated(const std::string& text, std::size_t times) {
    std::string repeated;
    for (std::size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

TEST(Into, FilesFoldersAndStandardInputGoUnderItsFolderWhichIsMadeAsNeeded) {
    TempDir sending;
    TempDir receiving;
    MakeTree(sending.Path(), {{EntryType::File, "x.txt", "x"},
                              {EntryType::File, "photos/a.jpg", "a photo"},
                              {EntryType::File, "photos/sub/b.jpg", "b photo"},
                              {EntryType::Directory, "photos/empty"},
                              {EntryType::File, "piped", "from standard input"}});
    // One of its folders is there already, with what it holds.
    MakeTree(receiving.Path(), {{EntryType::File, "a/old.txt", "old"}});
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);

    auto files = StartClient(sending.Path(), {"--into=a/b", "127.0.0.1", "x.txt", "photos/"});
    EXPECT_EQ(files->WaitForExit(), ExitSuccess) << Story(*files, *server);
    EXPECT_EQ(files->Output(), ConnectedToServer + Repeated(FileSent, 3) + ClientConnectionEnded);
    SpawnOptions piped;
    piped.standardInput = sending / "piped";
    auto input = StartClient(sending.Path(), {"--into=a/b/c/", "--name=in.txt", "127.0.0.1", "-"},
                             FerryCommand(), piped);
    EXPECT_EQ(input->WaitForExit(), ExitSuccess) << Story(*input, *server);
    EXPECT_EQ(input->Output(), OneFileSent);

    TempDir expected;
    MakeTree(expected.Path(), {{EntryType::File, "a/old.txt", "old"},
                               {EntryType::File, "a/b/x.txt", "x"},
                               {EntryType::File, "a/b/photos/a.jpg", "a photo"},
                               {EntryType::File, "a/b/photos/sub/b.jpg", "b photo"},
                               {EntryType::Directory, "a/b/photos/empty"},
                               {EntryType::File, "a/b/c/in.txt", "from standard input"}});
    EXPECT_EQ(ReadTree(receiving.Path(), {0, false}), ReadTree(expected.Path(), {0, false}));
    const std::string served =
        ServerStarted + ClientConnected + Repeated(FileReceived, 3) + ServerConnectionEnded;
    EXPECT_TRUE(server->WaitForOutput(served + OneFileReceived)) << server->Output();
}

// Where DIR's first folder is a file on the server, every entry is refused with the server's
// reason and the file stays; and the client counts DIR in the longest path a frame may carry.
TEST(Into, AFolderThatIsAFileOnTheServerIsRefusedAndAPathMadeTooLongIsNotProposed) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "x.txt", "x");
    // Short enough alone, and beyond the 4096 bytes of a path under DIR's 4017.
    const std::string longName = std::string(96, 'n') + ".txt";
    WriteFile(sending / longName, "long");
    WriteFile(receiving / "a", "a file");
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);

    auto client = StartClient(sending.Path(), {"--into=a/b", "127.0.0.1", "x.txt"});
    EXPECT_EQ(client->WaitForExit(), ExitSomeNotStored) << Story(*client, *server);
    for (const char* path : {"a", "a/b", "x.txt"}) {
        EXPECT_TRUE(Contains(client->Errors(), "ferry: " + std::string(path) +
                                                   ": the server did not store it: failed to "
                                                   "create file"))
            << path << ":\n"
            << client->Errors();
    }
    EXPECT_FALSE(Contains(client->Output(), FileSent)) << client->Output();

    std::string deep = "a";
    for (int folder = 0; folder < 16; ++folder) {
        deep += "/" + std::string(250, static_cast<char>('c' + folder));
    }
    ASSERT_EQ(deep.size(), 4017U);
    auto tooLong = StartClient(sending.Path(), {"--into=" + deep, "127.0.0.1", longName});
    EXPECT_EQ(tooLong->WaitForExit(), ExitSomeNotStored) << Story(*tooLong, *server);
    EXPECT_TRUE(Contains(tooLong->Errors(), "ferry: " + longName +
                                                ": its path is longer than the 4096 bytes a path "
                                                "may have"))
        << tooLong->Errors();
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded + ClientConnected)) << server->Output();
    EXPECT_TRUE(WaitUntil([&] {
        return ServerLines(server->Output(), ServerConnectionEnded) == 2;
    })) << server->Output();
    EXPECT_FALSE(Contains(server->Output(), FileReceived)) << server->Output();
    EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"a", "a file"}}));
}

enum class Lockstep { LegacyServer, ScriptedServer, ServerWithoutFolders };

struct LockstepRow {
    std::string name;
    Lockstep end;
};

// Only ferry's own session with folders stores a file under a folder of the client's choosing:
// any other server is sent nothing of the run, and the client says why.
TEST(Into, NeedsAFerryServerThatTakesFoldersAndNothingIsSentToAnyOther) {
    const LockstepRow rows[] = {
        {"a --legacy server", Lockstep::LegacyServer},
        {"a scripted lockstep server", Lockstep::ScriptedServer},
        {"a ferry server that offers no folders", Lockstep::ServerWithoutFolders},
    };
    TempDir sending;
    WriteFile(sending / "x.txt", "x");
    for (const LockstepRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir receiving;
        std::unique_ptr<Process> server;
        std::optional<Listener> listener;
        if (row.end == Lockstep::LegacyServer) {
            server = StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--legacy"}));
            ASSERT_TRUE(server);
        } else {
            listener.emplace();
            ASSERT_TRUE(listener->IsListening());
        }

        auto client = StartClient(sending.Path(), {"--into=a", "127.0.0.1", "x.txt"});
        if (row.end == Lockstep::ServerWithoutFolders) {
            std::string expected;
            ASSERT_TRUE(AppendFrame(expected, Hello{1, 0}));
            ASSERT_TRUE(AppendFrame(expected, End{}));
            const std::vector<std::string> frames = OfferFeatures(*listener, 0);
            EXPECT_EQ(std::accumulate(frames.begin(), frames.end(), std::string()), expected);
        } else if (listener) {
            EXPECT_EQ(AnswerEveryMessage(*listener),
                      (std::vector<std::string>{HelloText(1), "EndConnection"}));
        }
        EXPECT_EQ(client->WaitForExit(), ExitSomeNotStored) << client->Output() << client->Errors();
        EXPECT_TRUE(Contains(client->Output(), ConnectedToServer + FolderNeedsAFerryServer))
            << client->Output();
        EXPECT_FALSE(Contains(client->Output(), FileSent)) << client->Output();
        EXPECT_TRUE(Contains(client->Errors(), "--into needs a ferry server that takes folders"))
            << client->Errors();
        if (server) {
            EXPECT_TRUE(server->WaitForOutput(ClientConnected + ServerConnectionEnded))
                << server->Output();
            EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{});
        }
    }
}

}  // namespace
