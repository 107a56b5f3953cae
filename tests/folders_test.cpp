// Folders through ferry's own session: a tree arrives whole, with its empty directories, times
// and executable bits; links and special files in it are named and not sent; no path a client
// proposes, and no link planted in the server's directory, leads outside that directory; and a
// server that speaks only the lockstep protocol is sent no folder at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "rules/names.h"
#include "session/frames.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/session_peer.h"
#include "tests/support/tree.h"

namespace {

// The tests and the ferry they run are built alike, so the test's own build tells the server's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool BuiltWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool BuiltWithAddressSanitizer = true;
#else
constexpr bool BuiltWithAddressSanitizer = false;
#endif
#else
constexpr bool BuiltWithAddressSanitizer = false;
#endif

using namespace harness;
using namespace harness::lines;

const std::string FolderNeedsAFerryServer = "A folder needs a ferry server.\n";

constexpr std::int64_t Second = 1000000000;
constexpr std::size_t MiB = 1024 * 1024;

std::string Repeated(const std::string& text, std::size_t times) {
    std::string repeated;
    for (std::size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

std::string Story(Process& client, Process& server) {
    return "client:\n" + client.Output() + client.Errors() + "server:\n" + server.Output() +
           server.Errors();
}

// A server whose umask lets every executable bit through and no write bit for others, whatever the
// test process's is.
std::unique_ptr<Process> StartTreeServer(const std::string& directory,
                                         const std::vector<std::string>& command = FerryCommand()) {
    SpawnOptions options;
    options.umask = 022;
    return StartServer(directory, command, options);
}

// What a tree keeps between two ends: times at the coarser step of their systems, and executable
// bits only between POSIX ends, as a Windows file has none.
TreeReading Kept(const std::vector<std::string>& client, const std::vector<std::string>& server) {
    const bool windows = IsWindowsProgram(client) || IsWindowsProgram(server);
    TreeReading how;
    how.timeStep = windows ? 100 : 1;
    how.executableBits = !windows;
    return how;
}

std::size_t FilesIn(const Tree& tree) {
    std::size_t files = 0;
    for (const auto& [path, node] : tree.entries) {
        files += node.type == EntryType::File ? 1 : 0;
    }
    return files;
}

// Which build plays each end. With a Windows ferry under test: Windows to Windows, and Windows to
// this machine's ferry both ways, so that names and times cross between the two systems; the
// names stay the same whatever is under test, as the tests are listed before they run.
struct Pairing {
    std::string name;
    bool nativeClient;
    bool nativeServer;

    std::vector<std::string> Client() const {
        return nativeClient ? NativeFerryCommand() : FerryCommand();
    }
    std::vector<std::string> Server() const {
        return nativeServer ? NativeFerryCommand() : FerryCommand();
    }
};

void PrintTo(const Pairing& pairing, std::ostream* out) { *out << pairing.name; }

const Pairing Pairings[] = {{"TestedToTested", false, false},
                            {"TestedToNative", false, true},
                            {"NativeToTested", true, false}};

// Times with nanoseconds in them, that a system with a coarser step rounds down; the seconds are
// each entry's own, so that a time given to the wrong entry shows.
std::int64_t At(std::int64_t seconds, std::int64_t nanoseconds) {
    return (1700000000 + seconds) * Second + nanoseconds;
}

const std::vector<TreeEntry> Photos = {
    {EntryType::Directory, "photos", {}, At(0, 111111111)},
    {EntryType::File, "photos/readme.txt", "read me", At(1, 123456789)},
    {EntryType::File, "photos/run.sh", "echo ran\n", At(2, 1), 0755},
    {EntryType::File, "photos/mine.sh", "echo mine\n", At(3, 999999999), 0744},
    {EntryType::File, "photos/.hidden", "a dot file", At(4, 500)},
    {EntryType::File, "photos/nothing", "", At(5, 0)},
    {EntryType::Directory, "photos/empty", {}, At(6, 6)},
    {EntryType::Directory, "photos/empty/and empty inside", {}, At(7, 77)},
    {EntryType::File, "photos/2024/Sommer in Köln/Ελλάδα/日本 写真 ①.jpg", PatternBytes(300001, 3),
     At(8, 888)},
    {EntryType::Directory, "photos/2024/Sommer in Köln", {}, At(9, 999)},
    {EntryType::File, "photos/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/deep.txt", "deep down",
     At(10, 10)},
    {EntryType::File, "photos/big.bin", PatternBytes(2 * MiB + 3, 4), At(11, 11)},
    {EntryType::File, "notes.txt", "a file beside the folder", At(12, 12)},
};

class Folders : public ::testing::TestWithParam<Pairing> {};

TEST_P(Folders, ATreeArrivesWholeWithItsEmptyDirectoriesTimesAndExecutableBits) {
    const Pairing& ends = GetParam();
    TempDir sending;
    TempDir receiving;
    MakeTree(sending.Path(), Photos);
    std::unique_ptr<Process> server = StartTreeServer(receiving.Path(), ends.Server());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), {"127.0.0.1", "photos", "notes.txt"}, ends.Client());

    const TreeReading how = Kept(ends.Client(), ends.Server());
    const Tree sent = ReadTree(sending.Path(), how);
    EXPECT_EQ(client->WaitForExit(), 0) << Story(*client, *server);
    // A line for each file stored; none for a directory.
    EXPECT_EQ(client->Output(),
              ConnectedToServer + Repeated(FileSent, FilesIn(sent)) + ClientConnectionEnded);
    EXPECT_EQ(client->Errors(), "");
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << Story(*client, *server);
    EXPECT_EQ(ReadTree(receiving.Path(), how), sent) << Story(*client, *server);
}

INSTANTIATE_TEST_SUITE_P(Pairings, Folders, ::testing::ValuesIn(Pairings),
                         [](const ::testing::TestParamInfo<Pairing>& info) {
                             return info.param.name;
                         });

struct OperandRow {
    std::string operand;
    // A path only a Windows client reads as one.
    bool windowsOnly = false;
};

TEST(Folders, AFolderIsStoredUnderItsBaseNameHoweverItIsNamed) {
    const OperandRow rows[] = {
        {"photos"},       {"photos/"},       {"./photos"},
        {"outer/photos"}, {"outer/photos/"}, {"outer\\photos\\", true},
    };
    const bool windowsClient = IsWindowsProgram(FerryCommand());
    TempDir sending;
    const TreeEntry photo{EntryType::File, "photos/a.jpg", "a photo", At(1, 1)};
    TreeEntry outerPhoto = photo;
    outerPhoto.path = "outer/" + photo.path;
    MakeTree(sending.Path(), {photo,
                              outerPhoto,
                              {EntryType::Directory, "photos", {}, At(2, 2)},
                              {EntryType::Directory, "outer/photos", {}, At(2, 2)}});
    const TreeReading how = Kept(FerryCommand(), FerryCommand());
    const Tree expected = ReadTree(sending / "outer", how);
    for (const OperandRow& row : rows) {
        if (row.windowsOnly && !windowsClient) {
            continue;
        }
        SCOPED_TRACE(row.operand);
        TempDir receiving;
        std::unique_ptr<Process> server = StartTreeServer(receiving.Path());
        ASSERT_TRUE(server);
        auto client = StartClient(sending.Path(), {"127.0.0.1", row.operand});
        ASSERT_EQ(client->WaitForExit(), 0) << Story(*client, *server);
        EXPECT_EQ(client->Output(), OneFileSent);
        EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << Story(*client, *server);
        EXPECT_EQ(ReadTree(receiving.Path(), how), expected);
    }
}

TEST(Folders, LinksInTheSourceAreNamedOnceAndNotSentAndASpecialFileFailsAloneByName) {
    TempDir sending;
    TempDir receiving;
    MakeTree(sending.Path(), {
                                 {EntryType::File, "photos/a.txt", "a", At(1, 1)},
                                 {EntryType::Link, "photos/link", "a.txt"},
                                 {EntryType::Link, "photos/elsewhere", "../elsewhere"},
                                 {EntryType::Fifo, "photos/fifo"},
                                 {EntryType::File, "photos/sub/b.txt", "b", At(2, 2)},
                                 {EntryType::Link, "photos/sub/passwords", "/etc/passwd"},
                                 {EntryType::File, "elsewhere/secret.txt", "not to be sent"},
                             });
    // Wine shows a Windows program a Unix link as what it leads to, and a FIFO as a file that
    // blocks its reader: only this machine's client meets them as they are. The server under test
    // still takes what that client sends.
    const std::vector<std::string> sender = NativeFerryCommand();
    std::unique_ptr<Process> server = StartTreeServer(receiving.Path());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), {"127.0.0.1", "photos"}, sender);

    EXPECT_EQ(client->WaitForExit(), 1) << Story(*client, *server);
    for (const std::string link : {"photos/link", "photos/elsewhere", "photos/sub/passwords"}) {
        EXPECT_EQ(Occurrences(client->Errors(), "ferry: " + link + ": a symbolic link, not sent\n"),
                  1U)
            << client->Errors();
    }
    EXPECT_EQ(Occurrences(client->Errors(), "ferry: photos/fifo: not a regular file, not sent\n"),
              1U)
        << client->Errors();
    EXPECT_EQ(Occurrences(client->Output(), FileSent), 2U) << client->Output();
    EXPECT_TRUE(client->Output().ends_with(ClientConnectionEnded)) << client->Output();
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << Story(*client, *server);

    const TreeReading how = Kept(sender, FerryCommand());
    Tree expected = ReadTree(sending / "photos", how);
    for (const std::string left : {"link", "elsewhere", "fifo", "sub/passwords"}) {
        expected.entries.erase(left);
    }
    EXPECT_EQ(ReadTree(receiving / "photos", how), expected) << Story(*client, *server);
    EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{"photos"});
}

