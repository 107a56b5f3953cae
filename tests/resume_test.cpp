// Sending only what is needed: a transfer broken anywhere goes on from the bytes the server kept,
// which wait for it no longer than a week; a file the server holds unchanged is not sent again;
// and a server that keeps every file stores a changed one beside the old. What went is counted by
// a relay between the ends, from the layout of the stream toward the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "rules/exit_status.h"
#include "rules/working_names.h"
#include "session/frames.h"
#include "store/content_hash.h"
#include "store/partial_files.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/relay.h"
#include "tests/support/tree.h"

namespace {

using namespace harness;
using namespace harness::lines;

constexpr std::int64_t Second = 1000000000;
constexpr std::int64_t Day = 24 * 3600 * Second;
constexpr std::uint64_t MiB = 1024 * 1024;
// Long enough for a few MiB through the relay on a loaded machine, under Wine.
constexpr Duration RelayPatience{90000};

// The stream toward the server: the hello, Hello, a Propose for each entry, then for each file
// offered its Data frames and FileEnd, and End.
constexpr std::uint64_t Framing = FrameHeaderSize;
constexpr std::uint64_t Opening = 12 + Framing + 6;  // "FerryHello/1", then Hello
constexpr std::uint64_t ProposeFields = 1 + 8 + 8 + 2 + 1 + 16;
constexpr std::uint64_t FileEndFrame = Framing + 16;
constexpr std::uint64_t EndFrame = Framing;
constexpr std::uint64_t RestartFrame = Framing;

std::uint64_t ProposalBytes(const std::vector<std::string>& paths) {
    std::uint64_t bytes = 0;
    for (const std::string& path : paths) {
        bytes += Framing + ProposeFields + path.size();
    }
    return bytes;
}

// The headers of Data frames of 1 MiB, as the client sends a file's bytes.
std::uint64_t DataHeaders(std::uint64_t size) { return Framing * ((size + MiB - 1) / MiB); }

// The most the client may spend on framing size bytes of data: a header for every 16 KiB, and the
// file's end.
std::uint64_t FramingAllowed(std::uint64_t size) {
    return Framing * (size / (16 * 1024) + 1) + FileEndFrame + RestartFrame;
}

std::string StoryOf(Process& client, Process& server, Relay& relay) {
    return "client:\n" + client.Output() + client.Errors() + "server:\n" + server.Output() +
           server.Errors() + "relay:\n" + relay.Log() + relay.Errors();
}

// The server's session has ended once it has written, after its last "Client Connected" line, a
// line other than "File Received".
bool SessionEnded(const std::string& output) {
    std::size_t at = output.rfind(ClientConnected);
    if (at == std::string::npos) {
        return false;
    }
    at += ClientConnected.size();
    while (output.compare(at, FileReceived.size(), FileReceived) == 0) {
        at += FileReceived.size();
    }
    return output.find('\n', at) != std::string::npos;
}

// The partial files in the directory, by name: what a broken transfer kept.
std::vector<std::string> PartialsIn(const std::string& directory) {
    static const std::regex partial(R"(\.ferry-[0-9a-f]{32}\.part)");
    std::vector<std::string> partials;
    for (const std::string& name : ListDirectory(directory)) {
        if (std::regex_match(name, partial)) {
            partials.push_back(name);
        }
    }
    return partials;
}

std::uint64_t SizeOf(const std::string& path) { return ReadFile(path).size(); }

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What a tree keeps between two ends: times at the coarser step of their systems, and executable
// bits only between POSIX ends.
TreeReading KeptBetween(const std::vector<std::string>& client,
                        const std::vector<std::string>& server) {
    const bool windows = IsWindowsProgram(client) || IsWindowsProgram(server);
    TreeReading how;
    how.timeStep = windows ? 100 : 1;
    how.executableBits = !windows;
    return how;
}

// A client and a server through a relay, the server's directory and the client's own; either end
// may be the one nested in the relay's network.
class RelayedEnds {
public:
    RelayedEnds(NestedEnd nested, Forwarding toServer, std::vector<std::string> serverOptions = {})
        : clientNested(nested == NestedEnd::Client),
          relay(nested, toServer, {}),
          serverOptions(std::move(serverOptions)) {}

