// A server without a code is open to anyone who reaches it, so it will not start where a planted
// file would run as its user (the home directory, a directory that holds .ssh or .git) unless the
// user named that directory or requires a code. (What it says of it at a terminal is tested with
// the other lines for a person, in progress_test.)
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

// A fresh code, as `ferry --new-secret` prints it.
std::string NewCode() {
    Process made(ClientCommand({"--new-secret"}), {});
    EXPECT_EQ(made.WaitForExit(), 0) << made.Errors();
    std::string code = made.Output();
    while (!code.empty() && code.back() == '\n') {
        code.pop_back();
    }
    return code;
}

// The command run with these variables set in its environment.
std::vector<std::string> WithEnvironment(const std::vector<std::string>& variables,
                                         const std::vector<std::string>& command) {
    std::vector<std::string> run{"env"};
    run.insert(run.end(), variables.begin(), variables.end());
    run.insert(run.end(), command.begin(), command.end());
    return run;
}

// What a directory is made into before a server starts in it.
enum class Holds { Nothing, SshDirectory, GitDirectory, GitFile };

struct RefusalCase {
    const char* name;
    // The directory is the user's home.
    bool home;
    Holds holds;
    std::vector<std::string> options;
    bool withCode;
    // The reason's words after "without a code: ", none when it serves.
    std::optional<std::string> why;
    bool legacyHint = false;
};

// The home directory that a Windows program under Wine has: Wine sets USERPROFILE to its
// prefix's profile whatever the environment says, so no directory of the test's can stand in.
std::string WineProfileDirectory() {
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* user = ::getpwuid(::getuid());
    if (prefix == nullptr || user == nullptr) {
        return {};
    }
    return std::filesystem::canonical(std::filesystem::path(prefix) / "dosdevices" / "c:" /
                                      "users" / user->pw_name)
        .string();
}

// A planted .ssh/authorized_keys or .git/hooks/pre-commit runs as the user who started the server:
// without a code the server refuses such a directory, with a reason and a hint, and serves it only
// once the user named it with -d or requires a code.
TEST(OpenServer, RefusesToServeWithoutACodeWhereAPlantedFileWouldRunUnlessNamed) {
    const bool windows = IsWindowsProgram(FerryCommand());
    const std::string code = NewCode();
    const RefusalCase cases[] = {
        {"home", true, Holds::Nothing, {}, false, HomeWhy},
        {"holds .ssh", false, Holds::SshDirectory, {}, false, SshWhy},
        {"holds .git", false, Holds::GitDirectory, {}, false, GitWhy},
        {"holds .git, a file as a worktree has it", false, Holds::GitFile, {}, false, GitWhy},
        {"holds .git, with --legacy",
         false,
         Holds::GitDirectory,
         {"--legacy"},
         false,
         GitWhy,
         true},
        {"home, named with -d .", true, Holds::Nothing, {"-d", "."}, false, std::nullopt},
        {"home, with a code", true, Holds::Nothing, {}, true, std::nullopt},
        {"holds .git, named by its path",
         false,
         Holds::GitDirectory,
         {"-d", "PATH"},
         false,
         std::nullopt},
        {"holds .ssh, with a code", false, Holds::SshDirectory, {}, true, std::nullopt},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        std::string served = own.Path();
        std::vector<std::string> variables;
        if (c.home && windows) {
            // Wine's own profile, shared by every test's prefix: only a refusal, which writes
            // nothing, may start there.
            if (!c.why) {
                continue;
            }
            served = WineProfileDirectory();
            ASSERT_TRUE(std::filesystem::is_directory(served)) << served;
        } else if (c.home) {
            variables.push_back("HOME=" + served);
        }
        if (c.holds == Holds::SshDirectory || c.holds == Holds::GitDirectory) {
            ASSERT_EQ(
                ::mkdir((served + (c.holds == Holds::SshDirectory ? "/.ssh" : "/.git")).c_str(),
                        0700),
                0);
        } else if (c.holds == Holds::GitFile) {
            WriteFile(served + "/.git", "gitdir: /elsewhere/.git/worktrees/served\n");
        }
        if (c.withCode) {
            variables.push_back("FERRY_SECRET=" + code);
        }
        std::vector<std::string> options = c.options;
        for (std::string& option : options) {
            if (option == "PATH") {
                option = served;
            }
        }
        const std::vector<std::string> before = ListDirectory(served);
        std::vector<std::string> command = WithOptions(FerryCommand(), options);
        if (!variables.empty()) {
            command = WithEnvironment(variables, command);
        }
        SpawnOptions spawn;
        spawn.workingDirectory = served;
        Process server(command, spawn);
        if (c.why) {
            ASSERT_TRUE(server.WaitForEnd()) << server.Output() << server.Errors();
            EXPECT_EQ(server.WaitForExit(), ExitUsage);
            EXPECT_EQ(server.Output(), "");
            const std::string hint =
                c.legacyHint ? "ferry: start it in a directory of its own, or give -d . to serve "
                               "this directory anyway (--legacy takes no code)\n"
                             : "ferry: start it in a directory of its own, require a code with "
                               "--secret, or give -d . to serve this directory anyway\n";
            const std::string& errors = server.Errors();
            EXPECT_TRUE(errors.starts_with("ferry: refusing to serve ")) << errors;
            EXPECT_TRUE(errors.ends_with(" without a code: " + *c.why + "\n" + hint)) << errors;
            EXPECT_EQ(Occurrences(errors, "\n"), 2u) << errors;
            EXPECT_FALSE(Peer::Connect(Duration{0})) << "the server listens";
            EXPECT_EQ(ListDirectory(served), before);
            continue;
        }
        ASSERT_TRUE(server.WaitForOutput(ServerStarted)) << server.Output() << server.Errors();
        TempDir sending;
        WriteFile(sending / "f", "served all the same");
        std::vector<std::string> client = FerryCommand();
        if (c.withCode) {
            client = WithEnvironment({"FERRY_SECRET=" + code}, client);
        }
        auto sent = StartClient(sending.Path(), {"127.0.0.1", "f"}, client);
        EXPECT_EQ(sent->WaitForExit(), 0) << sent->Output() << sent->Errors();
        EXPECT_EQ(ReadFile(served + "/f"), "served all the same");
    }
}

}  // namespace