// What the server does with a path a client proposes, on each system.
enum class Verdict { Refused, Stored };

struct PathRow {
    std::string name;
    std::string path;
    Verdict posix;
    Verdict windows;
};

const PathRow PathRows[] = {
    {"absolute", "/etc/x", Verdict::Refused, Verdict::Refused},
    {"parent", "../x", Verdict::Refused, Verdict::Refused},
    {"parent beyond a name", "a/../../x", Verdict::Refused, Verdict::Refused},
    {"parent at the end", "a/..", Verdict::Refused, Verdict::Refused},
    {"empty component", "a//b", Verdict::Refused, Verdict::Refused},
    {"empty last component", "a/", Verdict::Refused, Verdict::Refused},
    {"dot first", "./a", Verdict::Refused, Verdict::Refused},
    {"dot inside", "a/./b", Verdict::Refused, Verdict::Refused},
    {"drive", "C:x", Verdict::Refused, Verdict::Refused},
    {"drive inside", "a/C:x", Verdict::Refused, Verdict::Refused},
    {"drive-like name", "a:b", Verdict::Refused, Verdict::Refused},
    {"backslash", "a\\b", Verdict::Refused, Verdict::Refused},
    {"backslash to the parent", "..\\x", Verdict::Refused, Verdict::Refused},
    {"zero byte", std::string("a\0b", 3), Verdict::Refused, Verdict::Refused},
    {"component of 256 bytes", "a/" + std::string(256, 'n'), Verdict::Refused, Verdict::Refused},
    {"server's temporary name", ".ferry-0123456789abcdef.part", Verdict::Refused, Verdict::Refused},
    {"server's temporary name inside", "a/.ferry-0123456789abcdef.part", Verdict::Refused,
     Verdict::Refused},
    {"server's partial name", ".ferry-0123456789abcdef0123456789abcdef.part", Verdict::Refused,
     Verdict::Refused},
    {"device", "CON", Verdict::Stored, Verdict::Refused},
    {"device inside", "a/nul.txt", Verdict::Stored, Verdict::Refused},
    {"stream", "notes.txt:v2", Verdict::Stored, Verdict::Refused},
    {"trailing dot", "a/b.", Verdict::Stored, Verdict::Refused},
    {"trailing space", "b ", Verdict::Stored, Verdict::Refused},
    {"forbidden character", "what?.txt", Verdict::Stored, Verdict::Refused},
    {"plain", "plain.txt", Verdict::Stored, Verdict::Stored},
    {"non-ASCII", "Ünïcödé/日本.txt", Verdict::Stored, Verdict::Stored},
    {"component of 255 bytes", "b/" + std::string(255, 'n'), Verdict::Stored, Verdict::Stored},
};