    bool Start() { return relay.IsReady() && Restart(); }

    // A server in its place, as after a restart of the machine: what it kept on disk stays.
    bool Restart() {
        server.reset();
        std::vector<std::string> command = RelayedEndCommand(!clientNested);
        command.insert(command.end(), serverOptions.begin(), serverOptions.end());
        SpawnOptions options;
        options.umask = 022;
        server =
            StartServer(receiving.Path(), command, InRelayNetworkIf(!clientNested, relay, options));
        return server != nullptr;
    }

    // Sends the operands, with the client options before them, and waits for the client to end.
    std::optional<int> Send(const std::vector<std::string>& operands,
                            const std::vector<std::string>& options = {}) {
        std::vector<std::string> command = ClientCommand(options, ClientProgram());
        command.emplace_back("127.0.0.1");
        command.insert(command.end(), operands.begin(), operands.end());
        SpawnOptions spawn;
        spawn.workingDirectory = sending.Path();
        client = std::make_unique<Process>(command, InRelayNetworkIf(clientNested, relay, spawn));
        return client->WaitForExit(RelayPatience);
    }

    bool ServerSessionEnded() {
        return WaitUntil([&] { return SessionEnded(server->Output()); }, RelayPatience);
    }

    std::vector<std::string> ClientProgram() const { return RelayedEndCommand(clientNested); }
    TreeReading Kept() const {
        return KeptBetween(ClientProgram(), RelayedEndCommand(!clientNested));
    }
    std::string Story() {
        return client && server ? StoryOf(*client, *server, relay) : relay.Log() + relay.Errors();
    }

