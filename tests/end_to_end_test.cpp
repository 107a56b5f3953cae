// One ferry sends to another: the real client against the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

TEST(EndToEnd, ManyFilesOfAssortedSizesArriveByteForByte) {
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);

    const std::size_t sizes[] = {0,      1,      2,       1023,           1024,  1025,
                                 2047,   2048,   4097,    65535,          65536, 65537,
                                 100000, 524288, 1048577, 4 * 1048576 + 3};
    std::vector<std::string> names;
    for (std::size_t size : sizes) {
        const std::string name = "file-" + std::to_string(size) + ".bin";
        WriteFile(sending / name, PatternBytes(size, static_cast<std::uint32_t>(size) + 7));
        names.push_back(name);

        auto client = StartClient(sending.Path(), {"127.0.0.1", name});
        EXPECT_EQ(client->WaitForExit(), 0) << name << ": " << client->Output();
        EXPECT_EQ(client->Output(), OneFileSent);
    }
    for (const std::string& name : names) {
        EXPECT_EQ(ReadFile(receiving / name), ReadFile(sending / name)) << name;
    }
    EXPECT_EQ(ListDirectory(receiving.Path()).size(), names.size()) << "a temporary file was left";

    std::string expected = ServerStarted;
    for (std::size_t i = 0; i < names.size(); ++i) {
        expected += OneFileReceived;
    }
    ASSERT_TRUE(server->WaitForOutput(expected));
    EXPECT_EQ(server->Output(), expected);
}

TEST(EndToEnd, ASecondSendReplacesTheStoredFile) {
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    for (const std::string content : {"first version, longer", "second"}) {
        WriteFile(sending / "same.txt", content);
        auto client = StartClient(sending.Path(), {"127.0.0.1", sending / "same.txt"});
        EXPECT_EQ(client->WaitForExit(), 0);
        EXPECT_EQ(ReadFile(receiving / "same.txt"), content);
    }
}

TEST(EndToEnd, WindowedTransfersArriveByteForByteWhateverTheWindow) {
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    struct Run {
        std::size_t window;
        std::vector<std::size_t> sizes;  // a file of each size, all sent by one client
    };
    std::vector<Run> runs;
    for (std::size_t window : {std::size_t{2}, std::size_t{64}, LargestWindow}) {
        for (std::size_t size : {0, 1, 1024, 1025, 3 * 1048576 + 5}) {
            runs.push_back({window, {size}});
        }
    }
    runs.push_back({16, {1025, 0, 70000, 1048576}});
    std::string serverLines = ServerStarted;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        SCOPED_TRACE("window " + std::to_string(run.window) + ", first size " +
                     std::to_string(run.sizes[0]));
        std::vector<std::string> arguments{"--window=" + std::to_string(run.window), "127.0.0.1"};
        std::string clientLines = ConnectedToServer;
        serverLines += ClientConnected;
        for (std::size_t i = 0; i < run.sizes.size(); ++i) {
            const std::string name = "run-" + std::to_string(r) + "-" + std::to_string(i);
            WriteFile(sending / name, PatternBytes(run.sizes[i], static_cast<std::uint32_t>(r)));
            arguments.push_back(name);
            clientLines += FileSent;
            serverLines += FileReceived;
        }
        serverLines += ServerConnectionEnded;
        auto client = StartClient(sending.Path(), arguments);
        EXPECT_EQ(client->WaitForExit(), 0) << client->Output();
        EXPECT_EQ(client->Output(), clientLines + ClientConnectionEnded);
        for (std::size_t i = 0; i < run.sizes.size(); ++i) {
            const std::string name = arguments[i + 2];
            EXPECT_TRUE(ReadFile(receiving / name) == ReadFile(sending / name)) << name;
        }
    }
    EXPECT_EQ(ListDirectory(receiving.Path()), ListDirectory(sending.Path()))
        << "a file is missing, or a temporary file was left";
    ASSERT_TRUE(server->WaitForOutput(serverLines));
    EXPECT_EQ(server->Output(), serverLines);
}

