// A dry run: the client proposes its run and says what the server's offers would make of each
// entry (sent, resumed, unchanged or refused), and sends no data; the server answers as it would
// and leaves its directory exactly as it was. A server that cannot answer so is sent nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rules/exit_status.h"
#include "rules/working_names.h"
#include "session/frames.h"
#include "store/partial_files.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/session_peer.h"
#include "tests/support/tree.h"

namespace {

using namespace harness;
using namespace harness::lines;

const std::string FolderNeedsAFerryServer = "A folder needs a ferry server.\n";

constexpr std::int64_t Second = 1000000000;
constexpr std::int64_t Day = 24 * 3600 * Second;
// Whole seconds, which every file system keeps as they are.
constexpr std::int64_t Then = 1700000000 * Second;
constexpr std::size_t BigSize = 200000;
constexpr std::size_t BigHeld = 50000;

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Story(Process& client, Process& server) {
    return "client:\n" + client.Output() + client.Errors() + "server:\n" + server.Output() +
           server.Errors();
}

// A path of the client's as it names it in its messages: a Windows client joins with '\'.
std::string Local(std::string path) {
    if (IsWindowsProgram(FerryCommand())) {
        std::replace(path.begin(), path.end(), '/', '\\');
    }
    return path;
}

// Everything the server's directory holds, with every time and permission bit, to be compared
// before and after.
Tree Exactly(const TempDir& directory) { return ReadTree(directory.Path(), {1, true}); }

struct Said {
    std::string words;
    // Where a Windows server's words for the system's error would differ, the words up to it.
    bool upToTheError = false;
};

TEST(DryRun, SaysWhatWouldBecomeOfEachEntryWhileTheServersDirectoryStaysAsItWas) {
    TempDir sending;
    TempDir receiving;
    const std::string big = PatternBytes(BigSize, 5);
    MakeTree(sending.Path(), {{EntryType::File, "new.txt", "a new file"},
                              {EntryType::File, "same.txt", "held already", Then},
                              {EntryType::File, "differs.txt", "other bytes", Then},
                              {EntryType::File, "big.bin", big, Then},
                              {EntryType::File, "short.bin", "ten bytes.", Then},
                              {EntryType::File, "clash", "a file where the server has a folder"},
                              {EntryType::File, "photos/sub/a.jpg", "a photo"},
                              {EntryType::File, "kept/k.txt", "k"},
                              {EntryType::File, "blocked/b.txt", "b"}});
    // A partial file of big.bin to go on from, one of short.bin that is longer than the file and
    // that a session would remove, a folder where a file would go, a file where a folder would,
    // and in a folder that a session would enter a partial file that waited too long, which its
    // sweep would remove.
    MakeTree(receiving.Path(),
             {{EntryType::File, "same.txt", "held already", Then},
              {EntryType::File, "differs.txt", "the stored!", Then},
              {EntryType::File, PartialFileName(PartialIdentity("big.bin", BigSize, Then)),
               big.substr(0, BigHeld), Now()},
              {EntryType::File, PartialFileName(PartialIdentity("short.bin", 10, Then)),
               "more than ten bytes", Now()},
              {EntryType::Directory, "clash", {}, Then},
              {EntryType::Directory, "kept", {}, Then + Second},
              {EntryType::File, "kept/.ferry-0123456789abcdef0123456789abcdef.part", "aged",
               Now() - 8 * Day},
              {EntryType::File, "blocked", "a file", Then}});
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    const Tree before = Exactly(receiving);
    const std::int64_t rootTime = ModifiedTime(receiving.Path());

    auto client =
        StartClient(sending.Path(), {"-n", "127.0.0.1", "new.txt", "same.txt", "differs.txt",
                                     "big.bin", "short.bin", "clash", "photos", "kept", "blocked"});
    EXPECT_EQ(client->WaitForExit(), ExitSomeNotStored) << Story(*client, *server);
    const Said said[] = {
        {"ferry: new.txt would be sent"},
        {"ferry: same.txt is unchanged, would not be sent\n"},
        // Its size and time are the stored file's: without --checksum, that is unchanged.
        {"ferry: differs.txt is unchanged, would not be sent\n"},
        {"ferry: big.bin would resume after 50000 of 200000 bytes\n"},
        {"ferry: short.bin would be sent"},
        {"ferry: clash: the server would not store it: unusable file name\n"},
        // In a folder that would be made, a file goes whole.
        {"ferry: " + Local("photos/sub/a.jpg") + " would be sent"},
        {"ferry: " + Local("kept/k.txt") + " would be sent"},
        {"ferry: blocked: the server would not store it: failed to create file", true},
        {"ferry: " + Local("blocked/b.txt") +
             ": the server would not store it: failed to create "
             "file",
         true},
    };
    std::size_t at = 0;
    for (const Said& words : said) {
        const std::size_t found = client->Errors().find(words.words, at);
        ASSERT_NE(found, std::string::npos) << words.words << " is not said in its place:\n"
                                            << client->Errors();
        at = found + words.words.size();
    }
    EXPECT_FALSE(Contains(client->Errors(), "same.txt would")) << client->Errors();
    EXPECT_EQ(client->Output(), ConnectedToServer + ClientConnectionEnded);

    // Its proposals hashed, a file of the same size and time that differs would go.
    auto checksum = StartClient(
        sending.Path(), {"--dry-run", "--checksum", "127.0.0.1", "same.txt", "differs.txt"});
    EXPECT_EQ(checksum->WaitForExit(), ExitSuccess) << Story(*checksum, *server);
    EXPECT_TRUE(Contains(checksum->Errors(), "ferry: same.txt is unchanged, would not be sent\n"))
        << checksum->Errors();
    EXPECT_TRUE(Contains(checksum->Errors(), "ferry: differs.txt would be sent"))
        << checksum->Errors();
    EXPECT_EQ(checksum->Output(), ConnectedToServer + ClientConnectionEnded);

    const std::string served = ServerStarted + ClientConnected + ServerConnectionEnded +
                               ClientConnected + ServerConnectionEnded;
    EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
    EXPECT_EQ(server->Output(), served);
    EXPECT_EQ(Exactly(receiving), before);
    // Nothing was made in it and then removed either.
    EXPECT_EQ(ModifiedTime(receiving.Path()), rootTime);
}

// A keeping server offers a file of the size it holds whole, to be compared by its hash: the same
// bytes would be unchanged, and others would go whole under a kept name.
TEST(DryRun, AKeepingServersFileOfTheSameBytesIsUnchanged) {
    TempDir sending;
    TempDir receiving;
    MakeTree(sending.Path(), {{EntryType::File, "same.txt", "the same bytes", Then},
                              {EntryType::File, "other.txt", "other bytes!!!", Then}});
    MakeTree(receiving.Path(), {{EntryType::File, "same.txt", "the same bytes", Then + Second},
                                {EntryType::File, "other.txt", "the same size.", Then}});
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--keep"}));
    ASSERT_TRUE(server);
    const Tree before = Exactly(receiving);
    auto client = StartClient(sending.Path(), {"-n", "127.0.0.1", "same.txt", "other.txt"});
    EXPECT_EQ(client->WaitForExit(), ExitSuccess) << Story(*client, *server);
    EXPECT_TRUE(Contains(client->Errors(), "ferry: same.txt is unchanged, would not be sent\n"))
        << client->Errors();
    EXPECT_TRUE(Contains(client->Errors(), "ferry: other.txt would be sent")) << client->Errors();
    EXPECT_TRUE(server->WaitForOutput(ClientConnected + ServerConnectionEnded)) << server->Output();
    EXPECT_EQ(Exactly(receiving), before);
}

// The server expects nothing after a dry run's offers but End, which it answers with Bye; data is
// out of step, and what it began to say is all that it does.
TEST(DryRun, TheServerTakesNoDataAfterItsOffers) {
    TempDir receiving;
    MakeTree(receiving.Path(), {{EntryType::File, "same.txt", "held", Then}});
    const Tree before = Exactly(receiving);
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    constexpr std::uint32_t DryRunFeatures = Feature::Folders | Feature::Resume | Feature::DryRun;
    std::string problem;
    std::optional<SessionPeer> session = SessionPeer::Open(DryRunFeatures, problem);
    ASSERT_TRUE(session) << problem;
    ASSERT_TRUE(session->Send(Propose{EntryKind::Directory, "n", 0, std::nullopt, 0, {}}));
    ASSERT_TRUE(session->Send(Propose{EntryKind::File, "n/x", 3, Then, 0644, {}}));
    ASSERT_TRUE(session->Send(Propose{EntryKind::File, "same.txt", 4, Then, 0644, {}}));
    ASSERT_TRUE(session->Send(End{}));
    const Frame answers[] = {Offer{OfferKind::Have, FileStatus::Stored, 0, {}, ""},
                             Offer{OfferKind::Send, FileStatus::Stored, 0, {}, ""},
                             Offer{OfferKind::Have, FileStatus::Stored, 0, {}, ""}, Bye{}};
    for (const Frame& answer : answers) {
        const std::optional<Frame> frame = session->Receive();
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, answer) << "frame type " << static_cast<int>(TypeOf(*frame));
    }

