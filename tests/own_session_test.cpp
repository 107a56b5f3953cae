// Two ferry ends speaking ferry's own session: the real client, with no options, against the real
// server. A file the server cannot store is answered with its reason and the others still go;
// every file's bytes are checked by their hash, through a relay that splits, joins or damages them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/relay.h"
#include "tests/support/session_peer.h"

namespace {

using namespace harness;
using namespace harness::lines;

// More console lines: the server's for a file it has no room for and for a stream it cannot follow,
// the client's for standard input to a lockstep server.
const std::string NoRoom = "Not enough disk space.\n";
const std::string NeedsAFerryServer = "Standard input needs a ferry server.\n";

constexpr std::size_t MiB = 1024 * 1024;

struct File {
    std::string name;
    std::string content;
};

void WriteFiles(const TempDir& dir, const std::vector<File>& files) {
    for (const File& file : files) {
        WriteFile(dir / file.name, file.content);
    }
}

// The client's operands: the address, then each file by its name.
std::vector<std::string> Operands(const std::vector<File>& files) {
    std::vector<std::string> operands{"127.0.0.1"};
    for (const File& file : files) {
        operands.push_back(file.name);
    }
    return operands;
}

std::string Repeated(const std::string& text, std::size_t times) {
    std::string repeated;
    for (std::size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// A name of exactly length bytes, ending in ".bin".
std::string NameOfLength(std::size_t length, char letter) {
    return std::string(length - 4, letter) + ".bin";
}

std::map<std::string, std::string> ContentsOf(const std::vector<File>& files) {
    std::map<std::string, std::string> contents;
    for (const File& file : files) {
        contents[file.name] = file.content;
    }
    return contents;
}

std::string Story(Process& client, Process& server) {
    return "client:\n" + client.Output() + client.Errors() + "server:\n" + server.Output() +
           server.Errors();
}

// Sends the files, written under sending, to a server in receiving: each is stored as it is, and
// both ends say so and nothing else.
void ExpectSentAndStored(const TempDir& sending, const TempDir& receiving,
                         const std::vector<File>& files) {
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), Operands(files));
    EXPECT_EQ(client->WaitForExit(), 0) << Story(*client, *server);
    EXPECT_EQ(client->Output(),
              ConnectedToServer + Repeated(FileSent, files.size()) + ClientConnectionEnded);
    EXPECT_EQ(client->Errors(), "");
    const std::string served = ServerStarted + ClientConnected +
                               Repeated(FileReceived, files.size()) + ServerConnectionEnded;
    EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
    EXPECT_EQ(server->Output(), served);
    EXPECT_TRUE(HoldsExactly(receiving.Path(), ContentsOf(files)));
}

TEST(OwnSession, ManyFilesInOneStreamAreStoredAsSentLongNamesAndEmptyOnesToo) {
    TempDir sending;
    TempDir receiving;
    std::vector<File> files;
    for (std::uint32_t n = 0; n < 50; ++n) {
        // 0 bytes first, then sizes on both sides of the chunk and block sizes.
        const std::size_t size = (n * 1361) % 70000;
        files.push_back({"small-" + std::to_string(n) + ".txt", PatternBytes(size, n + 1)});
    }
    files.push_back({"big.bin", PatternBytes(3 * MiB + 7, 99)});
    // Names beyond the 31 bytes of lockstep, up to the session's 255.
    for (std::size_t length : {32, 100, 255}) {
        files.push_back({NameOfLength(length, static_cast<char>('a' + length % 26)),
                         PatternBytes(length * 3, static_cast<std::uint32_t>(length))});
    }
    files.push_back({"empty-at-the-end", ""});
    WriteFiles(sending, files);

    ExpectSentAndStored(sending, receiving, files);
}

// A file's header may land just short of a full batch of frames, and a full Data frame of 1 MiB
// follow it: the sizes of the small files sweep where the batch stands when that happens.
// Each byte of a frame comes well within the idle limit, the frame as a whole never would: the
// frame's clock starts at its first byte, and the server gives up on it soon after the idle limit.
TEST(OwnSession, AFrameThatTricklesInIsGivenUpOnSoonAfterTheIdleLimit) {
    TempDir receiving;
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithShortIdleLimit(FerryCommand()));
    ASSERT_TRUE(server);
    std::string problem;
    std::optional<SessionPeer> session = SessionPeer::Open(0, problem);
    ASSERT_TRUE(session) << problem;
    std::string frame;
    ASSERT_TRUE(AppendFrame(frame, FileHeader{std::string(64, 'n'), 5, std::nullopt}));
    const auto limit = Duration{ShortIdleLimitSeconds() * 1000};
    const auto began = std::chrono::steady_clock::now();
    bool dropped = false;
    for (std::size_t at = 0; at < frame.size() && !dropped; ++at) {
        dropped = !session->SendRaw(frame.substr(at, 1)) || session->ExpectClosed(limit / 4);
    }
    EXPECT_TRUE(dropped) << "a frame that trickled in held the server";
    EXPECT_LT(std::chrono::steady_clock::now() - began, limit * 2);
    EXPECT_TRUE(server->WaitForOutput(ServerStarted + ClientConnected + ClientTimedOut))
        << server->Output();
    EXPECT_TRUE(ListDirectory(receiving.Path()).empty());
}

