// One ferry sends to another: the real client against the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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

// Which build plays each end: the ferry under test, or the one built beside the tests for this
// machine. With a Windows ferry under test these are Windows to Linux, Linux to Windows and Windows
// to Windows.
struct Pairing {
    std::string name;
    bool nativeSender;
    bool nativeReceiver;
};

void PrintTo(const Pairing& pairing, std::ostream* out) { *out << pairing.name; }

class BetweenBuilds : public ::testing::TestWithParam<Pairing> {};

TEST_P(BetweenBuilds, FilesArriveByteForByteAndBothEndsReportEachStep) {
    const std::vector<std::string> sender =
        GetParam().nativeSender ? NativeFerryCommand() : FerryCommand();
    const std::vector<std::string> receiver =
        GetParam().nativeReceiver ? NativeFerryCommand() : FerryCommand();
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path(), receiver);
    ASSERT_TRUE(server);

    const std::size_t sizes[] = {0, 1, 1024, 1025, 3 * 1048576 + 5};
    std::string serverLines = ServerStarted;
    for (std::size_t size : sizes) {
        const std::string name = "matrix-" + std::to_string(size);
        const std::string content = PatternBytes(size, static_cast<std::uint32_t>(size) + 3);
        WriteFile(sending / name, content);
        auto client = StartClient(sending.Path(), {"127.0.0.1", name}, sender);
        EXPECT_EQ(client->WaitForExit(), 0) << name << ": " << client->Output();
        // Raw bytes: each end must also end its lines the way its platform's console does.
        EXPECT_EQ(client->RawOutput(), AsWrittenBy(sender, OneFileSent));
        EXPECT_TRUE(ReadFile(receiving / name) == content) << name << " differs";
        serverLines += OneFileReceived;
    }
    ASSERT_TRUE(server->WaitForOutput(serverLines));
    EXPECT_EQ(server->RawOutput(), AsWrittenBy(receiver, serverLines));
    EXPECT_EQ(ListDirectory(receiving.Path()).size(), std::size(sizes))
        << "a temporary file was left";
}

// Names travel as UTF-8, so neither end may pass one through a narrower character set on its way
// from the command line, the wire or a directory to a file: a name in two scripts, one with a
// character beyond 16 bits in a folder of another script, and a server's directory of such a name.
TEST_P(BetweenBuilds, NamesInAnyScriptArriveUnderExactlyThatName) {
    const std::vector<std::string> sender =
        GetParam().nativeSender ? NativeFerryCommand() : FerryCommand();
    std::vector<std::string> receiver =
        GetParam().nativeReceiver ? NativeFerryCommand() : FerryCommand();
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

TEST_P(BetweenBuilds, AFileCrossesOverIPv6) {
    const std::vector<std::string> sender =
        GetParam().nativeSender ? NativeFerryCommand() : FerryCommand();
    const std::vector<std::string> receiver =
        GetParam().nativeReceiver ? NativeFerryCommand() : FerryCommand();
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
