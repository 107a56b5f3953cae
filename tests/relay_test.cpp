// The real client and server through a relay that cuts their messages into pieces and paces them,
// as a proxy or a middlebox with a small segment size may. Whatever the relay does, a transfer
// ends in one of two ways: the whole file stored and the client's success, or the client's
// failure with every old file as it was and no temporary file left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "session/frames.h"
#include "tests/support/harness.h"
#include "tests/support/relay.h"

namespace {

using namespace harness;

const std::string Name = "report-2024-final.pdf";
// The name cut after 8 bytes: a cut name once replaced an unrelated file of that name.
const std::string CutName = "report-2";
const std::string OldReport = "last year's report";
const std::string Unrelated = "an unrelated file";

const std::string Connected = "Client Connected......\n";
const std::string Received = "File Received.........\n";

// Three chunks, the last a short one; a few seconds a byte at a time.
constexpr std::size_t FileSize = 2500;
// Between pieces: enough for the receiver to take each piece by itself, little enough for a file
// a byte at a time.
constexpr Duration Pace{2};
// Long enough for the slowest row on a loaded machine, a file a byte at a time.
constexpr Duration TransferPatience{60000};

enum class Outcome { StoredOrFailedCleanly, Stored, Failed };

struct Row {
    std::string name;
    Forwarding toServer;
    Forwarding toClient;
    // A directory has the sent name: the server cannot store the file.
    bool directoryInTheWay = false;
    Outcome required = Outcome::StoredOrFailedCleanly;
    // The client's --window; empty for none, lockstep.
    std::string window = {};
};

const Row Rows[] = {
    {"PassedThrough", {}, {}, false, Outcome::Stored},
    {"ToServerIn1BytePieces", {1, Pace}, {}},
    {"ToServerIn2BytePieces", {2, Pace}, {}},
    {"ToServerIn8BytePieces", {8, Pace}, {}},
    {"ToServerIn13BytePieces", {13, Pace}, {}},
    {"ToClientIn1BytePieces", {}, {1, Pace}},
    {"BothWaysIn3And1BytePieces", {3, Pace}, {1, Pace}},
    {"ToClientIn1BytePiecesWhenTheFileCannotBeStored", {}, {1, Pace}, true, Outcome::Failed},
    {"WindowedPassedThrough", {}, {}, false, Outcome::Stored, "--window=4"},
    // Pieces that cut chunks but no text, and answers a byte at a time: counted as a stream, they
    // let the window go on to the end.
    {"WindowedToServerIn700AndToClientIn1BytePieces",
     {700, Pace},
     {1, Pace},
     false,
     Outcome::Stored,
     "--window=4"},
};

// The server's session has ended once it has written, after its last "Client Connected" line,
// a line other than "File Received": the file is then stored or gone for good.
bool SessionEnded(const std::string& output) {
    std::size_t at = output.rfind(Connected);
    if (at == std::string::npos) {
        return false;
    }
    at += Connected.size();
    while (output.compare(at, Received.size(), Received) == 0) {
        at += Received.size();
    }
    return output.find('\n', at) != std::string::npos;
}

// Every entry of the directory and what it holds, in words.
std::string Inventory(const std::string& directory, const std::string& sent) {
    std::string lines;
    for (const std::string& name : ListDirectory(directory)) {
        const std::string path = directory + "/" + name;
        std::string what;
        if (std::filesystem::is_directory(path)) {
            what = "a directory";
        } else {
            const std::string content = ReadFile(path);
            what = content == sent        ? "the sent file"
                   : content == OldReport ? "the old report"
                   : content == Unrelated ? "the unrelated file"
                                          : std::to_string(content.size()) + " other bytes";
        }
        lines += name + ": " + what + "\n";
    }
    return lines;
}

using Case = EitherEndNested<Row>;

class RelayedTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(RelayedTransfer, StoresTheWholeFileOrFailsAndLeavesNoTrace) {
    const Row& row = GetParam().row;
    const NestedEnd nested = GetParam().nested;
    const bool clientNested = nested == NestedEnd::Client;
    TempDir receiving;
    TempDir sending;
    const std::string content = PatternBytes(FileSize, 7);
    WriteFile(sending / Name, content);
    WriteFile(receiving / CutName, Unrelated);
    if (row.directoryInTheWay) {
        ASSERT_EQ(::mkdir((receiving / Name).c_str(), 0755), 0);
    } else {
        WriteFile(receiving / Name, OldReport);
    }

