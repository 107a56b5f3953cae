// Several clients at one server at once: sessions served side by side, lockstep clients one at a
// time beside them, clients beyond --max-clients in line, and what two sessions that store one path
// leave behind. Each held client has sent the first MiB of its file and waits before the rest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/session_peer.h"

namespace {

using namespace harness;
using namespace harness::lines;

constexpr std::size_t MiB = 1024 * 1024;
// A held file: its first MiB goes before the hold, the rest after it.
constexpr std::size_t HeldSize = 2 * MiB + 5;
// Given, so that a proposal's partial file is named after the file and two proposals of one path
// and size share it.
constexpr std::int64_t Modified = 1'700'000'000'000'000'000;

const std::string Place1 = "ferry: waiting for the server at 127.0.0.1: place 1 in line\n";
const std::string Place2 = "ferry: waiting for the server at 127.0.0.1: place 2 in line\n";
const std::string WaitingForOthers =
    "ferry: waiting for the server at 127.0.0.1 to finish with other clients\n";

// The entries of the directory that hold bytes: files on their way in, once their data has come.
std::size_t FilesWithBytes(const std::string& directory) {
    std::size_t count = 0;
    for (const std::string& name : ListDirectory(directory)) {
        struct stat status {};
        if (::stat((directory + "/" + name).c_str(), &status) == 0 && status.st_size > 0) {
            ++count;
        }
    }
    return count;
}

std::string Story(Process& server, const std::vector<Process*>& clients = {}) {
    std::string story = "server:\n" + server.Output() + server.Errors();
    for (Process* client : clients) {
        story +=
            "client " + std::to_string(client->Id()) + ":\n" + client->Output() + client->Errors();
    }
    return story;
}

std::string RegexEscaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The lines, each naming one and the same client on loopback, as the server writes them while it
// serves another beside it.
std::string OneTaggedClient(const std::vector<std::string>& lines) {
    std::string pattern;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        pattern += RegexEscaped(lines[i].substr(0, lines[i].size() - 1)) +
                   R"( client 127\.0\.0\.1:)" + (i == 0 ? R"((\d+))" : R"(\1)") + "\n";
    }
    return pattern;
}

// A client held in the middle of a file: the server has its first MiB and waits for the rest.
class HeldSender {
public:
    virtual ~HeldSender() = default;
    // Sends the rest of the file and ends the connection: success when the server stored it.
    virtual ::testing::AssertionResult Finish() = 0;
};

// How a held client sends its file.
enum class Sender {
    // A session that takes no features, as a client of the session's first version: each file
    // goes under a temporary name.
    Headers,
    // A session that proposes the file with its size and time, as ferry does for a file on disk:
    // it goes under the partial file named after it, or under a temporary name while another
    // session holds that.
    Proposals,
    // The same, but of two sessions both are offered the file before either's data comes: the
    // second finds the partial file taken only once its data begins.
    ProposalsOfferedTogether,
    // The ferry client sending its standard input, a FIFO the test writes: of unknown size, so
    // under a temporary name.
    FerryStandardInput,
};

class HeldSession : public HeldSender {
public:
    // The session, ready for the file's data: its frames, of which it sends the whole first Data
    // frame before the hold, so that the server waits between frames.
    HeldSession(SessionPeer session, const std::string& frames)
        : session(std::move(session)),
          first(frames.substr(0, FrameHeaderSize + MiB)),
          rest(frames.substr(first.size())) {}

    bool SendFirstMiB() { return session.SendRaw(first); }

    ::testing::AssertionResult Finish() override {
        std::string end;
        if (!AppendFrame(end, End{}) || !session.SendRaw(rest + end)) {
            return ::testing::AssertionFailure() << "cannot send the rest of the file";
        }
        const std::optional<Frame> result = session.Receive();
        const auto* answer = result ? std::get_if<FileResult>(&*result) : nullptr;
        if (answer == nullptr || answer->status != FileStatus::Stored) {
            return ::testing::AssertionFailure()
                   << "the file was not answered as stored"
                   << (answer ? ": " + answer->reason : std::string());
        }
        const std::optional<Frame> bye = session.Receive();
        if (!bye || !std::holds_alternative<Bye>(*bye)) {
            return ::testing::AssertionFailure() << "no Bye came";
        }
        return ::testing::AssertionSuccess();
    }

private:
    SessionPeer session;
    std::string first;
    std::string rest;
};