// Version 1's Hello holds its version and features and nothing after them: bytes that a relay
// appends would go unread, and the handshake would not bind them.
TEST(OwnSession, AHelloOfTheFirstVersionWithBytesAfterItsFieldsIsRefused) {
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    std::optional<Peer> peer = Peer::Connect();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(HelloText(1)));
    ASSERT_TRUE(peer->Expect(ExtendedAnswer));
    std::string welcome;
    ASSERT_TRUE(
        AppendFrame(welcome, Welcome{1, Feature::Folders | Feature::Resume | Feature::DryRun}));
    ASSERT_TRUE(peer->Expect(welcome));
    // Hello{1, 0} with two more bytes, then End.
    ASSERT_TRUE(
        peer->Send(std::string("\x01\x00\x00\x00\x08\x00\x01\x00\x00\x00\x00\xAB\xCD", 13)));
    std::string end;
    ASSERT_TRUE(AppendFrame(end, End{}));
    (void)peer->Send(end);
    EXPECT_TRUE(peer->ExpectClosed());
    EXPECT_TRUE(server->WaitForOutput(ServerStarted + ClientConnected + ClientOutOfStep))
        << server->Output();
}

// A client of the session's first version takes none of the features the server offers: its files
// still go one header each, and what only proposals carry is out of place for it.
TEST(OwnSession, AClientThatTakesNoFeaturesSendsFilesByTheirHeaders) {
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    std::string problem;
    std::optional<SessionPeer> session = SessionPeer::Open(0, problem);
    ASSERT_TRUE(session) << problem;
    EXPECT_EQ(session->Welcomed().features, Feature::Folders | Feature::Resume | Feature::DryRun);
    for (const char* name : {"a.txt", "b.txt"}) {
        ASSERT_TRUE(session->Send(FileHeader{name, 5, std::nullopt}));
        ASSERT_TRUE(session->SendRaw(FileFrames(std::string(name).substr(0, 1) + "1234")));
    }
    ASSERT_TRUE(session->Send(End{}));
    for (const char* name : {"a.txt", "b.txt"}) {
        const std::optional<Frame> answer = session->Receive();
        ASSERT_TRUE(answer);
        const auto* result = std::get_if<FileResult>(&*answer);
        ASSERT_NE(result, nullptr) << "frame type " << static_cast<int>(TypeOf(*answer));
        EXPECT_EQ(*result, (FileResult{FileStatus::Stored, name, ""}));
    }
    const std::optional<Frame> bye = session->Receive();
    ASSERT_TRUE(bye);
    EXPECT_TRUE(std::holds_alternative<Bye>(*bye));
    EXPECT_EQ(ReadFile(receiving / "a.txt"), "a1234");
    EXPECT_EQ(ReadFile(receiving / "b.txt"), "b1234");

    const struct {
        const char* name;
        std::uint32_t features;
        Frame frame;
    } misplaced[] = {
        {"a proposal without the features", 0,
         Propose{EntryKind::File, "c.txt", 1, 1, 0, std::nullopt}},
        {"a header with them", Feature::Folders | Feature::Resume,
         FileHeader{"c.txt", 1, std::nullopt}},
        {"folders without resume", Feature::Folders, End{}},
        {"a dry run without proposals", Feature::DryRun, End{}},
    };
    for (const auto& c : misplaced) {
        SCOPED_TRACE(c.name);
        std::optional<SessionPeer> another = SessionPeer::Open(c.features, problem);
        ASSERT_TRUE(another) << problem;
        ASSERT_TRUE(another->Send(c.frame));
        EXPECT_TRUE(another->ExpectClosed());
    }
    EXPECT_TRUE(server->WaitForOutput(ClientOutOfStep + ClientConnected + ClientOutOfStep +
                                      ClientConnected + ClientOutOfStep + ClientConnected +
                                      ClientOutOfStep))
        << server->Output();
    EXPECT_EQ(ListDirectory(receiving.Path()), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(OwnSession, AFullDataFrameAfterAHeaderJustShortOfAFullBatchGoesWhole) {
    TempDir sending;
    TempDir receiving;
    std::vector<File> files;
    const std::string big = PatternBytes(MiB, 7);
    for (std::uint32_t n = 0; n < 26; ++n) {
        files.push_back({"s-" + std::to_string(10 + n) + ".bin", PatternBytes(15900 + 20 * n, n)});
        files.push_back({NameOfLength(255, static_cast<char>('a' + n)), big});
    }
    WriteFiles(sending, files);
    ExpectSentAndStored(sending, receiving, files);
}

// What a server that follows only the basic protocol cannot take is not sent at all: the hello,
// answered "OK", and the end of the connection are all that goes.
struct LegacyCase {
    std::string name;
    std::vector<std::string> operands;
    std::string refusal;  // the client's console line
};

TEST(OwnSession, WhatOnlyTheSessionCarriesIsNotSentToALegacyServer) {
    TempDir sending;
    TempDir receiving;
    const std::string longName = NameOfLength(32, 'l');
    WriteFile(sending / longName, "a name of 32 bytes");
    WriteFile(sending / "input", "standard input");
    const LegacyCase cases[] = {
        {"standard input", {"--name=piped.txt", "127.0.0.1", "-"}, NeedsAFerryServer},
        {"a name of 32 bytes", {"127.0.0.1", longName}, "File name is longer than 31 bytes.\n"},
    };
    std::vector<std::string> legacy = FerryCommand();
    legacy.push_back("--legacy");
    std::unique_ptr<Process> server = StartServer(receiving.Path(), legacy);
    ASSERT_TRUE(server);
    std::string served = ServerStarted;
    for (const LegacyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.standardInput = sending / "input";
        auto client = StartClient(sending.Path(), c.operands, FerryCommand(), options);
        EXPECT_EQ(client->WaitForExit(), 1) << Story(*client, *server);
        EXPECT_EQ(client->Output(), ConnectedToServer + c.refusal);
        served += ClientConnected + ServerConnectionEnded;
        EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
        EXPECT_EQ(server->Output(), served);
        EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{});
    }
}

struct ReasonCase {
    std::string name;
    std::vector<File> files;
    // The one file among them that the server does not store.
    std::string refused;
    // Client options before the address, such as --name.
    std::vector<std::string> options;
    // Made on the server's side before the send.
    std::function<void(const TempDir&)> prepare;
    std::optional<std::uint64_t> fileSizeLimit;
    // The server's console line and the reason the client is told, for each build of the server.
    std::string line;
    std::string reason;
    std::string windowsLine;
    std::string windowsReasonStart;
    // What else the server's directory holds afterwards, besides the files stored.
    std::map<std::string, std::string> alsoThere;
};

TEST(OwnSession, TheServersReasonForAFileNotStoredReachesTheClientAndTheOtherFilesStillGo) {
    constexpr std::uint64_t limit = 100 * 1024;
    const ReasonCase cases[] = {
        {"a directory of that name on the server",
         {{"before.txt", "before"}, {"taken.txt", "taken"}, {"after.txt", "after"}},
         "taken.txt",
         {},
         [](const TempDir& receiving) { ::mkdir((receiving / "taken.txt").c_str(), 0755); },
         std::nullopt,
         UnusableFileName,
         "unusable file name",
         UnusableFileName,
         "unusable file name",
         {{"taken.txt", "(a directory)"}}},
        {"the name ..",
         {{"parent.txt", "parent"}},
         "parent.txt",
         {"--name=.."},
         nullptr,
         std::nullopt,
         UnusableFileName,
         "unusable file name",
         UnusableFileName,
         "unusable file name",
         {}},
        // A Windows process knows no file-size limit: its writes past it fail, as on a full disk.
        {"a file beyond the server's file-size limit",
         {{"before.txt", "before"}, {"big.bin", PatternBytes(3 * limit)}, {"after.txt", "after"}},
         "big.bin",
         {},
         nullptr,
         limit,
         NoRoom,
         "not enough disk space: a file of 307200 bytes is larger than the file-size limit "
         "(RLIMIT_FSIZE) of 102400 bytes",
         FailedToWriteFile,
         "failed to write file",
         {}},
    };
    const bool windows = IsWindowsProgram(FerryCommand());
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sending;
        TempDir receiving;
        WriteFiles(sending, c.files);
        if (c.prepare) {
            c.prepare(receiving);
        }
        SpawnOptions serverOptions;
        serverOptions.fileSizeLimit = c.fileSizeLimit;
        std::unique_ptr<Process> server =
            StartServer(receiving.Path(), FerryCommand(), serverOptions);
        ASSERT_TRUE(server);
        std::vector<std::string> arguments = c.options;
        const std::vector<std::string> operands = Operands(c.files);
        arguments.insert(arguments.end(), operands.begin(), operands.end());
        auto client = StartClient(sending.Path(), arguments);

        std::string said = ConnectedToServer;
        std::string served = ServerStarted + ClientConnected;
        std::map<std::string, std::string> stored = c.alsoThere;
        const std::string& line = windows ? c.windowsLine : c.line;
        for (const File& file : c.files) {
            const bool refused = file.name == c.refused;
            said += refused ? FileNotStored : FileSent;
            served += refused ? line : FileReceived;
            if (!refused) {
                stored[file.name] = file.content;
            }
        }
        EXPECT_EQ(client->WaitForExit(), 1) << Story(*client, *server);
        EXPECT_EQ(client->Output(), said + ClientConnectionEnded);
        const std::string told = "ferry: " + c.refused + ": the server did not store it: ";
        if (windows) {
            EXPECT_TRUE(Contains(client->Errors(), told + c.windowsReasonStart))
                << client->Errors();
        } else {
            EXPECT_EQ(client->Errors(), told + c.reason + "\n");
        }
        // The server goes on after the file it did not store, and ends as usual.
        served += ServerConnectionEnded;
        EXPECT_TRUE(server->WaitForOutput(served)) << Story(*client, *server);
        EXPECT_EQ(server->Output(), served);
        EXPECT_TRUE(HoldsExactly(receiving.Path(), stored));
    }
}

