// The rule that keeps a server without a code from opening a directory where a planted file would
// run as its user: the home directory, or one that holds .ssh or .git, unless the user named it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rules/served_directory.h"
#include "tests/support/lines.h"

namespace {

using namespace harness::lines;

struct Case {
    const char* name;
    ServedDirectory served;
    // The reason's words after the path, none when the directory is served.
    std::optional<std::string> why;
};

TEST(RefusalToServe, RefusesAnOpenServerWhereAPlantedFileWouldRunUnlessTheUserChoseIt) {
    const Case cases[] = {
        {"a directory of its own", {}, std::nullopt},
        {"home", {.isHome = true}, HomeWhy},
        {"holds .ssh", {.holdsSsh = true}, SshWhy},
        {"holds .git", {.holdsGit = true}, GitWhy},
        // Home says the most of what could be planted, and a home often holds .ssh.
        {"home that holds .ssh and .git",
         {.isHome = true, .holdsSsh = true, .holdsGit = true},
         HomeWhy},
        {"holds .ssh and .git", {.holdsSsh = true, .holdsGit = true}, SshWhy},
        {"home, with a code", {.isHome = true, .codeGiven = true}, std::nullopt},
        {"holds .git, with a code", {.holdsGit = true, .codeGiven = true}, std::nullopt},
        {"home, named by -d", {.isHome = true, .named = true}, std::nullopt},
        {"holds .ssh, named by -d", {.holdsSsh = true, .named = true}, std::nullopt},
        {"holds .git, with --legacy", {.holdsGit = true, .legacy = true}, GitWhy},
        {"home, with --legacy, named by -d",
         {.isHome = true, .named = true, .legacy = true},
         std::nullopt},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.served.path = "/home/al";
        const std::optional<ServingRefusal> refusal = RefusalToServe(c.served);
        ASSERT_EQ(refusal.has_value(), c.why.has_value());
        if (!refusal) {
            continue;
        }
        EXPECT_EQ(refusal->reason, "refusing to serve /home/al without a code: " + *c.why);
        // --legacy refuses a code, so its hint must not send the user to one.
        EXPECT_EQ(refusal->hint, c.served.legacy
                                     ? "start it in a directory of its own, or give -d . to serve "
                                       "this directory anyway (--legacy takes no code)"
                                     : "start it in a directory of its own, require a code with "
                                       "--secret, or give -d . to serve this directory anyway");
    }
}

}  // namespace