// Writes every byte to a descriptor that does not block; false when the reader takes too little
// within patience.
bool WriteAllWithin(int fd, std::string_view bytes, Duration patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, static_cast<int>(left.count()));
    }
    return true;
}

class HeldFerry : public HeldSender {
public:
    HeldFerry(std::unique_ptr<Process> client, int fifo, std::string rest)
        : client(std::move(client)), fifo(fifo), rest(std::move(rest)) {}
    ~HeldFerry() override {
        if (fifo >= 0) {
            ::close(fifo);
        }
    }
    HeldFerry(const HeldFerry&) = delete;
    HeldFerry& operator=(const HeldFerry&) = delete;

    ::testing::AssertionResult Finish() override {
        const bool written = WriteAllWithin(fifo, rest, Patience);
        // Its end of input.
        ::close(fifo);
        fifo = -1;
        if (!written) {
            return ::testing::AssertionFailure() << "the client took not all of its input";
        }
        const std::optional<int> status = client->WaitForExit();
        if (status != 0 || client->Output() != OneFileSent) {
            return ::testing::AssertionFailure() << "the client did not send its file:\n"
                                                 << client->Output() << client->Errors();
        }
        return ::testing::AssertionSuccess();
    }

private:
    std::unique_ptr<Process> client;
    int fifo;
    std::string rest;
};

// A session that is to send content as name, opened and told of the file: by its header, or by its
// proposal, which the server has offered to take from the first byte. None when a step fails, with
// why in problem. From the source address when given, as SessionPeer::Open.
std::unique_ptr<HeldSession> OpenSession(Sender kind, const std::string& name,
                                         const std::string& content, std::string& problem,
                                         const std::string& source = "") {
    const bool proposing = kind != Sender::Headers;
    std::optional<SessionPeer> session =
        SessionPeer::Open(proposing ? Feature::Folders | Feature::Resume : 0, problem, source);
    if (!session) {
        return nullptr;
    }
    const auto size = static_cast<std::int64_t>(content.size());
    if (proposing) {
        if (!session->Send(Propose{EntryKind::File, name, size, Modified, 0644, std::nullopt})) {
            problem = "cannot propose the file";
            return nullptr;
        }
        const std::optional<Frame> offer = session->Receive();
        const auto* offered = offer ? std::get_if<Offer>(&*offer) : nullptr;
        if (offered == nullptr || offered->kind != OfferKind::Send || offered->offset != 0) {
            problem = "the file was not offered to be sent from its first byte";
            return nullptr;
        }
    } else if (!session->Send(FileHeader{name, size, std::nullopt})) {
        problem = "cannot send the file's header";
        return nullptr;
    }
    return std::make_unique<HeldSession>(std::move(*session), FileFrames(content));
}

// Starts a client of that kind sending content as name and lets it send the first MiB; none when
// that fails, with why in problem. The ferry client runs in sending, from a FIFO of its own there;
// a session comes from the source address when given.
std::unique_ptr<HeldSender> BeginHeld(Sender kind, const std::string& name,
                                      const std::string& content, const TempDir& sending,
                                      std::string& problem, const std::string& source = "") {
    if (kind == Sender::FerryStandardInput) {
        static int made = 0;
        const std::string fifo = sending / ("input-" + std::to_string(++made) + ".fifo");
        // Opened both ways, so that neither end's open waits for the other.
        const int fd = ::mkfifo(fifo.c_str(), 0600) == 0
                           ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                           : -1;
        if (fd < 0) {
            problem = "cannot make the FIFO";
            return nullptr;
        }
        SpawnOptions options;
        options.standardInput = fifo;
        auto held = std::make_unique<HeldFerry>(
            StartClient(sending.Path(), {"--name=" + name, "127.0.0.1", "-"}, FerryCommand(),
                        options),
            fd, content.substr(MiB));
        if (!WriteAllWithin(fd, std::string_view(content).substr(0, MiB), Patience)) {
            problem = "the client took not the first MiB of its input";
            return nullptr;
        }
        return held;
    }
    std::unique_ptr<HeldSession> session = OpenSession(kind, name, content, problem, source);
    if (session && !session->SendFirstMiB()) {
        problem = "cannot send the first MiB";
        return nullptr;
    }
    return session;
}

const char* NameOf(Sender kind) {
    switch (kind) {
    case Sender::Headers:
        return "sessions by headers";
    case Sender::Proposals:
        return "sessions by proposals";
    case Sender::ProposalsOfferedTogether:
        return "sessions by proposals, both offered first";
    case Sender::FerryStandardInput:
        return "ferry clients from standard input";
    }
    return "";
}