TEST(OwnSession, AClientOutsideTheAllowedNetworksIsToldWhyAndSendsNothing) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "report.pdf", "from outside");
    std::vector<std::string> command = FerryCommand();
    command.push_back("--allow=127.0.0.2");
    std::unique_ptr<Process> server = StartServer(receiving.Path(), command);
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), {"127.0.0.1", "report.pdf"});
    EXPECT_EQ(client->WaitForExit(), ExitRefused) << Story(*client, *server);
    EXPECT_EQ(client->Output(), ConnectedToServer + ServerClosedTheConnection);
    EXPECT_EQ(client->Errors(),
              "ferry: the server at 127.0.0.1 refuses this client: this server serves only some "
              "networks, and yours is not among them\n");
    EXPECT_EQ(server->Output(), ServerStarted);
    EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{});
}

TEST(OwnSession, StandardInputIsStoredUnderItsName) {
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    std::string served = ServerStarted;
    std::map<std::string, std::string> stored;
    // Of unknown size until its end, and sent in frames as it is read: none at all, and two whole
    // frames and a short one.
    for (const std::size_t size : {std::size_t{0}, 2 * MiB + 3}) {
        SCOPED_TRACE(size);
        const std::string name = "piped-" + std::to_string(size) + ".bin";
        const std::string content = PatternBytes(size, static_cast<std::uint32_t>(size) + 5);
        WriteFile(sending / "input", content);
        SpawnOptions options;
        options.standardInput = sending / "input";
        auto client = StartClient(sending.Path(), {"--name=" + name, "127.0.0.1", "-"},
                                  FerryCommand(), options);
        EXPECT_EQ(client->WaitForExit(), 0) << Story(*client, *server);
        EXPECT_EQ(client->Output(), OneFileSent);
        served += OneFileReceived;
        stored[name] = content;
        EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
        EXPECT_TRUE(HoldsExactly(receiving.Path(), stored));
    }
    EXPECT_EQ(server->Output(), served);
}