Propose Proposal(EntryKind kind, const std::string& path, std::int64_t size) {
    Propose proposal;
    proposal.kind = kind;
    proposal.path = path;
    proposal.size = kind == EntryKind::File ? size : 0;
    proposal.modifiedNanoseconds = At(0, 0);
    proposal.permissions = kind == EntryKind::File ? 0644 : 0755;
    return proposal;
}

// The next frame the server sends, when it is one of type Kind.
template <typename Kind>
std::optional<Kind> NextFrameOf(SessionPeer& session) {
    std::optional<Frame> frame = session.Receive();
    if (!frame || !std::holds_alternative<Kind>(*frame)) {
        return std::nullopt;
    }
    return std::get<Kind>(*frame);
}

std::optional<Offer> OfferFor(SessionPeer& session) { return NextFrameOf<Offer>(session); }

std::set<std::string> PathsIn(const Tree& tree) {
    std::set<std::string> paths;
    for (const auto& [path, node] : tree.entries) {
        paths.insert(path);
    }
    return paths;
}

// Each path goes on a connection of its own: a path that the rules refuse is refused whole, as a
// file and as a directory, before anything of it is made; one they let through is stored where it
// says, after its directories. Nothing is ever made outside the server's directory.
TEST(Folders, APathThatCouldLeadOutOfTheDirectoryIsRefusedWholeAndNothingOfItIsMade) {
    const bool windows = IsWindowsProgram(FerryCommand());
    TempDir outer;
    const std::string served = outer / "served";
    ASSERT_EQ(::mkdir(served.c_str(), 0755), 0);
    std::unique_ptr<Process> server = StartTreeServer(served);
    ASSERT_TRUE(server);
    std::set<std::string> made{"served"};
    std::string console = ServerStarted;
    const std::string content = "hello";
    for (const PathRow& row : PathRows) {
        SCOPED_TRACE(row.name);
        std::string problem;
        std::optional<SessionPeer> session =
            SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
        ASSERT_TRUE(session) << problem;
        ASSERT_EQ(session->Welcomed().features & (Feature::Folders | Feature::Resume),
                  Feature::Folders | Feature::Resume);
        console += ClientConnected;
        const bool refused = (windows ? row.windows : row.posix) == Verdict::Refused;
        if (refused) {
            for (const EntryKind kind : {EntryKind::File, EntryKind::Directory}) {
                ASSERT_TRUE(session->Send(Proposal(kind, row.path, 5)));
                const std::optional<Offer> offer = OfferFor(*session);
                ASSERT_TRUE(offer) << "no Offer came";
                EXPECT_EQ(offer->kind, OfferKind::Refuse);
                EXPECT_EQ(offer->status, FileStatus::UnusableName) << offer->reason;
                console += UnusableFileName;
            }
        } else {
            for (std::size_t slash = row.path.find('/'); slash != std::string::npos;
                 slash = row.path.find('/', slash + 1)) {
                ASSERT_TRUE(
                    session->Send(Proposal(EntryKind::Directory, row.path.substr(0, slash), 0)));
                const std::optional<Offer> offer = OfferFor(*session);
                ASSERT_TRUE(offer) << "no Offer came";
                EXPECT_EQ(offer->kind, OfferKind::Have) << offer->reason;
                made.insert("served/" + row.path.substr(0, slash));
            }
            ASSERT_TRUE(session->Send(Proposal(EntryKind::File, row.path, 5)));
            const std::optional<Offer> offer = OfferFor(*session);
            ASSERT_TRUE(offer) << "no Offer came";
            ASSERT_EQ(offer->kind, OfferKind::Send) << offer->reason;
            EXPECT_EQ(offer->offset, 0);
            ASSERT_TRUE(session->SendRaw(FileFrames(content)));
            const std::optional<Frame> result = session->Receive();
            ASSERT_TRUE(result && std::holds_alternative<FileResult>(*result));
            EXPECT_EQ(std::get<FileResult>(*result).status, FileStatus::Stored)
                << std::get<FileResult>(*result).reason;
            console += FileReceived;
            made.insert("served/" + row.path);
            EXPECT_EQ(ReadFile(served + "/" + row.path), content);
        }
        ASSERT_TRUE(session->Send(End{}));
        const std::optional<Frame> bye = session->Receive();
        EXPECT_TRUE(bye && std::holds_alternative<Bye>(*bye));
        EXPECT_TRUE(session->ExpectClosed());
        console += ServerConnectionEnded;
        EXPECT_TRUE(server->WaitForOutput(console)) << server->Output();
        EXPECT_EQ(PathsIn(ReadTree(outer.Path(), {0, false})), made);
    }

    // A path longer than any frame carries is not a path at all: the stream is out of step.
    SCOPED_TRACE("a path of 4097 bytes");
    std::string problem;
    std::optional<SessionPeer> session =
        SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
    ASSERT_TRUE(session) << problem;
    std::string path;
    while (path.size() < 4097) {
        path += std::string(200, 'p') + "/";
    }
    path.resize(4097);
    // The fields of a proposal of a one-byte path, then the long path.
    std::string oneByte;
    ASSERT_TRUE(AppendFrame(oneByte, Proposal(EntryKind::File, "x", 5)));
    const std::string fields =
        oneByte.substr(FrameHeaderSize, oneByte.size() - FrameHeaderSize - 1);
    std::string frame;
    AppendFrameHeader(frame, FrameType::Propose,
                      static_cast<std::uint32_t>(fields.size() + path.size()));
    frame += fields + path;
    ASSERT_TRUE(session->SendRaw(frame));
    EXPECT_TRUE(session->ExpectClosed());
    console += ClientConnected + ClientOutOfStep;
    EXPECT_TRUE(server->WaitForOutput(console)) << server->Output();
    EXPECT_EQ(PathsIn(ReadTree(outer.Path(), {0, false})), made);
}

