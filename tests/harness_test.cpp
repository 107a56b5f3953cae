// The harness itself where a fault of its own would end a test run early and leave processes and
// directories behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/tree.h"

namespace {

using namespace harness;

bool IsLivingChild(int pid) {
    std::vector<ChildProcess> children = LivingChildren(::getpid());
    return std::any_of(children.begin(), children.end(),
                       [pid](const ChildProcess& child) { return child.pid == pid; });
}

// Other test processes end all the time; reading their /proc files must not throw when one ends
// between the open and the read, as libstdc++'s file streams do.
TEST(ProcFiles, AProcessThatEndsReadsAsEndedAndNeverThrows) {
    int stat = -1;
    int commandLine = -1;
    int pid = 0;
    {
        Process child([]() -> int {
            for (;;) {
                ::pause();
            }
        });
        pid = child.Id();
        std::optional<ProcessStatus> status = StatusOf(pid);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->parent, ::getpid());
        EXPECT_TRUE(IsLivingChild(pid));
        stat = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        commandLine =
            ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(stat, 0);
        ASSERT_GE(commandLine, 0);

        ASSERT_TRUE(child.Signal(SIGKILL));
        ASSERT_TRUE(WaitUntil([pid] {
            std::optional<ProcessStatus> ended = StatusOf(pid);
            return ended && ended->state == 'Z';
        }));
        EXPECT_FALSE(IsLivingChild(pid)) << "a process that has ended is listed as living";
        EXPECT_EQ(child.WaitForEndBySignal(), SIGKILL);
    }
    EXPECT_EQ(ReadToEnd(stat), std::nullopt);
    EXPECT_EQ(ReadToEnd(commandLine), std::nullopt);
    ::close(stat);
    ::close(commandLine);
    EXPECT_EQ(ReadProcFile("/proc/" + std::to_string(pid) + "/stat"), std::nullopt);
    EXPECT_FALSE(StatusOf(pid));
}

// The forked copy of the test process must end with its body, however the body ends; unwound into
// the tests, it would run them a second time.
TEST(ForkedProcess, AnExceptionFromItsBodyEndsItThere) {
    Process child([]() -> int { throw std::runtime_error("thrown in the body"); });
    EXPECT_EQ(child.WaitForExit(), 125);
    EXPECT_EQ(child.Errors(), "thrown in the body\n");
    EXPECT_EQ(child.Output(), "");
}

// Set in a run of this program that the test below starts, to how its tests are to end.
constexpr const char* EndingVariable = "FERRY_HARNESS_TEST_ENDING";

// Starts a server in a directory, says what it leaves, then ends the tests without cleaning up.
[[noreturn]] void LeaveEverythingAndEnd(const std::string& how) {
    TempDir dir;
    std::unique_ptr<Process> server = StartServer(dir.Path());
    if (server) {
        std::printf("left directory %s\n", dir.Path().c_str());
        // The server, and under Wine the wineserver and its services, which the process that
        // runs the tests holds.
        for (int parent : {::getpid(), ::getppid()}) {
            for (const ChildProcess& child : LivingChildren(parent)) {
                if (child.pid != ::getpid()) {
                    std::printf("left process %d\n", child.pid);
                }
            }
        }
    }
    std::fflush(stdout);
    if (how == "exit") {
        std::exit(0);
    }
    std::abort();
}

std::vector<std::string> Reported(const std::string& output, const std::string& prefix) {
    std::vector<std::string> reported;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) {
            reported.push_back(line.substr(prefix.size()));
        }
    }
    return reported;
}

// Tests of permissions run the process under test without capabilities; as root, even in a user
// namespace, it would otherwise write where its directory forbids it.
TEST(WithoutCapabilities, FilePermissionsHoldForTheProcess) {
    TempDir dir;
    const std::string locked = dir / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    SpawnOptions options;
    options.withoutCapabilities = true;
    Process writer({"sh", "-c", "echo x > \"$0\"/f", locked}, options);
    EXPECT_NE(writer.WaitForExit(), 0);
    EXPECT_TRUE(ListDirectory(locked).empty());
}

// The folder tests compare trees in one assertion: a tree read back must show every kind, time and
// executable bit that its table made, or a server that dropped them would pass.
TEST(Trees, ReadBackShowsWhatTheirTableMade) {
    TempDir dir;
    constexpr std::int64_t second = 1000000000;
    MakeTree(dir.Path(), {
                             {EntryType::Directory, "top", {}, 1600000000 * second + 7},
                             {EntryType::File, "top/run.sh", "echo ran", 1 * second + 5, 0744},
                             {EntryType::File, "top/big", PatternBytes(100), 2 * second},
                             {EntryType::Directory, "top/empty", {}, 3 * second + 999999999},
                             {EntryType::Link, "top/link", "run.sh"},
                             {EntryType::Fifo, "fifo", {}, 4 * second},
                         });
    const Tree tree = ReadTree(dir.Path());
    EXPECT_EQ(Listing(tree),
              "fifo: FIFO, modified 4.000000000\n"
              "top: directory, modified 1600000000.000000007\n"
              "top/big: file 100 bytes #1a280639f4d63ece, modified 2.000000000\n"
              "top/empty: directory, modified 3.999999999\n"
              "top/link: link to run.sh\n"
              "top/run.sh: file \"echo ran\", modified 1.000000005, executable 0100\n");
    TreeReading coarse;
    coarse.timeStep = 100;
    coarse.executableBits = false;
    EXPECT_EQ(ReadTree(dir.Path(), coarse).entries.at("top").modified, 1600000000 * second);
    EXPECT_EQ(ReadTree(dir.Path(), coarse).entries.at("top/run.sh").executable, 0U);
}

TEST(EndedRun, LeavesNoProcessAndNoDirectoryHoweverItsTestsEnd) {
    if (const char* how = std::getenv(EndingVariable)) {
        LeaveEverythingAndEnd(how);
    }
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string temporary = std::filesystem::temp_directory_path().string();
    // An exit that reports success must fail the run all the same, since it left a ferry.
    for (const std::string how : {"abort", "exit"}) {
        SCOPED_TRACE(how);
        const std::vector<std::string> before = ListDirectory(temporary);
        Process run({"env", std::string(EndingVariable) + "=" + how, program, filter}, {});
        ASSERT_TRUE(run.WaitForEnd(Duration{50000})) << "the run did not end";
        std::optional<int> status = run.WaitForExit(Duration{0});
        EXPECT_TRUE(status && *status != 0) << "the run must exit, as failed\n" << run.Errors();

        const std::vector<std::string> processes = Reported(run.Output(), "left process ");
        const std::vector<std::string> directories = Reported(run.Output(), "left directory ");
        ASSERT_FALSE(processes.empty()) << run.Output() << run.Errors();
        ASSERT_FALSE(directories.empty()) << run.Output() << run.Errors();
        for (const std::string& pid : processes) {
            std::optional<ProcessStatus> status = StatusOf(std::stoi(pid));
            EXPECT_TRUE(!status || status->state == 'Z') << "process " << pid << " lives on";
        }
        for (const std::string& directory : directories) {
            EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
        }
        EXPECT_EQ(ListDirectory(temporary), before) << "the run left its scratch directory";
    }
}

}  // namespace