// Its size is known only at its end, so room is looked for as its bytes come: the first MiB fits,
// the second does not.
TEST(OwnSession, StandardInputIsRefusedOnceItOutgrowsTheRoom) {
    TempDir sending;
    TempDir limited;
    const bool windows = IsWindowsProgram(FerryCommand());
    constexpr std::uint64_t limit = 3 * MiB / 2;
    SpawnOptions serverOptions;
    serverOptions.fileSizeLimit = limit;
    std::unique_ptr<Process> server = StartServer(limited.Path(), FerryCommand(), serverOptions);
    ASSERT_TRUE(server);
    WriteFile(sending / "input", PatternBytes(3 * MiB));
    SpawnOptions options;
    options.standardInput = sending / "input";
    auto client = StartClient(sending.Path(), {"--name=too-big.bin", "127.0.0.1", "-"},
                              FerryCommand(), options);
    EXPECT_EQ(client->WaitForExit(), 1) << Story(*client, *server);
    EXPECT_EQ(client->Output(), ConnectedToServer + FileNotStored + ClientConnectionEnded);
    const std::string told = "ferry: too-big.bin: the server did not store it: ";
    if (windows) {
        EXPECT_TRUE(Contains(client->Errors(), told + "failed to write file")) << client->Errors();
    } else {
        EXPECT_EQ(client->Errors(), told +
                                        "not enough disk space: a file of 2097152 bytes is larger "
                                        "than the file-size limit (RLIMIT_FSIZE) of 1572864 "
                                        "bytes\n");
    }
    const std::string refused = ServerStarted + ClientConnected +
                                (windows ? FailedToWriteFile : NoRoom) + ServerConnectionEnded;
    EXPECT_TRUE(server->WaitForOutput(refused)) << server->Output();
    EXPECT_EQ(server->Output(), refused);
    EXPECT_EQ(ListDirectory(limited.Path()), std::vector<std::string>{})
        << "the part received was left";
}