    const bool clientNested;
    Relay relay;
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server;
    std::unique_ptr<Process> client;

private:
    std::vector<std::string> serverOptions;
};

// Resuming ------------------------------------------------------------------------------------

const std::string BigPath = "photos/deep/big.bin";
const std::vector<std::string> BigTree = {"photos", "photos/deep", BigPath};
constexpr std::uint64_t BigSize = 4 * MiB + 123;
const std::string OldBig = "the big file of last year";

// Where the stream toward the server stands at a point of sending the tree.
struct Layout {
    std::uint64_t proposalsEnd = Opening + ProposalBytes(BigTree);
    std::uint64_t dataEnd = proposalsEnd + BigSize + DataHeaders(BigSize);
};

enum class AfterBreak {
    // The break came before any of the file's bytes: none were kept.
    NothingKept,
    // Some of the file's bytes were kept, and no more than came whole before the break.
    SomeKept,
    // Every byte of the file was kept, only its end not come.
    AllKept,
    // The file's end came too: the file was stored, only its answer lost.
    Stored,
};

struct BreakRow {
    std::string name;
    std::function<std::uint64_t(const Layout&)> cut;
    AfterBreak after;
    // After the break the file's first bytes change, its size and time kept: the bytes kept are
    // not the file's.
    bool changedSince = false;
    // A bit of the rest flips on its way: the whole file's hash differs, and the bytes kept go
    // with the rest.
    bool damagedOnResume = false;
};

const BreakRow BreakRows[] = {
    {"InTheProposals", [](const Layout&) { return Opening + ProposalBytes({"photos"}) + 20; },
     AfterBreak::NothingKept},
    {"MidData", [](const Layout& at) { return at.proposalsEnd + BigSize * 7 / 10; },
     AfterBreak::SomeKept},
    {"AfterTheLastDataByte", [](const Layout& at) { return at.dataEnd; }, AfterBreak::AllKept},
    {"AfterTheFileEnd", [](const Layout& at) { return at.dataEnd + FileEndFrame; },
     AfterBreak::Stored},
    {"MidDataAndTheFileChangedSince",
     [](const Layout& at) { return at.proposalsEnd + BigSize * 7 / 10; }, AfterBreak::SomeKept,
     true},
    // The flip lies beyond the first connection's cut, and within the second's rest.
    {"EarlyAndTheRestDamaged", [](const Layout& at) { return at.proposalsEnd + BigSize * 3 / 10; },
     AfterBreak::SomeKept, false, true},
};

using BreakCase = EitherEndNested<BreakRow>;

class Resume : public ::testing::TestWithParam<BreakCase> {};

TEST_P(Resume, ABrokenTransferGoesOnFromTheBytesKeptAndTheOldFileStaysUntilTheNewIsWhole) {
    const BreakRow& row = GetParam().row;
    const Layout layout;
    Forwarding toServer;
    toServer.cutAfter = row.cut(layout);
    if (row.damagedOnResume) {
        toServer.flipAt = layout.proposalsEnd + BigSize / 2;
    }
    RelayedEnds ends(GetParam().nested, toServer);
    const std::int64_t time = 1700000000 * Second + 123456700;
    MakeTree(ends.sending.Path(),
             {{EntryType::File, BigPath, PatternBytes(BigSize, 9), time, 0755}});
    MakeTree(ends.receiving.Path(), {{EntryType::File, BigPath, OldBig, time - Day}});
    ASSERT_TRUE(ends.Start()) << ends.relay.Errors();
    const std::string stored = ends.receiving / BigPath;
    const std::string deep = ends.receiving / "photos/deep";

    // The first send breaks.
    EXPECT_EQ(ends.Send({"photos"}), ExitFault) << ends.Story();
    ASSERT_TRUE(ends.relay.CarriedOver(1)) << ends.Story();
    ASSERT_TRUE(ends.ServerSessionEnded()) << ends.Story();
    const std::vector<std::string> partials = PartialsIn(deep);
    std::uint64_t kept = 0;
    if (row.after == AfterBreak::NothingKept || row.after == AfterBreak::Stored) {
        EXPECT_EQ(partials, std::vector<std::string>{}) << ends.Story();
    } else {
        ASSERT_EQ(partials.size(), 1U) << ends.Story();
        kept = SizeOf(deep + "/" + partials[0]);
        EXPECT_GT(kept, 0U);
        EXPECT_LE(kept, *toServer.cutAfter - layout.proposalsEnd);
        if (row.after == AfterBreak::AllKept) {
            EXPECT_EQ(kept, BigSize) << "the cut fell elsewhere than after the last data byte: "
                                        "the client's Data frames are no longer of 1 MiB";
        }
    }
    if (row.after == AfterBreak::Stored) {
        EXPECT_EQ(ReadFile(stored), ReadFile(ends.sending / BigPath));
    } else {
        EXPECT_EQ(ReadFile(stored), OldBig) << "the old file did not stay until the new was whole";
    }

    if (row.changedSince) {
        std::string changed = ReadFile(ends.sending / BigPath);
        changed[100] = static_cast<char>(changed[100] ^ 0x55);
        WriteFile(ends.sending / BigPath, changed);
        SetModifiedTime(ends.sending / BigPath, time);
    }
    // The second goes on from there.
    if (row.damagedOnResume) {
        EXPECT_EQ(ends.Send({"photos"}), 1) << ends.Story();
        EXPECT_EQ(ends.client->Output(),
                  ConnectedToServer + FileArrivedDamaged + ClientConnectionEnded);
        EXPECT_TRUE(ends.server->WaitForOutput(ServerConnectionEnded)) << ends.Story();
        EXPECT_EQ(PartialsIn(deep), std::vector<std::string>{}) << "the damaged bytes were kept";
        EXPECT_EQ(ReadFile(stored), OldBig);
        return;
    }
    EXPECT_EQ(ends.Send({"photos"}), 0) << ends.Story();
    EXPECT_EQ(ends.client->Output(), ConnectedToServer +
                                         (row.after == AfterBreak::Stored ? "" : FileSent) +
                                         ClientConnectionEnded);
    const std::optional<Carried> carried = ends.relay.CarriedOver(2);
    ASSERT_TRUE(carried) << ends.Story();
    const std::uint64_t opening = layout.proposalsEnd + EndFrame;
    if (row.after == AfterBreak::Stored) {
        EXPECT_EQ(carried->toServer, opening) << "a file the server stored was sent again";
    } else {
        const std::uint64_t rest = row.changedSince ? BigSize : BigSize - kept;
        EXPECT_LE(carried->toServer, opening + rest + FramingAllowed(rest))
            << kept << " bytes were kept";
        EXPECT_GE(carried->toServer, opening + rest) << kept << " bytes were kept";
    }
    EXPECT_TRUE(ends.server->WaitForOutput(ServerConnectionEnded)) << ends.Story();
    EXPECT_EQ(ReadTree(ends.receiving / "photos", ends.Kept()),
              ReadTree(ends.sending / "photos", ends.Kept()))
        << ends.Story();
}

INSTANTIATE_TEST_SUITE_P(Breaks, Resume, ::testing::ValuesIn(WithEitherEndNested(BreakRows)),
                         [](const ::testing::TestParamInfo<BreakCase>& info) {
                             return CaseName(info.param);
                         });

// Expiry --------------------------------------------------------------------------------------

struct PlantedPartial {
    std::string path;
    std::int64_t age;
    bool removed;
};

// Kept partial files wait a week: an older one goes at the server's start, or when a session
// first enters its directory, and a younger one stays; a name of another pattern is never taken.
TEST(Expiry, APartialFileOlderThanAWeekIsRemovedAtTheStartOrWhenItsDirectoryIsEntered) {
    const PlantedPartial planted[] = {
        {".ferry-0123456789abcdef0123456789abcdef.part", 8 * Day, true},
        {".ferry-1123456789abcdef0123456789abcdef.part", 6 * Day, false},
        {".ferry-0123456789ABCDEF0123456789ABCDEF.part", 8 * Day, false},
        {"photos/.ferry-2123456789abcdef0123456789abcdef.part", 8 * Day, true},
        {"photos/.ferry-3123456789abcdef0123456789abcdef.part", 6 * Day, false},
    };
    TempDir sending;
    TempDir receiving;
    MakeTree(sending.Path(), {{EntryType::File, "photos/a.txt", "a"}});
    std::vector<TreeEntry> partials;
    for (const PlantedPartial& partial : planted) {
        partials.push_back({EntryType::File, partial.path, "kept bytes", Now() - partial.age});
    }
    MakeTree(receiving.Path(), partials);
    auto there = [&](const PlantedPartial& partial) {
        return ReadTree(receiving.Path(), {0, false}).entries.count(partial.path) == 1;
    };

    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    for (const PlantedPartial& partial : planted) {
        if (partial.path.find('/') == std::string::npos) {
            EXPECT_EQ(there(partial), !partial.removed) << partial.path << " at the start";
        }
    }
    auto client = StartClient(sending.Path(), {"127.0.0.1", "photos"});
    EXPECT_EQ(client->WaitForExit(), 0) << client->Output() << client->Errors();
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << server->Output();
    for (const PlantedPartial& partial : planted) {
        EXPECT_EQ(there(partial), !partial.removed) << partial.path << " after the session";
    }
    EXPECT_EQ(ReadFile(receiving / "photos/a.txt"), "a");
}

struct ExpiryRow {
    std::string name;
    std::string path;
    // Whether the server starts again between the two sends.
    bool restarted;
};

const ExpiryRow ExpiryRows[] = {
    {"AtTheTopAtTheServersStart", "big.bin", true},
    {"InAFolderWhenItIsEntered", "photos/big.bin", false},
};

using ExpiryCase = EitherEndNested<ExpiryRow>;

class ExpiredPartial : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiredPartial, IsNeverOfferedAndTheWholeFileGoesAgain) {
    const ExpiryRow& row = GetParam().row;
    const std::string operand = row.path.substr(0, row.path.find('/'));
    const std::string directory = row.path.find('/') == std::string::npos ? "" : "/photos";
    const std::vector<std::string> proposed = directory.empty()
                                                  ? std::vector<std::string>{row.path}
                                                  : std::vector<std::string>{"photos", row.path};
    const std::uint64_t size = 2 * MiB + 5;
    Forwarding toServer;
    // Past the first Data frame, which is kept whole.
    toServer.cutAfter = Opening + ProposalBytes(proposed) + size * 3 / 4;
    RelayedEnds ends(GetParam().nested, toServer);
    MakeTree(ends.sending.Path(),
             {{EntryType::File, row.path, PatternBytes(size, 3), 1700000000 * Second}});
    ASSERT_TRUE(ends.Start()) << ends.relay.Errors();
    const std::string kept = ends.receiving.Path() + directory;

