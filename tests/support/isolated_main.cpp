// Every test process gets a network of its own, so tests that run servers on the fixed port can run
// side by side. The tests run in a child of this process, which outlives them however they end (a
// fatal signal, an abort, an uncaught exception, an exit) and then ends, by their ids, the
// processes they left and removes the one directory that holds all of theirs. Cleaning up from a
// signal handler or a terminate handler instead could neither catch every ending nor safely remove
// a directory tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/harness.h"
#include "tests/support/wine.h"

namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

// The child that runs the tests, for the signal handler; 0 when there is none.
volatile sig_atomic_t testsPid = 0;

constexpr int ForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A stop request meant for the run goes to the tests, so that this process lives on to clean up.
void ForwardToTests(int signal) {
    if (testsPid > 0) {
        ::kill(testsPid, signal);
    }
}

void SetForwardedSignals(void (*handler)(int), int how) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : ForwardedSignals) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
        sigaddset(&signals, signal);
    }
    ::sigprocmask(how, &signals, nullptr);
}

// The tests' exit status, or 1 when they did not exit.
int RunTestsInChild() {
    // Blocked until the child's id is known, so that no stop request is lost in between.
    SetForwardedSignals(ForwardToTests, SIG_BLOCK);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        SetForwardedSignals(SIG_DFL, SIG_UNBLOCK);
        int result = RUN_ALL_TESTS();
        std::fflush(nullptr);
        // Not a return from main: this copy's objects belong to the process that cleans up.
        ::_exit(result);
    }
    if (child < 0) {
        std::fprintf(stderr, "cannot start the tests: fork: %s\n", std::strerror(errno));
        return 1;
    }
    testsPid = child;
    SetForwardedSignals(ForwardToTests, SIG_UNBLOCK);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    testsPid = 0;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    std::fprintf(stderr, "the tests were ended by signal %d (%s)\n", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    return 1;
}

// Wine shows a Windows program by its path, with slashes or backslashes.
bool IsFerry(const std::string& program) {
    return program.substr(program.find_last_of("/\\") + 1).starts_with("ferry");
}

// Wine's own programs, which its server starts for any Windows program (services.exe,
// winedevice.exe, plugplay.exe, svchost.exe, explorer.exe), from its system directory.
bool IsWinesOwn(const std::string& program) {
    std::string lower;
    for (const char c : program) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower.starts_with("c:\\windows\\");
}

// Reaps every child that has ended; true once none is left.
bool ReapAll() {
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            continue;
        }
        return done < 0 && errno == ECHILD;
    }
}

std::string Left(const ChildProcess& child) {
    return (child.program.empty() ? "a process" : child.program) + " (process " +
           std::to_string(child.pid) + ")";
}

// Ends what the tests left under this process, which as a subreaper has become the parent of all
// of it; empty when they left nothing but the Wine session.
std::string EndLeftovers(WineSession& wine) {
    std::string problem;
    // A ferry is ended before the wineserver, which would end a Windows one and hide the fault.
    for (const ChildProcess& child : LivingChildren(::getpid())) {
        if (IsFerry(child.program)) {
            problem += "a test left " + Left(child) + " running; ";
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
        }
    }
    std::string stopped = wine.Stop();
    if (!stopped.empty()) {
        problem += stopped + "; ";
    }
    // Wine's services end soon after their server, though on a loaded machine they may outlast
    // any patience: they are ended then, as Wine's own. Anything else was left by a test.
    for (auto deadline = Clock::now() + Patience; !ReapAll();) {
        if (Clock::now() >= deadline) {
            for (const ChildProcess& child : LivingChildren(::getpid())) {
                if (!IsWinesOwn(child.program)) {
                    problem += Left(child) + " was left running; ";
                }
                ::kill(child.pid, SIGKILL);
            }
            deadline = Clock::now() + Patience;
        }
        std::this_thread::sleep_for(Duration{10});
    }
    return problem;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string problem = EnterPrivateNetwork();
    if (!problem.empty()) {
        std::fprintf(stderr, "cannot give the tests a network of their own: %s\n", problem.c_str());
        return 1;
    }
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // What the tests leave running is handed to this process once its parent has ended.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "PR_SET_CHILD_SUBREAPER: %s\n", std::strerror(errno));
        return 1;
    }
    int result = 1;
    std::optional<TempDir> scratch;
    WineSession wine;
    try {
        scratch.emplace();
        // Every directory of the tests and of Wine is made in here and goes with it.
        ::setenv("TMPDIR", scratch->Path().c_str(), 1);
        problem = wine.Start();
        if (problem.empty()) {
            result = RunTestsInChild();
        } else {
            std::fprintf(stderr, "cannot run Windows programs for the tests: %s\n",
                         problem.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot run the tests: %s\n", error.what());
    }
    problem = EndLeftovers(wine);
    if (!problem.empty()) {
        std::fprintf(stderr, "after the tests: %s\n", problem.c_str());
        result = 1;
    }
    return result;
}