    std::optional<SessionPeer> sending = SessionPeer::Open(DryRunFeatures, problem);
    ASSERT_TRUE(sending) << problem;
    ASSERT_TRUE(sending->Send(Propose{EntryKind::File, "y", 3, Then, 0644, {}}));
    ASSERT_TRUE(sending->SendRaw(FileFrames("abc")));
    EXPECT_TRUE(sending->ExpectClosed());
    const std::string served =
        ServerStarted + ClientConnected + ServerConnectionEnded + ClientConnected + ClientOutOfStep;
    EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
    EXPECT_EQ(Exactly(receiving), before);
}

enum class Lockstep { LegacyServer, ScriptedServer, LegacyClient, LegacyClientToListener };

struct LockstepRow {
    std::string name;
    Lockstep end;
};

// A server of the basic protocol cannot say what it holds: it gets no more than the end of the
// conversation that the hello began, and with --legacy not even the hello; every file would go
// whole, and a folder, which only ferry's own session carries, could not go at all.
TEST(DryRun, AServerOfTheBasicProtocolIsSentNothingAndEveryFileWouldGoWhole) {
    const LockstepRow rows[] = {
        {"a --legacy server", Lockstep::LegacyServer},
        {"a scripted lockstep server", Lockstep::ScriptedServer},
        {"a --legacy client", Lockstep::LegacyClient},
        {"a --legacy client to a listener", Lockstep::LegacyClientToListener},
    };
    TempDir sending;
    MakeTree(sending.Path(), {{EntryType::File, "a.txt", "alpha"},
                              {EntryType::File, "b.txt", "beta"},
                              {EntryType::File, "photos/c.jpg", "a photo"}});
    for (const LockstepRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir receiving;
        const bool legacyClient =
            row.end == Lockstep::LegacyClient || row.end == Lockstep::LegacyClientToListener;
        const bool scripted =
            row.end == Lockstep::ScriptedServer || row.end == Lockstep::LegacyClientToListener;
        std::vector<std::string> client = WithOptions(FerryCommand(), {"-n"});
        if (legacyClient) {
            client.emplace_back("--legacy");
        }
        std::unique_ptr<Process> server;
        std::optional<Listener> listener;
        if (scripted) {
            listener.emplace();
            ASSERT_TRUE(listener->IsListening());
        } else {
            server = StartServer(receiving.Path(), legacyClient
                                                       ? FerryCommand()
                                                       : WithOptions(FerryCommand(), {"--legacy"}));
            ASSERT_TRUE(server);
        }

        auto files = StartClient(sending.Path(), {"127.0.0.1", "a.txt", "b.txt"}, client);
        if (listener) {
            const std::vector<std::string> hello{HelloText(1), "EndConnection"};
            EXPECT_EQ(AnswerEveryMessage(*listener),
                      legacyClient ? std::vector<std::string>{} : hello);
        }
        EXPECT_EQ(files->WaitForExit(), ExitSuccess) << files->Output() << files->Errors();
        EXPECT_EQ(files->Output(), ConnectedToServer + ClientConnectionEnded);
        EXPECT_TRUE(Contains(files->Errors(), "ferry: a.txt would be sent")) << files->Errors();
        EXPECT_TRUE(Contains(files->Errors(), "ferry: b.txt would be sent")) << files->Errors();
        if (!server) {
            continue;
        }
        auto folder = StartClient(sending.Path(), {"127.0.0.1", "a.txt", "photos"}, client);
        EXPECT_EQ(folder->WaitForExit(), ExitSomeNotStored) << folder->Output() << folder->Errors();
        EXPECT_TRUE(folder->Output().ends_with(FolderNeedsAFerryServer)) << folder->Output();
        // The server's connections end with no file.
        EXPECT_TRUE(WaitUntil([&] {
            return ServerLines(server->Output(), ClientConnected) ==
                   ServerLines(server->Output(), ServerConnectionEnded) +
                       ServerLines(server->Output(), ClientDisconnected);
        })) << server->Output();
        EXPECT_FALSE(Contains(server->Output(), FileReceived)) << server->Output();
        EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{});
    }
}

// A ferry server of an earlier version offers no dry run: the session is begun and ended with
// nothing in between, and the client says why.
TEST(DryRun, AFerryServerThatOffersNoDryRunIsSentNothing) {
    TempDir sending;
    WriteFile(sending / "a.txt", "alpha");
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    auto client = StartClient(sending.Path(), {"-n", "127.0.0.1", "a.txt"});
    constexpr std::uint32_t Proposals = Feature::Folders | Feature::Resume;
    std::string expected;
    ASSERT_TRUE(AppendFrame(expected, Hello{1, Proposals}));
    ASSERT_TRUE(AppendFrame(expected, End{}));
    const std::vector<std::string> frames = OfferFeatures(listener, Proposals);
    EXPECT_EQ(std::accumulate(frames.begin(), frames.end(), std::string()), expected);
    EXPECT_EQ(client->WaitForExit(), ExitSomeNotStored) << client->Output() << client->Errors();
    EXPECT_EQ(client->Output(), ConnectedToServer + ClientConnectionEnded);
    EXPECT_TRUE(Contains(client->Errors(), "cannot say what it would take")) << client->Errors();
    EXPECT_FALSE(Contains(client->Errors(), "would be sent")) << client->Errors();
}

}  // namespace