    EXPECT_EQ(ends.Send({operand}), ExitFault) << ends.Story();
    ASSERT_TRUE(ends.ServerSessionEnded()) << ends.Story();
    const std::vector<std::string> partials = PartialsIn(kept);
    ASSERT_EQ(partials.size(), 1U) << ends.Story();
    SetModifiedTime(kept + "/" + partials[0], Now() - 8 * Day);
    if (row.restarted) {
        ASSERT_TRUE(ends.Restart());
        EXPECT_EQ(PartialsIn(kept), std::vector<std::string>{}) << "not removed at the start";
    }

    EXPECT_EQ(ends.Send({operand}), 0) << ends.Story();
    const std::optional<Carried> carried = ends.relay.CarriedOver(2);
    ASSERT_TRUE(carried) << ends.Story();
    EXPECT_GE(carried->toServer, Opening + ProposalBytes(proposed) + size + EndFrame)
        << "the expired bytes were offered";
    EXPECT_TRUE(ends.server->WaitForOutput(ServerConnectionEnded)) << ends.Story();
    EXPECT_EQ(ReadTree(ends.receiving.Path(), ends.Kept()),
              ReadTree(ends.sending.Path(), ends.Kept()))
        << ends.Story();
}

INSTANTIATE_TEST_SUITE_P(Rows, ExpiredPartial, ::testing::ValuesIn(WithEitherEndNested(ExpiryRows)),
                         [](const ::testing::TestParamInfo<ExpiryCase>& info) {
                             return CaseName(info.param);
                         });