TEST(OwnSession, AClientInLineIsToldItsPlaceAndHowLongItWaitedAndIsThenServed) {
    TempDir sending;
    TempDir receiving;
    const std::vector<File> files = {{"first.txt", "first"}, {"second.bin", PatternBytes(5000)}};
    WriteFiles(sending, files);
    // Served one at a time, whatever they speak.
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--max-clients=1"}));
    ASSERT_TRUE(server);

    // A lockstep client that has begun a file holds the server.
    std::optional<Peer> holder = Peer::Connect();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Exchange("FileSend"));
    auto client = StartClient(sending.Path(), Operands(files));
    const std::string place = "ferry: waiting for the server at 127.0.0.1: place 1 in line\n";
    ASSERT_TRUE(WaitUntil([&] { return Contains(client->Errors(), place); }))
        << Story(*client, *server);
    ASSERT_TRUE(Converse(*holder, {"held.txt", "4", "held"}));
    ASSERT_TRUE(holder->Exchange("EndConnection"));

    EXPECT_EQ(client->WaitForExit(), 0) << Story(*client, *server);
    EXPECT_EQ(client->Output(),
              ConnectedToServer + Repeated(FileSent, files.size()) + ClientConnectionEnded);
    const std::regex waited(R"(ferry: waited \d+ s for the server at 127\.0\.0\.1\n)");
    ASSERT_TRUE(client->Errors().starts_with(place)) << client->Errors();
    EXPECT_TRUE(std::regex_match(client->Errors().substr(place.size()), waited))
        << client->Errors();
    const std::string served = ServerStarted + OneFileReceived + ClientConnected +
                               Repeated(FileReceived, files.size()) + ServerConnectionEnded;
    EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
    EXPECT_EQ(server->Output(), served);
    std::map<std::string, std::string> stored = ContentsOf(files);
    stored["held.txt"] = "held";
    EXPECT_TRUE(HoldsExactly(receiving.Path(), stored));
}

// Sessions from one host take at most half the places, however many it opens: a client of another
// host (here the IPv6 loopback address, another address for the server) is served beside them at
// once, and the host's next session is told its place in line.
TEST(OwnSession, OneHostTakesHalfThePlacesAndAnotherHostsClientIsServedAtOnce) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "f.txt", "from another host");
    std::unique_ptr<Process> server = StartServer(
        receiving.Path(), WithOptions(FerryCommand(), {"--max-clients=4", "--idle-limit=60"}));
    ASSERT_TRUE(server);
    std::vector<SessionPeer> held;
    for (int i = 0; i < 2; ++i) {
        std::string problem;
        std::optional<SessionPeer> peer =
            SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
        ASSERT_TRUE(peer) << problem;
        held.push_back(std::move(*peer));
    }
    // Two more would fill the server's four places; they wait, told their places.
    std::vector<Peer> waiting;
    for (std::uint32_t place = 1; place <= 2; ++place) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->Send(HelloText(SessionVersion)));
        std::string toldPlace(ExtendedAnswer);
        ASSERT_TRUE(AppendFrame(toldPlace, Place{place}));
        EXPECT_TRUE(peer->Expect(toldPlace)) << place << "\n" << server->Output();
        waiting.push_back(std::move(*peer));
    }

    auto other = StartClient(sending.Path(), {"::1", "f.txt"});
    EXPECT_EQ(other->WaitForExit(), 0) << Story(*other, *server);
    EXPECT_EQ(ReadFile(receiving / "f.txt"), "from another host");
    EXPECT_TRUE(waiting.front().ExpectSilence(Duration{300}))
        << "the host's third session was served";
}

// A lobby whose every place is held by one host's clients in line gives the newest of them up for
// a client of another host, which is then in line; a newcomer of the crowding host is closed.
TEST(OwnSession, AHostThatFillsTheLineGivesAPlaceUpToAnotherHost) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "f.txt", "in line");
    std::unique_ptr<Process> server = StartServer(
        receiving.Path(), WithOptions(FerryCommand(), {"--max-clients=1", "--idle-limit=60"}));
    ASSERT_TRUE(server);
    std::string problem;
    std::optional<SessionPeer> holder =
        SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
    ASSERT_TRUE(holder) << problem;
    constexpr int LobbyPlaces = 256;
    std::vector<Peer> line;
    for (int i = 0; i < LobbyPlaces; ++i) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->Send(HelloText(SessionVersion)));
        ASSERT_TRUE(peer->Expect(ExtendedAnswer)) << i;
        line.push_back(std::move(*peer));
    }
    std::optional<Peer> sameHost = Peer::Connect();
    ASSERT_TRUE(sameHost);
    EXPECT_TRUE(sameHost->ExpectClosed()) << "a newcomer of the crowding host took a place";

    auto other = StartClient(sending.Path(), {"::1", "f.txt"});
    EXPECT_TRUE(WaitUntil([&] {
        return Contains(other->Errors(), "place " + std::to_string(LobbyPlaces) + " in line");
    })) << Story(*other, *server);
    // The newest of the line was told why it lost its place; the oldest keeps its own.
    std::string refusal;
    ASSERT_TRUE(AppendFrame(refusal, Refusal{"too many clients from your host wait for this "
                                             "server already: try again later"}));
    std::string toNewest;
    for (std::string more = line.back().ReceiveSome(); !more.empty();
         more = line.back().ReceiveSome()) {
        toNewest += more;
    }
    EXPECT_TRUE(toNewest.ends_with(refusal)) << "not told why it lost its place";
    EXPECT_TRUE(line.back().ExpectClosed());
}

