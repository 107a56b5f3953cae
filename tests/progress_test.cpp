// The progress meter: on a terminal it shows and reaches 100 %; elsewhere it writes nothing, and
// standard output holds the console lines alone either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

// The text a terminal shows, without the control sequences that move its cursor: Wine's console
// redraws a Windows program's line with them.
std::string WithoutControlSequences(const std::string& screen) {
    std::string text;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
            i += 2;
            while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~')) {
                ++i;
            }
            continue;
        }
        text += screen[i];
    }
    return text;
}

std::string ShellQuoted(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "'" : " '") + word + "'";
    }
    return line;
}

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = StartServer(receiving.Path());
        ASSERT_TRUE(server);
        WriteFile(sending / "big.bin", PatternBytes(8 * 1024 * 1024));
    }

    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server;
};

TEST_F(ProgressTest, ShowsOnATerminalAndReachesAHundredPercent) {
    // script gives the client a pseudo-terminal for standard error; standard output goes to a file.
    SpawnOptions options;
    options.workingDirectory = sending.Path();
    const std::string client = ShellQuoted(ClientCommand({"127.0.0.1", "big.bin"}));
    Process terminal({"script", "-qec", client + " > out.txt", "typescript"}, options);
    ASSERT_EQ(terminal.WaitForExit(), 0);
    EXPECT_EQ(ReadFile(sending / "out.txt"), AsWrittenBy(FerryCommand(), OneFileSent));
    const std::string screen = WithoutControlSequences(ReadFile(sending / "typescript"));
    EXPECT_NE(screen.find("of 8.0 MiB"), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
    EXPECT_EQ(ReadFile(receiving / "big.bin"), ReadFile(sending / "big.bin"));
}

TEST_F(ProgressTest, WritesNothingWhenStandardErrorIsNoTerminal) {
    auto client = StartClient(sending.Path(), {"127.0.0.1", "big.bin"});
    ASSERT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(), OneFileSent);
    EXPECT_EQ(client->Errors(), "");
    ASSERT_TRUE(server->WaitForOutput(ServerConnectionEnded));
    EXPECT_EQ(server->Errors(), "");
}

}  // namespace