// More partial files than the server holds open at once, as a server stopped in the middle of
// many transfers leaves: those past the limit are not continued, and the files go whole, and then
// their partial files, of no more use, go with them rather than wait out their week.
TEST(ManyPartials, ThoseNotContinuedAreRemovedWhenTheirFilesAreStoredWhole) {
    constexpr int Files = 200;
    constexpr std::size_t Size = 20000;
    constexpr std::int64_t Time = 1700000000 * Second;
    TempDir sending;
    TempDir receiving;
    std::vector<TreeEntry> files;
    std::vector<TreeEntry> partials;
    for (int number = 0; number < Files; ++number) {
        const std::string path = "many/f" + std::to_string(1000 + number) + ".bin";
        const std::string content = PatternBytes(Size, static_cast<std::uint32_t>(number));
        files.push_back({EntryType::File, path, content, Time});
        const std::string partial = PartialFileName(PartialIdentity(path, Size, Time));
        partials.push_back(
            {EntryType::File, "many/" + partial, content.substr(0, Size / 2), Now()});
    }
    MakeTree(sending.Path(), files);
    MakeTree(receiving.Path(), partials);
    std::vector<std::string> command = FerryCommand();
    command.emplace_back("--verbose");
    std::unique_ptr<Process> server = StartServer(receiving.Path(), command);
    ASSERT_TRUE(server);

    auto client = StartClient(sending.Path(), {"127.0.0.1", "many"});
    EXPECT_EQ(client->WaitForExit(), 0) << client->Output() << client->Errors();
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << server->Output();
    // The planted names are the files' own: some of them were continued.
    EXPECT_TRUE(Contains(server->Output() + server->Errors(), " resumes after 10000 bytes"))
        << server->Output() << server->Errors();
    EXPECT_EQ(PartialsIn(receiving / "many"), std::vector<std::string>{});
    const TreeReading kept = KeptBetween(FerryCommand(), FerryCommand());
    EXPECT_EQ(ReadTree(receiving.Path(), kept), ReadTree(sending.Path(), kept));
}

// Only what changed ---------------------------------------------------------------------------

const std::vector<std::string> SmallTree = {"photos", "photos/a.txt", "photos/sub",
                                            "photos/sub/b.bin"};
const std::string Changing = "photos/sub/b.bin";
constexpr std::uint64_t ChangingSize = 200000;
// A whole number of the Windows step, so that a nanosecond more is lost on a Windows end.
constexpr std::int64_t ChangingTime = 1700000000 * Second + 123456700;