struct PlantedRow {
    std::string name;
    // Made in the server's directory; a link's target is under "outside", beside it.
    std::vector<TreeEntry> planted;
    // The files of the sent tree that the server stores all the same.
    std::vector<std::string> stored;
    // A planted link to a file may give way to the file sent, as an old file would.
    bool linkMayBeReplaced = false;
};

// A link in the server's directory, or under it, where the client's tree goes: the server never
// follows it, so nothing outside is made or changed.
TEST(Folders, ALinkPlantedInTheServersDirectoryIsNeverFollowed) {
    const PlantedRow rows[] = {
        {"the folder itself", {{EntryType::Link, "photos", "../outside"}}, {}},
        {"a directory in it",
         {{EntryType::Directory, "photos"}, {EntryType::Link, "photos/sub", "../../outside"}},
         {"photos/a.txt"}},
        {"a file in it",
         {{EntryType::Directory, "photos"},
          {EntryType::Link, "photos/a.txt", "../../outside/target.txt"}},
         {"photos/sub/b.txt"},
         true},
    };
    const std::vector<std::string> sentFiles = {"photos/a.txt", "photos/sub/b.txt"};
    TempDir sending;
    MakeTree(sending.Path(), {{EntryType::File, "photos/a.txt", "sent a", At(1, 1)},
                              {EntryType::File, "photos/sub/b.txt", "sent b", At(2, 2)}});
    for (const PlantedRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir outer;
        const std::string served = outer / "served";
        MakeTree(outer.Path(),
                 {{EntryType::Directory, "served"},
                  {EntryType::File, "outside/target.txt", "outside's own", At(3, 3)}});
        MakeTree(served, row.planted);
        const Tree outside = ReadTree(outer / "outside");
        std::unique_ptr<Process> server = StartTreeServer(served);
        ASSERT_TRUE(server);
        auto client = StartClient(sending.Path(), {"127.0.0.1", "photos"});
        const std::optional<int> status = client->WaitForExit();
        EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << Story(*client, *server);

        EXPECT_EQ(ReadTree(outer / "outside"), outside) << Story(*client, *server);
        const Tree found = ReadTree(served, {0, false});
        auto holdsSent = [&](const std::string& path) {
            const auto entry = found.entries.find(path);
            return entry != found.entries.end() && entry->second.type == EntryType::File &&
                   ReadFile(served + "/" + path) == ReadFile(sending / path);
        };
        for (const TreeEntry& link : row.planted) {
            if (link.type == EntryType::Link && !(row.linkMayBeReplaced && holdsSent(link.path))) {
                ASSERT_EQ(found.entries.count(link.path), 1U) << link.path;
                EXPECT_EQ(found.entries.at(link.path).type, EntryType::Link) << link.path;
                EXPECT_EQ(found.entries.at(link.path).content, link.content) << link.path;
            }
        }
        std::size_t stored = 0;
        for (const std::string& path : sentFiles) {
            stored += holdsSent(path) ? 1 : 0;
        }
        for (const std::string& path : row.stored) {
            EXPECT_TRUE(holdsSent(path)) << path << "\n" << Listing(found);
        }
        EXPECT_EQ(status, stored == sentFiles.size() ? 0 : 1) << Story(*client, *server);
        EXPECT_EQ(Occurrences(client->Output(), FileSent), stored) << Story(*client, *server);
    }
}