// Starts two held clients of the kind, one after the other, each sending its content as name, and
// waits until the server has written some of both.
::testing::AssertionResult BeginTwoHeld(Sender kind, const std::string& name,
                                        const std::string (&contents)[2], const TempDir& sending,
                                        const TempDir& receiving,
                                        std::unique_ptr<HeldSender> (&held)[2]) {
    std::unique_ptr<HeldSession> offered[2];
    for (std::size_t i = 0; i < 2 && kind == Sender::ProposalsOfferedTogether; ++i) {
        std::string problem;
        offered[i] = OpenSession(kind, name, contents[i], problem);
        if (!offered[i]) {
            return ::testing::AssertionFailure() << "client " << i << ": " << problem;
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        std::string problem;
        if (offered[i]) {
            if (!offered[i]->SendFirstMiB()) {
                return ::testing::AssertionFailure() << "client " << i << ": cannot send data";
            }
            held[i] = std::move(offered[i]);
        } else {
            held[i] = BeginHeld(kind, name, contents[i], sending, problem);
        }
        if (!held[i]) {
            return ::testing::AssertionFailure() << "client " << i << ": " << problem;
        }
        if (!WaitUntil([&] { return FilesWithBytes(receiving.Path()) == i + 1; })) {
            return ::testing::AssertionFailure() << "client " << i << "'s data was not written";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ManyClients, ASessionHeldInTheMiddleOfAFileKeepsNoOtherFromBeingServed) {
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    const std::string held = PatternBytes(HeldSize, 1);
    std::string problem;
    std::unique_ptr<HeldSender> holder =
        BeginHeld(Sender::FerryStandardInput, "held.bin", held, sending, problem);
    ASSERT_TRUE(holder) << problem << Story(*server);
    ASSERT_TRUE(WaitUntil([&] { return FilesWithBytes(receiving.Path()) == 1; })) << Story(*server);

    const std::string second = PatternBytes(300000, 2);
    WriteFile(sending / "second.bin", second);
    auto client = StartClient(sending.Path(), {"127.0.0.1", "second.bin"});
    EXPECT_EQ(client->WaitForExit(), 0) << Story(*server, {client.get()});
    EXPECT_EQ(client->Output(), OneFileSent);
    EXPECT_EQ(client->Errors(), "");
    EXPECT_EQ(ReadFile(receiving / "second.bin"), second);
    EXPECT_FALSE(std::filesystem::exists(receiving / "held.bin")) << "stored before it was whole";
    // While the holder is served, the other's lines name it; the holder was served alone first.
    ASSERT_TRUE(WaitUntil([&] {
        return ServerLines(server->Output(), ServerConnectionEnded) == 1;
    })) << Story(*server);
    const std::regex beside(
        RegexEscaped(ServerStarted + ClientConnected) +
        OneTaggedClient({ClientConnected, FileReceived, ServerConnectionEnded}));
    EXPECT_TRUE(std::regex_match(server->Output(), beside)) << server->Output();

    EXPECT_TRUE(holder->Finish()) << Story(*server);
    EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"held.bin", held}, {"second.bin", second}}));
    EXPECT_TRUE(WaitUntil([&] {
        return ServerLines(server->Output(), ServerConnectionEnded) == 2;
    })) << Story(*server);
    EXPECT_EQ(ServerLines(server->Output(), ClientConnected), 2U);
    EXPECT_EQ(ServerLines(server->Output(), FileReceived), 2U);
}