TEST(OwnSession, APeerThatNeverAnswersTheHelloIsGivenUpOnUnlessTheClientIsLegacy) {
    TempDir sending;
    WriteFile(sending / "f", "content");
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    const Duration limit{ShortIdleLimitSeconds() * 1000};

    auto client =
        StartClient(sending.Path(), {"127.0.0.1", "f"}, WithShortIdleLimit(FerryCommand()));
    std::optional<Peer> silent = listener.Accept();
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->Expect("FerryHello/1"));
    EXPECT_EQ(client->WaitForExit(limit + Duration{5000}), ExitFault) << client->Output();
    EXPECT_EQ(client->Output(), ConnectedToServer + ServerTimedOut);
    EXPECT_TRUE(Contains(client->Errors(), "--legacy")) << client->Errors();

    // A legacy client waits for a lockstep server's turn for as long as it takes.
    std::vector<std::string> legacy = WithShortIdleLimit(FerryCommand());
    legacy.push_back("--legacy");
    auto patient = StartClient(sending.Path(), {"127.0.0.1", "f"}, legacy);
    std::optional<Peer> busy = listener.Accept();
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->Expect("FileSend"));
    EXPECT_TRUE(WaitUntil([&] {
        return Contains(patient->Errors(),
                        "ferry: waiting for the server at 127.0.0.1 to finish with other "
                        "clients\n");
    })) << patient->Errors();
    EXPECT_FALSE(patient->WaitForEnd(limit + Duration{1000})) << patient->Output();
    EXPECT_EQ(patient->Output(), ConnectedToServer);
    ASSERT_TRUE(patient->Signal(SIGKILL));
    EXPECT_TRUE(patient->WaitForEnd());
}

// The bytes of the files in the directory, whatever their names: a transfer's temporary file.
std::uint64_t BytesIn(const std::string& directory) {
    std::uint64_t bytes = 0;
    for (const std::string& name : ListDirectory(directory)) {
        struct stat status {};
        if (::stat((directory + "/" + name).c_str(), &status) == 0) {
            bytes += static_cast<std::uint64_t>(status.st_size);
        }
    }
    return bytes;
}

TEST(OwnSession, AFileThatShrinksWhileSentIsFileNotStoredAndTheNextFileStillIs) {
    // Small buffers between the ends bound how far the client can be ahead of what the server
    // has written.
    ASSERT_EQ(LimitSocketBuffers(64 * 1024), "");
    TempDir sending;
    TempDir receiving;
    constexpr off_t size = 64 * static_cast<off_t>(MiB);
    // Besides the buffers: a frame the server holds and one it takes in, and the client's batch.
    constexpr std::uint64_t aheadAtMost = 8 * MiB;
    WriteFile(sending / "shrinks.bin", "");
    // Sparse, so that it costs no disk.
    ASSERT_EQ(::truncate((sending / "shrinks.bin").c_str(), size), 0);
    WriteFile(sending / "after.txt", "after");
    // This machine's server, which stops at once when told, whatever ferry is under test.
    std::unique_ptr<Process> server = StartServer(receiving.Path(), NativeFerryCommand());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), {"127.0.0.1", "shrinks.bin", "after.txt"});
    ASSERT_TRUE(WaitUntil([&] { return TransferUnderWay(receiving.Path()); }))
        << Story(*client, *server);
    // Frozen, the server takes no more, and the client fills the buffers and waits.
    ASSERT_TRUE(server->Signal(SIGSTOP));
    const std::uint64_t cut = BytesIn(receiving.Path()) + aheadAtMost;
    ASSERT_LT(cut, static_cast<std::uint64_t>(size)) << "the client was too far on to be cut";
    ASSERT_EQ(::truncate((sending / "shrinks.bin").c_str(), static_cast<off_t>(cut)), 0);
    ASSERT_TRUE(server->Signal(SIGCONT));

    EXPECT_EQ(client->WaitForExit(), 1) << Story(*client, *server);
    EXPECT_EQ(client->Output(),
              ConnectedToServer + FailedToReadFile + FileSent + ClientConnectionEnded);
    EXPECT_EQ(client->Errors(),
              "ferry: cannot read shrinks.bin: it is shorter than when it was measured\n");
    const std::string served =
        ServerStarted + ClientConnected + FileReceived + ServerConnectionEnded;
    EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
    EXPECT_EQ(server->Output(), served);
    EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"after.txt", "after"}}));
}