// A link's and a FIFO's names are the sender's own, and may hold what a terminal would act on.
TEST(Folders, NamesOfEntriesNotSentAreEscapedOnStandardError) {
    TempDir sending;
    TempDir receiving;
    MakeTree(sending.Path(), {
                                 {EntryType::File, "photos/a.txt", "a", At(1, 1)},
                                 {EntryType::Link, "photos/li\x1b[2Jnk", "a.txt"},
                                 {EntryType::Fifo, "photos/fi\rfo"},
                             });
    // Only this machine's client meets links and FIFOs as they are (see above).
    std::unique_ptr<Process> server = StartTreeServer(receiving.Path());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), {"127.0.0.1", "photos"}, NativeFerryCommand());
    EXPECT_EQ(client->WaitForExit(), 1) << Story(*client, *server);
    EXPECT_TRUE(
        Contains(client->Errors(), "ferry: photos/li\\x1b[2Jnk: a symbolic link, not sent\n"))
        << client->Errors();
    EXPECT_TRUE(
        Contains(client->Errors(), "ferry: photos/fi\\x0dfo: not a regular file, not sent\n"))
        << client->Errors();
    EXPECT_FALSE(Contains(client->Errors(), "\x1b")) << client->Errors();
    EXPECT_FALSE(Contains(client->Errors(), "\r")) << client->Errors();
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << Story(*client, *server);
}

