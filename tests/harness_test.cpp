// The harness itself where a fault of its own would end a test run early and leave processes and
// directories behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/harness.h"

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

}  // namespace