struct ChangeRow {
    std::string name;
    std::function<void(const std::string& file)> change;
    bool checksum;
    // Whether the changed file goes again, between two POSIX ends and with a Windows end.
    bool sent;
    bool sentWithAWindowsEnd;
    // Whether the server ends with the file's old bytes, not the new ones.
    bool oldStays = false;
    // Whether the stored time may be either, as the bytes are the same.
    bool eitherTime = false;
};

void Unchanged(const std::string& /*file*/) {}

void Touched(const std::string& file) { SetModifiedTime(file, ChangingTime + Second); }

void TouchedBy1ns(const std::string& file) { SetModifiedTime(file, ChangingTime + 1); }

void Grown(const std::string& file) {
    WriteFile(file, ReadFile(file) + "!");
    SetModifiedTime(file, ChangingTime);
}

void OtherBytesSameSizeAndTime(const std::string& file) {
    WriteFile(file, PatternBytes(ChangingSize, 77));
    SetModifiedTime(file, ChangingTime);
}

const ChangeRow ChangeRows[] = {
    {"Unchanged", Unchanged, false, false, false},
    {"UnchangedWithChecksum", Unchanged, true, false, false},
    {"Touched", Touched, false, true, true},
    {"TouchedWithChecksum", Touched, true, false, false, false, true},
    // Below the step of a Windows file system's times, which compares them at that step.
    {"TouchedBy1ns", TouchedBy1ns, false, true, false},
    {"Grown", Grown, false, true, true},
    // The quick check looks at sizes and times alone.
    {"OtherBytesSameSizeAndTime", OtherBytesSameSizeAndTime, false, false, false, true},
    {"OtherBytesSameSizeAndTimeWithChecksum", OtherBytesSameSizeAndTime, true, true, true},
};

using ChangeCase = EitherEndNested<ChangeRow>;

class OnlyWhatChanged : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(OnlyWhatChanged, GoesAgainAndTheRestOfTheTreeSendsNoDataAndSaysNothing) {
    const ChangeRow& row = GetParam().row;
    RelayedEnds ends(GetParam().nested, {});
    MakeTree(ends.sending.Path(),
             {{EntryType::File, "photos/a.txt", "alpha", 1700000000 * Second + 5},
              {EntryType::File, Changing, PatternBytes(ChangingSize, 5), ChangingTime}});
    ASSERT_TRUE(ends.Start()) << ends.relay.Errors();
    const std::vector<std::string> options =
        row.checksum ? std::vector<std::string>{"--checksum"} : std::vector<std::string>{};
    ASSERT_EQ(ends.Send({"photos"}, options), 0) << ends.Story();
    ASSERT_TRUE(ends.server->WaitForOutput(ServerConnectionEnded)) << ends.Story();

    const bool windows = IsWindowsProgram(ends.ClientProgram()) ||
                         IsWindowsProgram(RelayedEndCommand(!ends.clientNested));
    const bool sent = windows ? row.sentWithAWindowsEnd : row.sent;
    const Tree before = ReadTree(ends.sending.Path(), ends.Kept());
    row.change(ends.sending / Changing);
    const Tree after = ReadTree(ends.sending.Path(), ends.Kept());

    EXPECT_EQ(ends.Send({"photos"}, options), 0) << ends.Story();
    EXPECT_EQ(ends.client->Output(),
              ConnectedToServer + (sent ? FileSent : "") + ClientConnectionEnded);
    const std::optional<Carried> carried = ends.relay.CarriedOver(2);
    ASSERT_TRUE(carried) << ends.Story();
    const std::uint64_t opening = Opening + ProposalBytes(SmallTree) + EndFrame;
    if (sent) {
        const std::uint64_t size = SizeOf(ends.sending / Changing);
        EXPECT_GE(carried->toServer, opening + size);
        EXPECT_LE(carried->toServer, opening + size + FramingAllowed(size));
    } else {
        EXPECT_EQ(carried->toServer, opening) << "data went for an unchanged file";
    }
    EXPECT_TRUE(WaitUntil([&] {
        return Occurrences(ends.server->Output(), ServerConnectionEnded) == 2;
    })) << ends.Story();
    const Tree stored = ReadTree(ends.receiving.Path(), ends.Kept());
    if (row.eitherTime) {
        EXPECT_TRUE(stored == before || stored == after) << Listing(stored) << "\n"
                                                         << Listing(after);
    } else {
        EXPECT_EQ(stored, row.oldStays ? before : after);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, OnlyWhatChanged,
                         ::testing::ValuesIn(WithEitherEndNested(ChangeRows)),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             return CaseName(info.param);
                         });