// Two entries of a folder whose paths differ only in case would be one file on a Windows server:
// the client names them and sends nothing, as it does for two such operands.
TEST(Folders, TwinsInsideAFolderAreRefusedByTheClientBeforeAnythingIsSent) {
    TempDir sending;
    TempDir receiving;
    std::vector<TreeEntry> entries = {{EntryType::File, "photos/A.txt", "upper", At(1, 1)},
                                      {EntryType::File, "photos/a.txt", "lower", At(2, 2)}};
    for (int number = 0; number < 30; ++number) {
        entries.push_back({EntryType::File, "photos/m" + std::to_string(number), "m", At(3, 3)});
    }
    MakeTree(sending.Path(), entries);
    std::unique_ptr<Process> server = StartTreeServer(receiving.Path());
    ASSERT_TRUE(server);
    auto client = StartClient(sending.Path(), {"127.0.0.1", "photos"});
    EXPECT_EQ(client->WaitForExit(), 1) << Story(*client, *server);
    EXPECT_EQ(client->Output(),
              ConnectedToServer + "Two files have the same name.\n" + ClientConnectionEnded);
    EXPECT_TRUE(Contains(client->Errors(), "photos/A.txt and photos") &&
                Contains(client->Errors(), "a.txt, one file on a server that ignores case"))
        << client->Errors();
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << Story(*client, *server);
    EXPECT_FALSE(Contains(server->Output(), FileReceived)) << server->Output();
}

struct TwinRow {
    std::string name;
    // The second file's bytes; of the first's size, both have the same time.
    std::string second;
    // Whether the second is proposed only once the first is stored, or while it is on its way.
    bool afterStored;
    bool keep;
};

std::optional<FileResult> ResultFor(SessionPeer& session) {
    return NextFrameOf<FileResult>(session);
}

// An older client sends twins all the same: a Windows server refuses the second with a reason that
// says so (with --keep stores it under a kept name); a POSIX server stores both.
TEST(Folders, ATwinOfAnEarlierPathOfTheSessionIsRefusedByAServerThatIgnoresCase) {
    const TwinRow rows[] = {
        {"same size and time, in one batch", "first", false, false},
        {"other bytes, after the first is stored", "other bytes", true, false},
        {"same size and time with --keep", "fir5t", false, true},
    };
    const bool windows = IsWindowsProgram(FerryCommand());
    for (const TwinRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir receiving;
        std::vector<std::string> command = FerryCommand();
        if (row.keep) {
            command.emplace_back("--keep");
        }
        std::unique_ptr<Process> server = StartTreeServer(receiving.Path(), command);
        ASSERT_TRUE(server);
        std::string problem;
        std::optional<SessionPeer> session =
            SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
        ASSERT_TRUE(session) << problem;
        const std::string first = "first";
        ASSERT_TRUE(session->Send(Proposal(EntryKind::File, "photos/A.txt", 5)));
        std::optional<Offer> offer = OfferFor(*session);
        ASSERT_TRUE(offer && offer->kind == OfferKind::Send);
        if (row.afterStored) {
            ASSERT_TRUE(session->SendRaw(FileFrames(first)));
            const std::optional<FileResult> stored = ResultFor(*session);
            ASSERT_TRUE(stored && stored->status == FileStatus::Stored);
        }
        ASSERT_TRUE(session->Send(Proposal(EntryKind::File, "photos/a.txt",
                                           static_cast<std::int64_t>(row.second.size()))));
        offer = OfferFor(*session);
        ASSERT_TRUE(offer) << "no Offer came";
        if (!row.afterStored) {
            ASSERT_TRUE(session->SendRaw(FileFrames(first)));
        }
        const bool refused = windows && !row.keep;
        if (refused) {
            EXPECT_EQ(offer->kind, OfferKind::Refuse);
            EXPECT_EQ(offer->status, FileStatus::UnusableName);
            EXPECT_TRUE(Contains(offer->reason, "but for case")) << offer->reason;
        } else {
            ASSERT_EQ(offer->kind, OfferKind::Send) << offer->reason;
            EXPECT_EQ(offer->offset, 0);
        }
        if (!row.afterStored) {
            const std::optional<FileResult> stored = ResultFor(*session);
            ASSERT_TRUE(stored && stored->status == FileStatus::Stored);
        }
        std::set<std::string> expected{"A.txt"};
        if (!refused) {
            ASSERT_TRUE(session->SendRaw(FileFrames(row.second)));
            const std::optional<FileResult> stored = ResultFor(*session);
            ASSERT_TRUE(stored && stored->status == FileStatus::Stored);
            EXPECT_NE(stored->storedName, "photos/A.txt");
            expected.insert(std::string(BaseName(stored->storedName)));
        }
        ASSERT_TRUE(session->Send(End{}));
        const std::optional<Frame> bye = session->Receive();
        EXPECT_TRUE(bye && std::holds_alternative<Bye>(*bye));
        EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << server->Output();
        const std::vector<std::string> listed = ListStored(receiving / "photos");
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
        EXPECT_EQ(ReadFile(receiving / "photos/A.txt"), first);
    }
}

