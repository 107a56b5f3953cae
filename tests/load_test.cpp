// Many real clients at once against one real server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

// The process's open descriptors and what each refers to.
std::map<std::string, std::string> OpenDescriptors(int pid) {
    std::map<std::string, std::string> descriptors;
    // Passed to the calls that take it, so a directory that cannot be opened gives an empty map
    // instead of an exception, and a link that cannot be read gives an empty target.
    std::error_code ignored;
    const std::filesystem::path directory = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        descriptors[entry.path().filename().string()] =
            std::filesystem::read_symlink(entry.path(), ignored).string();
    }
    return descriptors;
}

TEST(Load, FiftyClientsStartedAtOnceAllStoreTheirFilesWhole) {
    constexpr int Clients = 50;
    constexpr std::size_t LargestFile = 1024 * 1024;
    // Generous: they are served in well under a second when waiting clients queue up.
    constexpr Duration AllServed{90000};

    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    // Taken while no client has connected yet, as the baseline for the last check. Numbers and
    // targets are both compared, so a descriptor reused for something else counts as a difference
    // too.
    const std::map<std::string, std::string> before = OpenDescriptors(server->Id());
    // An empty map would mean the descriptors could not be listed, and two failed listings would
    // compare equal at the end.
    ASSERT_FALSE(before.empty());

    // A fixed seed, so that a failing run can be repeated with the same sizes.
    std::mt19937 random(20261222);
    // Both bounds are included: an empty file and one of exactly 1 MiB can be drawn.
    std::uniform_int_distribution<std::size_t> size(0, LargestFile);
    std::vector<std::string> names;
    for (int i = 0; i < Clients; ++i) {
        names.push_back("client-" + std::to_string(i) + ".bin");
        WriteFile(sending / names.back(),
                  PatternBytes(size(random), static_cast<std::uint32_t>(i)));
    }

    // All are started before the first is waited for, so that they overlap.
    std::vector<std::unique_ptr<Process>> clients;
    for (const std::string& name : names) {
        clients.push_back(StartClient(sending.Path(), {"127.0.0.1", name}));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // The limit applies to each wait anew, not to the fifty together.
        EXPECT_EQ(clients[i]->WaitForExit(AllServed), 0) << clients[i]->Output();
        EXPECT_EQ(clients[i]->Output(), OneFileSent);
    }

    for (const std::string& name : names) {
        EXPECT_EQ(ReadFile(receiving / name), ReadFile(sending / name)) << name;
    }
    EXPECT_EQ(ListDirectory(receiving.Path()), ListDirectory(sending.Path()))
        << "a temporary file was left";
    // A client can exit before the server has written its closing line, so the count is polled.
    // The server writes a client's file line before its closing line, so the next count needs no
    // wait.
    EXPECT_TRUE(WaitUntil([&] {
        return ServerLines(server->Output(), ServerConnectionEnded) ==
               static_cast<std::size_t>(Clients);
    })) << server->Output();
    EXPECT_EQ(ServerLines(server->Output(), FileReceived), static_cast<std::size_t>(Clients));
    // The last client may see its acknowledgement before the server has closed the connection.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(server->Id()) == before; }))
        << "the server holds descriptors it did not hold before the clients came";
}

}  // namespace