// The two places are held from two other hosts, so that the clients in line wait for a place and
// not for their own host's share of them.
TEST(ManyClients, BeyondMaxClientsAClientIsToldItsPlaceAndServedOnceOneEnds) {
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--max-clients=2"}));
    ASSERT_TRUE(server);
    const std::string contents[2] = {PatternBytes(HeldSize, 1), PatternBytes(HeldSize, 2)};
    std::unique_ptr<HeldSender> held[2];
    std::string problem;
    for (std::size_t i = 0; i < 2; ++i) {
        held[i] = BeginHeld(Sender::Headers, "held-" + std::to_string(i) + ".bin", contents[i],
                            sending, problem, "127.0.0." + std::to_string(i + 2));
        ASSERT_TRUE(held[i]) << problem << Story(*server);
    }
    ASSERT_TRUE(WaitUntil([&] { return FilesWithBytes(receiving.Path()) == 2; })) << Story(*server);

    // Two in line, in the order they came.
    WriteFile(sending / "third.txt", "third");
    WriteFile(sending / "fourth.txt", "fourth");
    auto third = StartClient(sending.Path(), {"127.0.0.1", "third.txt"});
    ASSERT_TRUE(WaitUntil([&] { return third->Errors() == Place1; }))
        << Story(*server, {third.get()});
    auto fourth = StartClient(sending.Path(), {"127.0.0.1", "fourth.txt"});
    ASSERT_TRUE(WaitUntil([&] { return fourth->Errors() == Place2; }))
        << Story(*server, {third.get(), fourth.get()});
    EXPECT_EQ(FilesWithBytes(receiving.Path()), 2U) << "a client in line was served";
    EXPECT_EQ(ListDirectory(receiving.Path()).size(), 2U) << "a client in line was served";

    // One held ends: the third takes its place, and the fourth moves up.
    ASSERT_TRUE(held[0]->Finish()) << Story(*server);
    EXPECT_EQ(third->WaitForExit(), 0) << Story(*server, {third.get()});
    EXPECT_EQ(third->Output(), OneFileSent);
    const std::string waited = R"(ferry: waited \d+ s for the server at 127\.0\.0\.1\n)";
    EXPECT_TRUE(std::regex_match(third->Errors(), std::regex(RegexEscaped(Place1) + waited)))
        << third->Errors();
    EXPECT_EQ(fourth->WaitForExit(), 0) << Story(*server, {fourth.get()});
    EXPECT_EQ(fourth->Output(), OneFileSent);
    EXPECT_TRUE(
        std::regex_match(fourth->Errors(), std::regex(RegexEscaped(Place2 + Place1) + waited)))
        << fourth->Errors();

    ASSERT_TRUE(held[1]->Finish()) << Story(*server);
    EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"held-0.bin", contents[0]},
                                                {"held-1.bin", contents[1]},
                                                {"third.txt", "third"},
                                                {"fourth.txt", "fourth"}}));
}

struct OnePathCase {
    Sender kind;
    // Which of the two, in the order they began, is whole first.
    std::size_t finishedFirst;
};

const OnePathCase OnePathCases[] = {
    {Sender::Headers, 0},
    {Sender::Headers, 1},
    {Sender::Proposals, 0},
    {Sender::Proposals, 1},
    {Sender::ProposalsOfferedTogether, 0},
    {Sender::ProposalsOfferedTogether, 1},
    {Sender::FerryStandardInput, 0},
    {Sender::FerryStandardInput, 1},
};

// Two sessions storing one path at once: each file goes under a working name of its own, and the
// one whole last is what stays under the name; no working file of either is left.
TEST(ManyClients, TwoSessionsStoringOnePathLeaveTheFileWholeLastAndNothingElse) {
    for (const OnePathCase& c : OnePathCases) {
        SCOPED_TRACE(std::string(NameOf(c.kind)) + ", the one begun " +
                     (c.finishedFirst == 0 ? "first" : "second") + " whole first");
        TempDir sending;
        TempDir receiving;
        std::unique_ptr<Process> server = StartServer(receiving.Path());
        ASSERT_TRUE(server);
        // Of one size, so that two proposals name the same partial file.
        const std::string contents[2] = {PatternBytes(HeldSize, 1), PatternBytes(HeldSize, 2)};
        std::unique_ptr<HeldSender> held[2];
        ASSERT_TRUE(BeginTwoHeld(c.kind, "f.bin", contents, sending, receiving, held))
            << Story(*server);
        const std::size_t last = 1 - c.finishedFirst;
        EXPECT_TRUE(held[c.finishedFirst]->Finish()) << Story(*server);
        EXPECT_EQ(ReadFile(receiving / "f.bin"), contents[c.finishedFirst]);
        // The other is still on its way, its working file untouched by the one stored.
        EXPECT_EQ(FilesWithBytes(receiving.Path()), 2U) << Names(Contents(receiving.Path()));
        EXPECT_TRUE(held[last]->Finish()) << Story(*server);
        EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"f.bin", contents[last]}}));
    }
}