// A server that keeps every file compares contents alone: the same bytes under another time are
// not stored again, other bytes go beside the old file even under the old size and time, and
// nothing is replaced; whether the client sends the files' hashes or not.
TEST(KeepingServer, StoresAChangedFileOfATreeBesideTheOldAndSkipsTheSameContent) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--checksum"}}) {
        SCOPED_TRACE(options.empty() ? "without hashes" : "with --checksum");
        TempDir sending;
        TempDir receiving;
        const std::int64_t time = 1700000004 * Second;
        MakeTree(sending.Path(),
                 {{EntryType::File, "photos/a.txt", "alpha", 1700000001 * Second},
                  {EntryType::File, "photos/b.txt", "beta", 1700000002 * Second},
                  {EntryType::File, "photos/sub/c.txt", "gamma", 1700000003 * Second},
                  {EntryType::File, "photos/sub/d.txt", "delta", time}});
        std::vector<std::string> keeping = FerryCommand();
        keeping.emplace_back("--keep");
        std::unique_ptr<Process> server = StartServer(receiving.Path(), keeping);
        ASSERT_TRUE(server);
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"127.0.0.1", "photos"});
        auto first = StartClient(sending.Path(), arguments);
        ASSERT_EQ(first->WaitForExit(), 0) << first->Output() << first->Errors();

        WriteFile(sending / "photos/b.txt", "beta, the second");
        SetModifiedTime(sending / "photos/sub/c.txt", 1700000099 * Second);
        WriteFile(sending / "photos/sub/d.txt", "DELTA");
        SetModifiedTime(sending / "photos/sub/d.txt", time);
        auto second = StartClient(sending.Path(), arguments);
        EXPECT_EQ(second->WaitForExit(), 0) << second->Output() << second->Errors();
        EXPECT_EQ(second->Output(),
                  ConnectedToServer + FileSent + FileSent + ClientConnectionEnded);
        EXPECT_TRUE(WaitUntil([&] {
            return Occurrences(server->Output(), ServerConnectionEnded) == 2;
        })) << server->Output();

        TempDir expected;
        MakeTree(expected.Path(), {{EntryType::File, "photos/a.txt", "alpha"},
                                   {EntryType::File, "photos/b.txt", "beta"},
                                   {EntryType::File, "photos/b (1).txt", "beta, the second"},
                                   {EntryType::File, "photos/sub/c.txt", "gamma"},
                                   {EntryType::File, "photos/sub/d.txt", "delta"},
                                   {EntryType::File, "photos/sub/d (1).txt", "DELTA"}});
        EXPECT_EQ(ReadTree(receiving.Path(), {0, false}), ReadTree(expected.Path(), {0, false}));
    }
}

// Planted partial files ---------------------------------------------------------------------------

// The name the server gives the partial file of a file by its path, size and time: anyone who may
// write in its directory can foretell it.
std::string PartialNameFor(const std::string& path, std::int64_t size, std::int64_t modified) {
    ContentHash identity;
    identity.Add(path);
    identity.Add(std::string(1, '\0') + std::to_string(size) + " " + std::to_string(modified));
    return PartialFileName(identity.Digest());
}

enum class Plant {
    // What a broken transfer of the server's own leaves: 0644, one name.
    OwnFile,
    // Another name of a file outside the directory.
    HardLink,
    // A file that anyone may rewrite between the offer and the data.
    WritableByAll,
    WritableByGroup,
    // A file of another user, who can rewrite it.
    OtherUsers,
};

struct PlantRow {
    std::string name;
    Plant plant;
    bool continued;
    // Only POSIX keeps owners and write bits that the server can check.
    bool posixOnly;
};

std::ostream& operator<<(std::ostream& out, const PlantRow& row) { return out << row.name; }