// A client blocked in sending reads no answers, and a server blocked in answering reads no chunks:
// the answers of the largest window must fit in the client's receive buffer, or both ends wait;
// even where the system's socket buffers are the smallest. The window fills: the file is longer.
TEST(EndToEnd, TheLargestWindowRunsToItsEndWithTheSmallestSocketBuffers) {
    ASSERT_EQ(LimitSocketBuffers(4096), "");
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    const std::string content = PatternBytes(LargestWindow * 1024 * 3 / 2 + 5);
    WriteFile(sending / "big.bin", content);
    auto client = StartClient(sending.Path(),
                              {"--window=" + std::to_string(LargestWindow), "127.0.0.1", "big.bin"},
                              WithShortIdleLimit(FerryCommand()));
    EXPECT_EQ(client->WaitForExit(), 0) << client->Output();
    EXPECT_EQ(client->Output(), OneFileSent);
    EXPECT_TRUE(ReadFile(receiving / "big.bin") == content);
}

// Which build plays each end: the ferry under test, or the one built beside the tests for this
// machine. With a Windows ferry under test these are Windows to Linux, Linux to Windows and Windows
// to Windows.
struct Pairing {
    std::string name;
    bool nativeSender;
    bool nativeReceiver;
};

void PrintTo(const Pairing& pairing, std::ostream* out) { *out << pairing.name; }

class BetweenBuilds : public ::testing::TestWithParam<Pairing> {
protected:
    static std::vector<std::string> Sender() {
        return GetParam().nativeSender ? NativeFerryCommand() : FerryCommand();
    }
    static std::vector<std::string> Receiver() {
        return GetParam().nativeReceiver ? NativeFerryCommand() : FerryCommand();
    }
};

TEST_P(BetweenBuilds, FilesArriveByteForByteAndBothEndsReportEachStep) {
    const std::vector<std::string> sender = Sender();
    const std::vector<std::string> receiver = Receiver();
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path(), receiver);
    ASSERT_TRUE(server);

    // Lockstep, and windows of two, more chunks than a file has, and the largest.
    const std::pair<std::size_t, std::string> sends[] = {
        {0, ""},
        {1, ""},
        {1024, ""},
        {1025, ""},
        {3 * 1048576 + 5, ""},
        {1025, "--window=2"},
        {1024, "--window=64"},
        {3 * 1048576 + 7, "--window=2"},
        {3 * 1048576 + 9, "-w1024"},
    };
    std::string serverLines = ServerStarted;
    for (const auto& [size, window] : sends) {
        const std::string name = "matrix-" + std::to_string(size) + (window.empty() ? "" : "-w");
        const std::string content = PatternBytes(size, static_cast<std::uint32_t>(size) + 3);
        WriteFile(sending / name, content);
        std::vector<std::string> arguments{"127.0.0.1", name};
        if (!window.empty()) {
            arguments.insert(arguments.begin(), window);
        }
        auto client = StartClient(sending.Path(), arguments, sender);
        EXPECT_EQ(client->WaitForExit(), 0) << name << ": " << client->Output();
        // Raw bytes: each end must also end its lines the way its platform's console does.
        EXPECT_EQ(client->RawOutput(), AsWrittenBy(sender, OneFileSent));
        EXPECT_TRUE(ReadFile(receiving / name) == content) << name << " differs";
        serverLines += OneFileReceived;
    }
    ASSERT_TRUE(server->WaitForOutput(serverLines));
    EXPECT_EQ(server->RawOutput(), AsWrittenBy(receiver, serverLines));
    EXPECT_EQ(ListDirectory(receiving.Path()).size(), std::size(sends))
        << "a temporary file was left";
}

// Names travel as UTF-8, so neither end may pass one through a narrower character set on its way
// from the command line, the wire or a directory to a file: a name in two scripts, one with a
// character beyond 16 bits in a folder of another script, and a server's directory of such a name.
TEST_P(BetweenBuilds, NamesInAnyScriptArriveUnderExactlyThatName) {
    const std::vector<std::string> sender = Sender();
    std::vector<std::string> receiver = Receiver();
    TempDir sending;
    TempDir receiving;
    const std::string storage = "réception-受信";
    ASSERT_TRUE(std::filesystem::create_directory(receiving / storage));
    ASSERT_TRUE(std::filesystem::create_directory(sending / "κατάλογος"));
    receiver.insert(receiver.end(), {"--directory", storage});
    std::unique_ptr<Process> server = StartServer(receiving.Path(), receiver);
    ASSERT_TRUE(server);

    const std::string paths[] = {"résumé-日本.txt", "κατάλογος/Ωmega-😀.bin"};
    const std::vector<std::string> stored = {"résumé-日本.txt", "Ωmega-😀.bin"};
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        WriteFile(sending / paths[i], PatternBytes(1500, static_cast<std::uint32_t>(i)));
    }
    auto client = StartClient(sending.Path(), {"127.0.0.1", paths[0], paths[1]}, sender);
    EXPECT_EQ(client->WaitForExit(), 0) << client->Output() << client->Errors();
    EXPECT_EQ(ListDirectory(receiving / storage), stored);
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        EXPECT_TRUE(ReadFile(receiving / storage + "/" + stored[i]) == ReadFile(sending / paths[i]))
            << stored[i] << " differs";
    }
    EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{storage});
}