// With --keep, two sessions storing one path at once each get a name of their own: the one whole
// first the name itself, the other the first kept name.
TEST(ManyClients, TwoSessionsKeepingOnePathGetANameEach) {
    for (const OnePathCase& c : OnePathCases) {
        SCOPED_TRACE(std::string(NameOf(c.kind)) + ", the one begun " +
                     (c.finishedFirst == 0 ? "first" : "second") + " whole first");
        TempDir sending;
        TempDir receiving;
        std::unique_ptr<Process> server =
            StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--keep"}));
        ASSERT_TRUE(server);
        const std::string contents[2] = {PatternBytes(HeldSize, 1), PatternBytes(HeldSize, 2)};
        std::unique_ptr<HeldSender> held[2];
        ASSERT_TRUE(BeginTwoHeld(c.kind, "f.bin", contents, sending, receiving, held))
            << Story(*server);
        const std::size_t last = 1 - c.finishedFirst;
        EXPECT_TRUE(held[c.finishedFirst]->Finish()) << Story(*server);
        EXPECT_TRUE(held[last]->Finish()) << Story(*server);
        EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"f.bin", contents[c.finishedFirst]},
                                                    {"f (1).bin", contents[last]}}));
    }
}

// A lockstep client holds only the other lockstep clients back: sessions are served beside it,
// even one that came after a lockstep client now waiting.
TEST(ManyClients, LockstepClientsAreServedOneAtATimeBesideTheSessions) {
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    const std::string held = PatternBytes(4096, 1);
    std::vector<std::string> messages = FileMessages("held.bin", held);
    std::optional<Peer> holder = Peer::Connect();
    ASSERT_TRUE(holder);
    // "FileSend", the name, the size and the first two chunks.
    ASSERT_TRUE(Converse(*holder, std::vector<std::string>(messages.begin(), messages.begin() + 5)))
        << Story(*server);

    const std::string beside = PatternBytes(300000, 2);
    WriteFile(sending / "beside.bin", beside);
    auto session = StartClient(sending.Path(), {"127.0.0.1", "beside.bin"});
    EXPECT_EQ(session->WaitForExit(), 0) << Story(*server, {session.get()});
    EXPECT_EQ(session->Output(), OneFileSent);

    WriteFile(sending / "legacy.txt", "lockstep, in line");
    auto legacy = StartClient(sending.Path(), {"127.0.0.1", "legacy.txt"},
                              WithOptions(FerryCommand(), {"--legacy"}));
    ASSERT_TRUE(WaitUntil([&] { return legacy->Errors() == WaitingForOthers; }))
        << Story(*server, {legacy.get()});
    WriteFile(sending / "after.txt", "a session after it");
    auto after = StartClient(sending.Path(), {"127.0.0.1", "after.txt"});
    EXPECT_EQ(after->WaitForExit(), 0) << Story(*server, {after.get()});
    EXPECT_EQ(after->Output(), OneFileSent);
    EXPECT_FALSE(legacy->WaitForEnd(Duration{0})) << Story(*server, {legacy.get()});
    EXPECT_FALSE(std::filesystem::exists(receiving / "legacy.txt"))
        << "served beside the other lockstep client";

    ASSERT_TRUE(Converse(*holder, std::vector<std::string>(messages.begin() + 5, messages.end())))
        << Story(*server);
    ASSERT_TRUE(holder->Exchange("EndConnection"));
    EXPECT_EQ(legacy->WaitForExit(), 0) << Story(*server, {legacy.get()});
    EXPECT_EQ(legacy->Output(), OneFileSent);
    EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"held.bin", held},
                                                {"beside.bin", beside},
                                                {"legacy.txt", "lockstep, in line"},
                                                {"after.txt", "a session after it"}}));
    EXPECT_TRUE(WaitUntil([&] {
        return ServerLines(server->Output(), ServerConnectionEnded) == 4;
    })) << Story(*server);
}