TEST(OwnSession, AServerThatKeepsStoresASecondFileOfTheNameBesideTheFirst) {
    TempDir sending;
    TempDir receiving;
    std::vector<std::string> keeping = FerryCommand();
    keeping.push_back("--keep");
    std::unique_ptr<Process> server = StartServer(receiving.Path(), keeping);
    ASSERT_TRUE(server);
    for (const std::string content : {"the first report", "the second"}) {
        WriteFile(sending / "report.txt", content);
        auto client = StartClient(sending.Path(), {"127.0.0.1", "report.txt"});
        EXPECT_EQ(client->WaitForExit(), 0) << Story(*client, *server);
        EXPECT_EQ(client->Output(), OneFileSent);
    }
    const std::string served = ServerStarted + OneFileReceived + OneFileReceived;
    EXPECT_TRUE(server->WaitForOutput(served)) << server->Output();
    EXPECT_TRUE(HoldsExactly(
        receiving.Path(), {{"report.txt", "the first report"}, {"report (1).txt", "the second"}}));
}

// A keeping server offers a file it holds under the name at the proposed size whole, to be compared
// by its hash; a client that then cannot read its own file abandons it, and is answered for it as
// for any file, so that the answers of the files after it stay theirs.
TEST(OwnSession, AKeepingServerAnswersAFileOfferedToBeComparedThatTheClientAbandons) {
    TempDir receiving;
    WriteFile(receiving / "report.txt", "stored");
    std::vector<std::string> keeping = FerryCommand();
    keeping.push_back("--keep");
    std::unique_ptr<Process> server = StartServer(receiving.Path(), keeping);
    ASSERT_TRUE(server);
    std::string problem;
    std::optional<SessionPeer> session =
        SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
    ASSERT_TRUE(session) << problem;
    ASSERT_TRUE(session->Send(Propose{EntryKind::File, "report.txt", 6, 1, 0644, std::nullopt}));
    ASSERT_TRUE(session->Send(Propose{EntryKind::File, "after.txt", 5, 1, 0644, std::nullopt}));
    ASSERT_TRUE(session->Send(Abandon{}));
    ASSERT_TRUE(session->SendRaw(FileFrames("after")));
    ASSERT_TRUE(session->Send(End{}));
    std::vector<Frame> answers;
    while (std::optional<Frame> answer = session->Receive()) {
        answers.push_back(std::move(*answer));
        if (std::holds_alternative<Bye>(answers.back())) {
            break;
        }
    }
    ASSERT_EQ(answers.size(), 5U);
    const auto* compared = std::get_if<Offer>(&answers[0]);
    ASSERT_NE(compared, nullptr);
    EXPECT_EQ(compared->kind, OfferKind::Send);
    EXPECT_EQ(compared->offset, 6);
    const auto* abandoned = std::get_if<FileResult>(&answers[2]);
    ASSERT_NE(abandoned, nullptr);
    EXPECT_EQ(abandoned->status, FileStatus::Abandoned);
    const auto* stored = std::get_if<FileResult>(&answers[3]);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, (FileResult{FileStatus::Stored, "after.txt", ""}));
    EXPECT_TRUE(std::holds_alternative<Bye>(answers[4]));
    EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"report.txt", "stored"}, {"after.txt", "after"}}));
}

// Through a relay -----------------------------------------------------------------------------

// Between pieces: enough for the receiver to take each by itself.
constexpr Duration Pace{2};
// Long enough for the slowest row on a loaded machine.
constexpr Duration RelayPatience{90000};

enum class Damage {
    None,
    // A bit of a file's bytes: its hash no longer matches, and the server stores none of it.
    InData,
    // A bit of a frame's length: the server can no longer tell where frames end.
    InFrameHeader,
};

struct RelayRow {
    std::string name;
    Forwarding toServer;
    Forwarding toClient;
    Damage damage = Damage::None;
    // A file of this many bytes goes last; 0 for none. Rows that pace every piece take none.
    std::size_t bigSize = 0;
};

const RelayRow RelayRows[] = {
    {"PassedOnAsReceived", {}, {}, Damage::None, 3 * MiB + 5},
    {"ToServerIn1000BytePiecesAtOnce", {1000, Duration{0}}, {}, Damage::None, 3 * MiB + 5},
    {"ToServerJoinedAfterPauses", {0, Duration{20}}, {}, Damage::None, 3 * MiB + 5},
    {"ToServerIn7BytePieces", {7, Pace}, {}},
    {"ToClientIn1BytePieces", {}, {1, Pace}},
    {"BothWaysIn3And1BytePieces", {3, Pace}, {1, Pace}},
    {"ABitFlippedInAFilesBytes", {}, {}, Damage::InData},
    {"ABitFlippedInAFrameHeader", {}, {}, Damage::InFrameHeader},
};

// The files each row sends; the second is the one a row damages.
std::vector<File> RelayedFiles(std::size_t bigSize) {
    std::vector<File> files = {{"first.bin", PatternBytes(2500, 1)},
                               {NameOfLength(40, 'x'), PatternBytes(1500, 2)},
                               {"empty", ""},
                               {"last.bin", PatternBytes(1025, 4)}};
    if (bigSize > 0) {
        files.push_back({"big.bin", PatternBytes(bigSize, 5)});
    }
    return files;
}

