// Who of the clients in line is served next, and what each client served may hold open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/turns.h"

namespace {

// A session and a lockstep client in line, none served from their host.
constexpr InLine S{ClientKind::Session, 0};
constexpr InLine L{ClientKind::Lockstep, 0};

// A session from a host that has that many served already.
constexpr InLine From(int served) { return {ClientKind::Session, served}; }

TEST(Turns, SessionsGoSideBySideUpToTheBoundAndLockstepClientsOneAtATime) {
    struct Case {
        const char* name;
        std::vector<InLine> ready;
        InService serving;
        TurnRules rules;
        std::optional<std::size_t> next;
    };
    const TurnRules four{4, false};
    const Case cases[] = {
        {"none waits", {}, {0, false}, four, std::nullopt},
        {"the first in line, served alone", {S, L}, {0, false}, four, 0},
        {"a session beside others", {S}, {2, true}, four, 0},
        {"a lockstep client beside sessions", {L}, {3, false}, four, 0},
        {"a lockstep client waits for the one served", {L}, {1, true}, four, std::nullopt},
        {"a session passes a lockstep client that waits", {L, L, S}, {1, true}, four, 2},
        {"all wait at the bound", {S, L}, {3, true}, four, std::nullopt},
        {"the lockstep client counts toward the bound", {S}, {3, true}, four, std::nullopt},
        {"one at a time with the bound at 1", {S}, {0, true}, {1, false}, std::nullopt},
        {"one at a time for all with legacy", {L}, {0, true}, {16, true}, std::nullopt},
        {"the next with legacy once none is served", {L, L}, {0, false}, {16, true}, 0},
        {"a host below its half of the places", {From(1)}, {1, false}, four, 0},
        {"a host with half the places waits", {From(2)}, {2, false}, four, std::nullopt},
        {"and another host's session passes it", {From(2), From(2), S}, {2, false}, four, 2},
        {"half of 16 is 8", {From(7), From(8)}, {8, false}, {16, false}, 0},
        {"half of 5 rounds up", {From(2)}, {2, false}, {5, false}, 0},
        {"a lockstep client is not held by its host", {L}, {2, false}, four, 0},
        {"one place is the host's whole half", {From(0)}, {0, false}, {1, false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NextTurn(c.ready, c.serving, c.rules), c.next);
    }
}

TEST(Turns, AClientMustWaitWhileTheServerIsFullOrItsKindOrHostHasItsShare) {
    const TurnRules four{4, false};
    EXPECT_FALSE(MustWait(S, {3, false}, four));
    EXPECT_TRUE(MustWait(S, {3, true}, four)) << "full";
    EXPECT_TRUE(MustWait(From(2), {2, false}, four)) << "its host's half";
    EXPECT_TRUE(MustWait(L, {1, true}, four)) << "another lockstep client";
    EXPECT_FALSE(MustWait(L, {3, false}, four));
    EXPECT_TRUE(MustWait(L, {0, true}, {16, true})) << "one at a time";
    EXPECT_FALSE(MustWait(L, {0, false}, {16, true}));
}

TEST(Shares, EveryClientServedFitsInWhatTheProcessMayOpenAndTheStopHandlerCanRemove) {
    struct Case {
        const char* name;
        std::uint64_t descriptors;
        int clients;
        int filesHeld;
        int partialsHeld;
    };
    const Case cases[] = {
        {"a Linux hard limit, the default clients", 1048576, 16, 256, 64},
        {"one client under the old soft limit", 1024, 1, 256, 64},
        {"the default clients under the old soft limit", 1024, 16, 16, 4},
        {"the Windows C runtime's streams", 2048, 16, 41, 10},
        {"the most clients: the stop handler's room bounds them", 1048576, 1024, 7, 64},
        {"too few descriptors still hold one file", 400, 1024, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientShare share = ShareOf(c.descriptors, c.clients);
        EXPECT_EQ(share.filesHeld, c.filesHeld);
        EXPECT_EQ(share.partialsHeld, c.partialsHeld);
        EXPECT_LE(static_cast<std::uint64_t>(c.clients) * share.TemporaryFiles(),
                  std::max<std::uint64_t>(StopRemovalBudget, c.clients * 2));
    }
}

}  // namespace