// A directory that cannot be opened when a file's data comes (swapped for a file since the file
// was offered) fails that file alone, and the files after it are stored.
TEST(Folders, AFileWhoseDirectoryIsGoneWhenItsDataComesFailsAloneAndTheNextAreStored) {
    TempDir receiving;
    std::unique_ptr<Process> server = StartTreeServer(receiving.Path());
    ASSERT_TRUE(server);
    std::string problem;
    std::optional<SessionPeer> session =
        SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
    ASSERT_TRUE(session) << problem;
    for (const std::string path : {"d/x.txt", "e/y.txt"}) {
        ASSERT_TRUE(session->Send(Proposal(EntryKind::File, path, 5)));
        const std::optional<Offer> offer = OfferFor(*session);
        ASSERT_TRUE(offer && offer->kind == OfferKind::Send);
    }
    ASSERT_EQ(::rename((receiving / "d").c_str(), (receiving / "d-moved").c_str()), 0);
    WriteFile(receiving / "d", "a file now");
    ASSERT_TRUE(session->SendRaw(FileFrames("xxxxx") + FileFrames("yyyyy")));
    const std::optional<FileResult> failed = ResultFor(*session);
    ASSERT_TRUE(failed) << server->Output();
    EXPECT_EQ(failed->status, FileStatus::CannotCreate) << failed->reason;
    const std::optional<FileResult> stored = ResultFor(*session);
    ASSERT_TRUE(stored) << server->Output();
    EXPECT_EQ(stored->status, FileStatus::Stored) << stored->reason;
    ASSERT_TRUE(session->Send(End{}));
    const std::optional<Frame> bye = session->Receive();
    EXPECT_TRUE(bye && std::holds_alternative<Bye>(*bye));
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << server->Output();
    EXPECT_EQ(ReadFile(receiving / "e/y.txt"), "yyyyy");
    EXPECT_EQ(ReadFile(receiving / "d"), "a file now");
}

std::optional<std::uint64_t> PeakMemory(int pid) {
    const std::optional<std::string> status =
        ReadProcFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status ? status->find("VmHWM:") : std::string::npos;
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(status->substr(at + 6)) * 1024;
}

// Directories proposed with long paths, each one the server would remember for its time and as
// looked through: what the session holds of them is bounded by bytes, whatever their number.
TEST(Folders, ManyDirectoriesWithLongPathsTakeBoundedMemoryOfTheServer) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "the memory of a Windows program under Wine is Wine's as much as its own";
    }
    if (BuiltWithAddressSanitizer) {
        GTEST_SKIP() << "a sanitized server's memory is mostly the sanitizer's own";
    }
    TempDir receiving;
    std::unique_ptr<Process> server = StartTreeServer(receiving.Path());
    ASSERT_TRUE(server);
    const std::optional<std::uint64_t> before = PeakMemory(server->Id());
    ASSERT_TRUE(before);
    std::string problem;
    std::optional<SessionPeer> session =
        SessionPeer::Open(Feature::Folders | Feature::Resume, problem);
    ASSERT_TRUE(session) << problem;
    std::string prefix;
    for (int level = 0; level < 15; ++level) {
        prefix += std::string(250, static_cast<char>('a' + level)) + "/";
    }
    constexpr int Directories = 12000;
    constexpr int Batch = 400;
    for (int sent = 0; sent < Directories; sent += Batch) {
        std::string frames;
        for (int number = sent; number < sent + Batch; ++number) {
            ASSERT_TRUE(AppendFrame(
                frames, Proposal(EntryKind::Directory,
                                 prefix + std::string(180, 'z') + std::to_string(number), 0)));
        }
        ASSERT_TRUE(session->SendRaw(frames));
        for (int number = 0; number < Batch; ++number) {
            const std::optional<Offer> offer = OfferFor(*session);
            ASSERT_TRUE(offer && offer->kind == OfferKind::Have) << server->Output();
        }
    }
    const std::optional<std::uint64_t> during = PeakMemory(server->Id());
    ASSERT_TRUE(during);
    // Unbounded, the two lists alone would hold about 12000 times 8 KB.
    EXPECT_LT(*during - *before, std::uint64_t{40} * MiB);
    ASSERT_TRUE(session->Send(End{}));
    const std::optional<Frame> bye = session->Receive();
    EXPECT_TRUE(bye && std::holds_alternative<Bye>(*bye));
    EXPECT_TRUE(server->WaitForOutput(ServerConnectionEnded)) << server->Output();
}