// --legacy serves one client at a time, whatever it speaks, in the order they came: ferry's hello
// is answered "OK" at once and ignored, and its client goes on in lockstep and waits its turn.
TEST(ManyClients, ALegacyServerServesOneClientAtATimeInTheOrderTheyCame) {
    TempDir first;
    TempDir second;
    TempDir receiving;
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--legacy"}));
    ASSERT_TRUE(server);
    const std::string held = PatternBytes(4096, 1);
    const std::vector<std::string> messages = FileMessages("held.bin", held);
    std::optional<Peer> holder = Peer::Connect();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(Converse(*holder, std::vector<std::string>(messages.begin(), messages.begin() + 5)))
        << Story(*server);

    std::optional<Peer> greeting = Peer::Connect();
    ASSERT_TRUE(greeting);
    ASSERT_TRUE(greeting->Exchange(HelloText(SessionVersion))) << Story(*server);
    ASSERT_TRUE(greeting->Send("FileSend"));
    // One name for both, so that the one stored last shows their order.
    WriteFile(first / "same.txt", "from the first in line");
    WriteFile(second / "same.txt", "from the second in line");
    const std::vector<std::string> legacy = WithOptions(FerryCommand(), {"--legacy"});
    auto one = StartClient(first.Path(), {"127.0.0.1", "same.txt"}, legacy);
    ASSERT_TRUE(WaitUntil([&] { return one->Errors() == WaitingForOthers; }))
        << Story(*server, {one.get()});
    auto two = StartClient(second.Path(), {"127.0.0.1", "same.txt"}, legacy);
    ASSERT_TRUE(WaitUntil([&] { return two->Errors() == WaitingForOthers; }))
        << Story(*server, {one.get(), two.get()});
    // Ferry's own client, whose hello the server answers "OK": it goes on in lockstep.
    WriteFile(first / "plain.txt", "from ferry's own client");
    auto plain = StartClient(first.Path(), {"127.0.0.1", "plain.txt"});
    // It waits for its turn as long as it takes, not for its idle limit alone.
    ASSERT_TRUE(WaitUntil([&] { return plain->Errors() == WaitingForOthers; }))
        << Story(*server, {plain.get()});
    EXPECT_EQ(greeting->ReceiveSome(Duration{0}), "") << "served beside the holder";
    EXPECT_EQ(ListDirectory(receiving.Path()).size(), 1U) << "a client in line was served";

    ASSERT_TRUE(Converse(*holder, std::vector<std::string>(messages.begin() + 5, messages.end())))
        << Story(*server);
    ASSERT_TRUE(holder->Exchange("EndConnection"));
    // Its turn, first in line.
    ASSERT_TRUE(greeting->Expect("OK")) << Story(*server);
    ASSERT_TRUE(Converse(*greeting, {"greeted.txt", "4", "1234"}));
    ASSERT_TRUE(greeting->Exchange("EndConnection"));
    for (Process* client : {one.get(), two.get(), plain.get()}) {
        EXPECT_EQ(client->WaitForExit(), 0) << Story(*server, {client});
        EXPECT_EQ(client->Output(), OneFileSent);
    }
    EXPECT_TRUE(HoldsExactly(receiving.Path(), {{"held.bin", held},
                                                {"greeted.txt", "1234"},
                                                {"same.txt", "from the second in line"},
                                                {"plain.txt", "from ferry's own client"}}));
    // One after another, so every line is the fixed one.
    std::string served = ServerStarted;
    for (int client = 0; client < 5; ++client) {
        served += OneFileReceived;
    }
    EXPECT_TRUE(server->WaitForOutput(served)) << Story(*server);
    EXPECT_EQ(server->Output(), served);
}

// A stop request removes the temporary file of every session it comes in the middle of, that of a
// session that could not have its partial file too, and keeps the one partial file, to be resumed.
TEST(ManyClients, AStopRemovesTheTemporaryFileOfEverySessionAndKeepsThePartialFile) {
    const bool windows = IsWindowsProgram(FerryCommand());
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    const struct {
        Sender kind;
        const char* name;
    } sessions[] = {
        {Sender::Proposals, "resumed.bin"},
        // Under a temporary name, as the first holds the partial file.
        {Sender::Proposals, "resumed.bin"},
        {Sender::Headers, "a.bin"},
        {Sender::Headers, "b.bin"},
        {Sender::Headers, "a.bin"},
    };
    std::vector<std::unique_ptr<HeldSender>> held;
    for (const auto& session : sessions) {
        std::string problem;
        held.push_back(BeginHeld(session.kind, session.name,
                                 PatternBytes(HeldSize, static_cast<std::uint32_t>(held.size())),
                                 sending, problem));
        ASSERT_TRUE(held.back()) << problem << Story(*server);
        ASSERT_TRUE(WaitUntil([&] { return FilesWithBytes(receiving.Path()) == held.size(); }))
            << Story(*server);
    }
    ASSERT_TRUE(HoldsPartialFile(receiving.Path()));

    // Under Wine a Windows program's stop request is its Ctrl-C, which Wine turns SIGINT into.
    ASSERT_TRUE(server->Signal(windows ? SIGINT : SIGTERM));
    if (windows) {
        EXPECT_TRUE(server->WaitForEnd()) << Story(*server);
    } else {
        EXPECT_EQ(server->WaitForEndBySignal(), SIGTERM) << Story(*server);
    }
    EXPECT_EQ(ListStored(receiving.Path()), std::vector<std::string>{})
        << "a temporary file was left";
    EXPECT_EQ(ListDirectory(receiving.Path()).size(), 1U) << "the partial file went";
}

}  // namespace