    Relay relay(nested, row.toServer, row.toClient);
    ASSERT_TRUE(relay.IsReady()) << relay.Errors();
    std::unique_ptr<Process> server = StartServer(
        receiving.Path(), RelayedEndCommand(!clientNested), InRelayNetworkIf(!clientNested, relay));
    ASSERT_TRUE(server);
    SpawnOptions clientOptions;
    clientOptions.workingDirectory = sending.Path();
    clientOptions = InRelayNetworkIf(clientNested, relay, clientOptions);
    std::vector<std::string> send = RelayedEndCommand(clientNested);
    if (!row.window.empty()) {
        send.push_back(row.window);
    }
    send.insert(send.end(), {"127.0.0.1", Name});
    Process client(send, clientOptions);

    const std::optional<int> status = client.WaitForExit(TransferPatience);
    auto story = [&] {
        return "client:\n" + client.Output() + client.Errors() + "server:\n" + server->Output() +
               server->Errors() + "relay:\n" + relay.Log() + relay.Errors();
    };
    ASSERT_TRUE(status) << story();
    // The relay may still hold pieces for the server when the client is gone.
    ASSERT_TRUE(WaitUntil([&] { return SessionEnded(server->Output()); }, TransferPatience))
        << story();

    ASSERT_TRUE(*status == 0 || *status == 1) << story();
    if (row.required == Outcome::Stored) {
        ASSERT_EQ(*status, 0) << story();
    } else if (row.required == Outcome::Failed) {
        ASSERT_EQ(*status, 1) << story();
    }
    const std::string report = *status == 0            ? "the sent file"
                               : row.directoryInTheWay ? "a directory"
                                                       : "the old report";
    EXPECT_EQ(Inventory(receiving.Path(), content),
              CutName + ": the unrelated file\n" + Name + ": " + report + "\n")
        << "client exit " << *status << "\n"
        << story();
}

// The cut that breaks a transfer in the tests of resuming: the bytes before it reach the server and
// no more, both sides then find the connection gone, and the relay's next connection goes whole.
TEST(RelayCut, PassesTheBytesBeforeItThenBreaksTheConnectionAndSparesTheNext) {
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    Forwarding cut;
    cut.cutAfter = 1000;
    Relay relay(NestedEnd::Client, cut, {});
    ASSERT_TRUE(relay.IsReady()) << relay.Errors();
    const std::string greeting = "welcome";
    const std::string sent = PatternBytes(3000);
    const std::string network = relay.Network();
    // In the relay's network: takes the greeting, sends everything, then reads until the end.
    auto client = [&] {
        return std::make_unique<Process>([&] {
            const int fd = ::open(network.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                return 2;
            }
            std::optional<Peer> peer = Peer::Connect();
            if (!peer || !peer->Expect(greeting)) {
                return 3;
            }
            peer->Send(sent);
            return peer->ExpectClosed() ? 0 : 4;
        });
    };
    for (const auto& [connection, expected] :
         {std::pair<int, std::size_t>{1, 1000}, std::pair<int, std::size_t>{2, 3000}}) {
        SCOPED_TRACE(connection);
        std::unique_ptr<Process> sender = client();
        std::optional<Peer> server = listener.Accept();
        ASSERT_TRUE(server);
        ASSERT_TRUE(server->Send(greeting));
        std::string received;
        for (std::string more = server->ReceiveSome(); !more.empty();
             more = server->ReceiveSome()) {
            received += more;
            if (connection == 2 && received.size() == sent.size()) {
                // The whole stream came: the relay passes on an end as soon as this end closes.
                server->Close();
                break;
            }
        }
        EXPECT_TRUE(received == sent.substr(0, expected)) << received.size() << " bytes came";
        EXPECT_EQ(sender->WaitForExit(), 0) << relay.Log() << relay.Errors();
        const std::optional<Carried> carried = relay.CarriedOver(connection);
        ASSERT_TRUE(carried) << relay.Log() << relay.Errors();
        EXPECT_EQ(carried->toServer, expected);
        EXPECT_EQ(carried->toClient, greeting.size());
    }
}

// The session's frames begin after the hello toward the server, after "XS" toward the client.
const std::uint64_t FramesToServer = HelloText(SessionVersion).size();
const auto DataType = static_cast<std::uint8_t>(FrameType::Data);

// A file of three Data frames, the last a short one.
const std::string Large = PatternBytes(2 * DataLimit + DataLimit / 2, 3);

// The frames of a recorded stream from offset at up to its first FileEnd, one word each: the
// type's name, and for Data which of the file's frames it carries ("Data1" for the second MiB).
std::string FramesOf(const std::string& stream, std::size_t at, const std::string& content) {
    static const std::map<int, std::string> names = {
        {static_cast<int>(FrameType::Hello), "Hello"},
        {static_cast<int>(FrameType::Propose), "Propose"},
        {static_cast<int>(FrameType::FileEnd), "FileEnd"},
        {static_cast<int>(FrameType::End), "End"},
    };
    std::string words;
    while (at + FrameHeaderSize <= stream.size()) {
        const auto type = static_cast<std::uint8_t>(stream[at]);
        std::size_t length = 0;
        for (std::size_t i = 1; i < FrameHeaderSize; ++i) {
            length = length << 8U | static_cast<std::uint8_t>(stream[at + i]);
        }
        const std::string payload = stream.substr(at + FrameHeaderSize, length);
        std::string word = names.count(type) != 0 ? names.at(type) : std::to_string(type);
        if (type == DataType) {
            word = "Data?";
            for (std::size_t i = 0; i * DataLimit < content.size(); ++i) {
                if (payload == content.substr(i * DataLimit, DataLimit)) {
                    word = "Data" + std::to_string(i);
                }
            }
        }
        words += (words.empty() ? "" : " ") + word;
        if (type == static_cast<std::uint8_t>(FrameType::FileEnd)) {
            break;
        }
        at += FrameHeaderSize + length;
    }
    return words;
}

// What each way carried is recorded as delivered, and the client's recorded bytes, sent again
// by themselves, are a whole session that stores the file once more.
TEST(RelayRecording, RecordsEachWayAsDeliveredAndTheClientsBytesReplayAsASession) {
    TempDir receiving;
    TempDir sending;
    TempDir records;
    WriteFile(sending / Name, Large);
    Forwarding toServer;
    toServer.recordTo = records / "to-server";
    Forwarding toClient;
    toClient.recordTo = records / "to-client";
    // The client is nested, so the server is in the test's network for the replay.
    Relay relay(NestedEnd::Client, toServer, toClient);
    ASSERT_TRUE(relay.IsReady()) << relay.Errors();
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    SpawnOptions options;
    options.workingDirectory = sending.Path();
    Process client(ClientCommand({"127.0.0.1", Name}, RelayedEndCommand(true)),
                   InRelayNetworkIf(true, relay, options));
    ASSERT_EQ(client.WaitForExit(TransferPatience), 0) << client.Errors() << relay.Log();
    const std::optional<Carried> carried = relay.CarriedOver(1);
    ASSERT_TRUE(carried) << relay.Log() << relay.Errors();

    const std::string towardServer = ReadFile(records / "to-server");
    const std::string towardClient = ReadFile(records / "to-client");
    EXPECT_EQ(towardServer.size(), carried->toServer);
    EXPECT_EQ(towardClient.size(), carried->toClient);
    EXPECT_EQ(towardServer.substr(0, FramesToServer), HelloText(SessionVersion));
    EXPECT_TRUE(Contains(towardServer, Name));
    EXPECT_EQ(FramesOf(towardServer, FramesToServer, Large),
              "Hello Propose Data0 Data1 Data2 FileEnd");
    EXPECT_EQ(towardClient.substr(0, ExtendedAnswer.size()), ExtendedAnswer);

    ASSERT_TRUE(std::filesystem::remove(receiving / Name));
    const Replayed replayed =
        Peer::Replay(towardServer.substr(0, FramesToServer), towardServer.substr(FramesToServer));
    EXPECT_TRUE(replayed.ended);
    EXPECT_EQ(replayed.received.substr(0, ExtendedAnswer.size()), ExtendedAnswer);
    EXPECT_TRUE(ReadFile(receiving / Name) == Large) << server->Output() << server->Errors();
}

// A frame dropped or two swapped on their way to the server: the relay passes on just that
// change, and the server stores nothing under the file's name.
struct FrameRow {
    std::string name;
    std::optional<std::uint8_t> onlyType;
    std::optional<std::uint32_t> dropFrame;
    std::optional<std::uint32_t> swapFrame;
    // The frames the server was given, as FramesOf tells them.
    std::string delivered;
    // Bytes all there but out of order arrive damaged, and the session goes on; others break it.
    int clientExit = ExitFault;
};

const FrameRow FrameRows[] = {
    // Not the first frame of a type: the first of all, which no Data frame follows.
    {"HelloDropped", {}, 0, {}, "Propose"},
    {"SecondDataDropped", DataType, 1, {}, "Hello Propose Data0 Data2 FileEnd"},
    {"FirstTwoDataSwapped",
     DataType,
     {},
     0,
     "Hello Propose Data1 Data0 Data2 FileEnd",
     ExitSomeNotStored},
    // With a frame of another type.
    {"LastDataSwappedWithFileEnd", DataType, {}, 2, "Hello Propose Data0 Data1 FileEnd"},
};

void PrintTo(const FrameRow& row, std::ostream* out) { *out << row.name; }

class RelayedFrames : public ::testing::TestWithParam<FrameRow> {};

TEST_P(RelayedFrames, PassOnTheChangeAndTheServerStoresNothing) {
    const FrameRow& row = GetParam();
    TempDir receiving;
    TempDir sending;
    TempDir records;
    WriteFile(sending / Name, Large);
    Forwarding toServer;
    toServer.recordTo = records / "to-server";
    toServer.framesFrom = FramesToServer;
    toServer.onlyType = row.onlyType;
    toServer.dropFrame = row.dropFrame;
    toServer.swapFrame = row.swapFrame;
    // The server is the program under test, in the test's network.
    Relay relay(NestedEnd::Client, toServer, {});
    ASSERT_TRUE(relay.IsReady()) << relay.Errors();
    std::unique_ptr<Process> server = StartServer(receiving.Path(), RelayedEndCommand(false));
    ASSERT_TRUE(server);
    SpawnOptions options;
    options.workingDirectory = sending.Path();
    Process client(ClientCommand({"127.0.0.1", Name}, RelayedEndCommand(true)),
                   InRelayNetworkIf(true, relay, options));
    auto story = [&] {
        return "client:\n" + client.Output() + client.Errors() + "server:\n" + server->Output() +
               server->Errors() + "relay:\n" + relay.Log() + relay.Errors();
    };
    ASSERT_EQ(client.WaitForExit(TransferPatience), row.clientExit) << story();
    ASSERT_TRUE(relay.CarriedOver(1)) << story();
    EXPECT_TRUE(Contains(relay.Log(), row.dropFrame ? "dropped frame " : "swapped frame "))
        << story();
    EXPECT_EQ(FramesOf(ReadFile(records / "to-server"), FramesToServer, Large), row.delivered);
    const std::vector<std::string> stored = ListStored(receiving.Path());
    EXPECT_TRUE(std::find(stored.begin(), stored.end(), Name) == stored.end()) << story();
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayedTransfer, ::testing::ValuesIn(WithEitherEndNested(Rows)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return CaseName(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Rows, RelayedFrames, ::testing::ValuesIn(FrameRows),
                         [](const ::testing::TestParamInfo<FrameRow>& info) {
                             return info.param.name;
                         });

}  // namespace