// Where the second file's Data frame starts in the stream toward the server: after the hello, the
// Hello frame, a proposal for each file (all go before the server's first offer is back), and the
// first file's one Data frame and its end.
std::uint64_t SecondDataFrame(const std::vector<File>& files) {
    constexpr std::uint64_t header = 5;
    constexpr std::uint64_t hello = 12;               // "FerryHello/1"
    constexpr std::uint64_t helloFrame = header + 6;  // version, features
    constexpr std::uint64_t proposal = header + 36;   // kind, size, time, bits, flags, hash; path
    constexpr std::uint64_t fileEnd = header + 16;    // the hash
    std::uint64_t proposals = 0;
    for (const File& file : files) {
        proposals += proposal + file.name.size();
    }
    return hello + helloFrame + proposals + header + files[0].content.size() + fileEnd;
}

using RelayCase = EitherEndNested<RelayRow>;

class OwnSessionRelayed : public ::testing::TestWithParam<RelayCase> {};

TEST_P(OwnSessionRelayed, StoresEveryFileAsSentOrRefusesTheDamagedOne) {
    const RelayRow& row = GetParam().row;
    const bool clientNested = GetParam().nested == NestedEnd::Client;
    TempDir sending;
    TempDir receiving;
    const std::vector<File> files = RelayedFiles(row.bigSize);
    WriteFiles(sending, files);
    Forwarding toServer = row.toServer;
    if (row.damage == Damage::InData) {
        toServer.flipAt = SecondDataFrame(files) + 5 + 1000;
    } else if (row.damage == Damage::InFrameHeader) {
        // The length's first byte: the frame would be 16 MiB longer than it is.
        toServer.flipAt = SecondDataFrame(files) + 1;
    }

    Relay relay(GetParam().nested, toServer, row.toClient);
    ASSERT_TRUE(relay.IsReady()) << relay.Errors();
    std::unique_ptr<Process> server = StartServer(
        receiving.Path(), RelayedEndCommand(!clientNested), InRelayNetworkIf(!clientNested, relay));
    ASSERT_TRUE(server);
    SpawnOptions clientOptions;
    clientOptions.workingDirectory = sending.Path();
    clientOptions = InRelayNetworkIf(clientNested, relay, clientOptions);
    Process client(ClientCommand(Operands(files), RelayedEndCommand(clientNested)), clientOptions);
    auto story = [&] { return Story(client, *server) + "relay:\n" + relay.Log() + relay.Errors(); };

    const std::optional<int> status = client.WaitForExit(RelayPatience);
    ASSERT_TRUE(status) << story();
    const std::string& damaged = files[1].name;
    std::map<std::string, std::string> stored = ContentsOf(files);
    switch (row.damage) {
    case Damage::None: {
        EXPECT_EQ(*status, 0) << story();
        EXPECT_EQ(client.Output(),
                  ConnectedToServer + Repeated(FileSent, files.size()) + ClientConnectionEnded);
        const std::string served = ServerStarted + ClientConnected +
                                   Repeated(FileReceived, files.size()) + ServerConnectionEnded;
        EXPECT_TRUE(server->WaitForOutput(served, RelayPatience)) << story();
        EXPECT_EQ(server->Output(), served);
        break;
    }
    case Damage::InData: {
        EXPECT_EQ(*status, 1) << story();
        EXPECT_EQ(client.Output(), ConnectedToServer + FileSent + FileArrivedDamaged +
                                       Repeated(FileSent, files.size() - 2) +
                                       ClientConnectionEnded);
        EXPECT_EQ(client.Errors(), "ferry: " + damaged +
                                       ": the server did not store it: file arrived damaged: its "
                                       "hash differs from the sender's\n");
        const std::string served = ServerStarted + ClientConnected + FileReceived +
                                   FileArrivedDamaged + Repeated(FileReceived, files.size() - 2) +
                                   ServerConnectionEnded;
        EXPECT_TRUE(server->WaitForOutput(served, RelayPatience)) << story();
        EXPECT_EQ(server->Output(), served);
        stored.erase(damaged);
        break;
    }
    case Damage::InFrameHeader: {
        // The session ends there: the first file was stored, nothing from the damaged one on.
        EXPECT_EQ(*status, ExitFault) << story();
        EXPECT_FALSE(Contains(client.Output(), ClientConnectionEnded)) << story();
        EXPECT_LE(Occurrences(client.Output(), FileSent), 1U) << story();
        const std::string served = ServerStarted + ClientConnected + FileReceived + ClientOutOfStep;
        EXPECT_TRUE(server->WaitForOutput(served, RelayPatience)) << story();
        EXPECT_EQ(server->Output(), served);
        stored = {{files[0].name, files[0].content}};
        break;
    }
    }
    EXPECT_TRUE(HoldsExactly(receiving.Path(), stored)) << story();
}

INSTANTIATE_TEST_SUITE_P(Rows, OwnSessionRelayed,
                         ::testing::ValuesIn(WithEitherEndNested(RelayRows)),
                         [](const ::testing::TestParamInfo<RelayCase>& info) {
                             return CaseName(info.param);
                         });

}  // namespace