const std::vector<PlantRow> PlantRows = {
    {"OwnFile", Plant::OwnFile, true, false},
    {"HardLink", Plant::HardLink, false, false},
    {"WritableByAll", Plant::WritableByAll, false, true},
    {"WritableByGroup", Plant::WritableByGroup, false, true},
    {"OtherUsers", Plant::OtherUsers, false, true},
};

class PlantedPartialFile : public ::testing::TestWithParam<PlantRow> {};

// A partial file is continued only when it is the server's alone: one planted under the name that
// the server foretells is removed and the file goes whole, and a file it names elsewhere is left
// as it was.
TEST_P(PlantedPartialFile, IsContinuedOnlyWhenTheServersAloneAndNothingOutsideIsTouched) {
    const PlantRow& row = GetParam();
    const bool windows = IsWindowsProgram(FerryCommand());
    if (row.posixOnly && windows) {
        GTEST_SKIP() << "a Windows server checks no owner and no write bits";
    }
    TempDir sending;
    TempDir receiving;
    TempDir outside;
    const std::string content = PatternBytes(300000, 7);
    const std::int64_t modified = 1700000000 * Second;
    MakeTree(sending.Path(), {{EntryType::File, "planted.bin", content, modified}});
    const std::string kept = content.substr(0, 100000);
    const std::string partial = receiving / PartialNameFor("planted.bin", 300000, modified);
    const std::string victim = outside / "victim";
    struct stat victimBefore {};
    if (row.plant == Plant::HardLink) {
        WriteFile(victim, kept);
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        ASSERT_EQ(::link(victim.c_str(), partial.c_str()), 0);
        ASSERT_EQ(::stat(victim.c_str(), &victimBefore), 0);
    } else {
        WriteFile(partial, kept);
        const mode_t mode = row.plant == Plant::WritableByAll     ? 0666
                            : row.plant == Plant::WritableByGroup ? 0664
                                                                  : 0644;
        ASSERT_EQ(::chmod(partial.c_str(), mode), 0);
        if (row.plant == Plant::OtherUsers) {
            ASSERT_EQ(::geteuid(), 0U) << "only root can give a file to another user";
            ASSERT_EQ(::chown(partial.c_str(), 65534, 65534), 0);
        }
    }
    SpawnOptions options;
    // A group that may write stored files does not make a partial file group-writable.
    options.umask = 002;
    std::vector<std::string> verbose = FerryCommand();
    verbose.emplace_back("--verbose");
    std::unique_ptr<Process> server = StartServer(receiving.Path(), verbose, options);
    ASSERT_TRUE(server);
    std::unique_ptr<Process> client = StartClient(sending.Path(), {"127.0.0.1", "planted.bin"});
    ASSERT_EQ(client->WaitForExit(), 0) << client->Output() << client->Errors();
    ASSERT_TRUE(WaitUntil([&] { return SessionEnded(server->Output()); })) << server->Output();

    EXPECT_EQ(Contains(server->Errors(), "resumes after 100000 bytes"), row.continued)
        << server->Errors();
    EXPECT_EQ(ReadFile(receiving / "planted.bin"), content);
    EXPECT_EQ(PartialsIn(receiving.Path()), std::vector<std::string>{});
    struct stat stored {};
    ASSERT_EQ(::stat((receiving / "planted.bin").c_str(), &stored), 0);
    if (!windows) {
        EXPECT_EQ(stored.st_mode & 07777, 0664U);
        EXPECT_EQ(stored.st_uid, ::geteuid());
    }
    if (row.plant == Plant::HardLink) {
        struct stat victimAfter {};
        ASSERT_EQ(::stat(victim.c_str(), &victimAfter), 0);
        EXPECT_NE(stored.st_ino, victimAfter.st_ino);
        EXPECT_EQ(ReadFile(victim), kept);
        EXPECT_EQ(victimAfter.st_mode, victimBefore.st_mode);
        EXPECT_EQ(victimAfter.st_mtim.tv_sec, victimBefore.st_mtim.tv_sec);
        EXPECT_EQ(victimAfter.st_mtim.tv_nsec, victimBefore.st_mtim.tv_nsec);
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedPartialFile, ::testing::ValuesIn(PlantRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