// A file could never replace a directory of its name, so the server refuses the name as it
// arrives, and the client never says that the file was sent but says why; --keep stores the file
// beside it. The connection lives on for the files after it.
TEST_P(BetweenBuilds, ANameThatIsADirectoryOnTheServerIsRefusedAndNeverSaidToBeSent) {
    const std::vector<std::string> sender = Sender();
    TempDir sending;
    WriteFile(sending / "a", "first");
    WriteFile(sending / "x", "in the way");
    WriteFile(sending / "b", "last");
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep" : "without --keep");
        TempDir receiving;
        ASSERT_TRUE(std::filesystem::create_directory(receiving / "x"));
        WriteFile(receiving / "x/inside", "kept");
        std::vector<std::string> receiver = Receiver();
        if (keep) {
            receiver.push_back("--keep");
        }
        std::unique_ptr<Process> server = StartServer(receiving.Path(), receiver);
        ASSERT_TRUE(server);
        auto client = StartClient(sending.Path(), {"127.0.0.1", "a", "x", "b"}, sender);
        EXPECT_EQ(client->WaitForExit(), keep ? 0 : 1);
        EXPECT_EQ(ReadFile(receiving / "b"), "last");
        EXPECT_EQ(ReadFile(receiving / "a"), "first");
        EXPECT_EQ(ReadFile(receiving / "x/inside"), "kept");
        if (keep) {
            EXPECT_EQ(client->Output(),
                      ConnectedToServer + FileSent + FileSent + FileSent + ClientConnectionEnded);
            EXPECT_EQ(ReadFile(receiving / "x (1)"), "in the way");
            continue;
        }
        EXPECT_EQ(client->Output(),
                  ConnectedToServer + FileSent + FileNotStored + FileSent + ClientConnectionEnded);
        EXPECT_TRUE(
            Contains(client->Errors(), "x: the server did not store it: unusable file name"))
            << client->Errors();
        const std::string lines = ServerStarted + ClientConnected + FileReceived +
                                  UnusableFileName + FileReceived + ServerConnectionEnded;
        ASSERT_TRUE(server->WaitForOutput(lines));
        EXPECT_EQ(server->Output(), lines);
        EXPECT_EQ(ListDirectory(receiving.Path()), (std::vector<std::string>{"a", "b", "x"}));
    }
}

TEST_P(BetweenBuilds, AFileCrossesOverIPv6) {
    const std::vector<std::string> sender = Sender();
    const std::vector<std::string> receiver = Receiver();
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path(), receiver);
    ASSERT_TRUE(server);
    const std::string content = PatternBytes(2 * 1024 + 7);
    WriteFile(sending / "six", content);
    auto client = StartClient(sending.Path(), {"::1", "six"}, sender);
    EXPECT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->RawOutput(), AsWrittenBy(sender, OneFileSent));
    EXPECT_TRUE(ReadFile(receiving / "six") == content) << "six differs";
    ASSERT_TRUE(server->WaitForOutput(ServerStarted + OneFileReceived));
    EXPECT_EQ(server->RawOutput(), AsWrittenBy(receiver, ServerStarted + OneFileReceived));
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, BetweenBuilds,
                         ::testing::Values(Pairing{"TestedToNative", false, true},
                                           Pairing{"NativeToTested", true, false},
                                           Pairing{"TestedToTested", false, false}),
                         [](const ::testing::TestParamInfo<Pairing>& info) {
                             return info.param.name;
                         });

}  // namespace