enum class LockstepEnd { LegacyServer, ScriptedServer, LegacyClient, FirstVersionServer };

struct LockstepRow {
    std::string name;
    LockstepEnd end;
};

// Nothing of a run with a folder in it is sent to a server that could store only its files;
// plain files still go to it as before.
TEST(Folders, AFolderNeedsAFerryServerAndNothingOfItsRunIsSentToAnyOther) {
    const LockstepRow rows[] = {
        {"a --legacy server", LockstepEnd::LegacyServer},
        {"a scripted lockstep server", LockstepEnd::ScriptedServer},
        {"a --legacy client", LockstepEnd::LegacyClient},
        {"a ferry server that offers no folders", LockstepEnd::FirstVersionServer},
    };
    TempDir sending;
    MakeTree(sending.Path(), {{EntryType::File, "notes.txt", "notes"},
                              {EntryType::File, "photos/a.jpg", "a photo"}});
    for (const LockstepRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir receiving;
        std::vector<std::string> client = FerryCommand();
        std::vector<std::string> serverCommand = FerryCommand();
        if (row.end == LockstepEnd::LegacyClient) {
            client.emplace_back("--legacy");
        } else {
            serverCommand.emplace_back("--legacy");
        }
        std::unique_ptr<Process> server;
        std::optional<Listener> listener;
        if (row.end == LockstepEnd::ScriptedServer || row.end == LockstepEnd::FirstVersionServer) {
            listener.emplace();
            ASSERT_TRUE(listener->IsListening());
        } else {
            server = StartServer(receiving.Path(), serverCommand);
            ASSERT_TRUE(server);
        }

        auto folder = StartClient(sending.Path(), {"127.0.0.1", "notes.txt", "photos"}, client);
        if (row.end == LockstepEnd::FirstVersionServer) {
            // The session is begun and ended, with nothing in between.
            std::string expected;
            ASSERT_TRUE(AppendFrame(expected, Hello{1, 0}));
            ASSERT_TRUE(AppendFrame(expected, End{}));
            const std::vector<std::string> frames = OfferFeatures(*listener, 0);
            EXPECT_EQ(std::accumulate(frames.begin(), frames.end(), std::string()), expected);
            EXPECT_EQ(folder->WaitForExit(), 1) << folder->Output() << folder->Errors();
            EXPECT_EQ(folder->Output(),
                      ConnectedToServer + FolderNeedsAFerryServer + ClientConnectionEnded);
            EXPECT_NE(folder->Errors(), "");
            continue;
        }
        if (listener) {
            const std::vector<std::string> messages = AnswerEveryMessage(*listener);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.front(), "FerryHello/1");
            for (const std::string& message : messages) {
                EXPECT_TRUE(message == "FerryHello/1" || message == "EndConnection") << message;
            }
        }
        EXPECT_EQ(folder->WaitForExit(), 1) << folder->Output() << folder->Errors();
        EXPECT_TRUE(folder->Output().ends_with(FolderNeedsAFerryServer)) << folder->Output();
        EXPECT_FALSE(Contains(folder->Output(), FileSent)) << folder->Output();
        EXPECT_NE(folder->Errors(), "");
        if (!server) {
            continue;
        }
        EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{});

        auto files = StartClient(sending.Path(), {"127.0.0.1", "notes.txt"}, client);
        EXPECT_EQ(files->WaitForExit(), 0) << Story(*files, *server);
        EXPECT_EQ(files->Output(), OneFileSent);
        EXPECT_TRUE(server->WaitForOutput(FileReceived)) << server->Output();
        EXPECT_FALSE(Contains(server->Output(), UnusableFileName)) << server->Output();
        EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(ReadFile(receiving / "notes.txt"), "notes");
    }
}

}  // namespace
