// Who of the clients in line is served next, and what each client served may hold open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/turns.h"

namespace {

constexpr ClientKind S = ClientKind::Session;
constexpr ClientKind L = ClientKind::Lockstep;

// Each case gives the line in order, the clients now served (sessions, then whether a lockstep
// client is served too) and the rules (the bound, then legacy). The served lockstep client takes
// one place: {3, true} fills a bound of 4, while {3, false} leaves room. It also holds back other
// lockstep clients but no session, so with {1, true} the line {L, L, S} gives index 2.
TEST(Turns, SessionsGoSideBySideUpToTheBoundAndLockstepClientsOneAtATime) {
    struct Case {
        const char* name;
        std::vector<ClientKind> ready;
        InService serving;
        TurnRules rules;
        // An index into ready; nullopt when nobody in line may go yet.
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NextTurn(c.ready, c.serving, c.rules), c.next);
    }
}

// Three sessions and a lockstep client reach the bound of 4. With legacy a single lockstep client
// fills the server, though the bound says 16.
TEST(Turns, ClientsInLineAreToldTheirPlaceOnlyWhileTheServerServesAllItMay) {
    EXPECT_FALSE(Full({3, false}, {4, false}));
    EXPECT_TRUE(Full({3, true}, {4, false}));
    EXPECT_TRUE(Full({0, true}, {16, true}));
    EXPECT_FALSE(Full({0, false}, {16, true}));
}

// The expected numbers are for one client: of 1024 descriptors a lone client gets 256 files and 64
// partials, while 16 clients get 19 and 4 each.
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
        {"the default clients under the old soft limit", 1024, 16, 19, 4},
        {"the Windows C runtime's streams", 2048, 16, 44, 11},
        {"the most clients: the stop handler's room bounds them", 1048576, 1024, 7, 64},
        {"too few descriptors still hold one file", 300, 1024, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientShare share = ShareOf(c.descriptors, c.clients);
        EXPECT_EQ(share.filesHeld, c.filesHeld);
        EXPECT_EQ(share.partialsHeld, c.partialsHeld);
        // All clients together must stay within StopRemovalBudget, or within two files a client
        // where that is more: 1024 clients may have at least 2048.
        EXPECT_LE(static_cast<std::uint64_t>(c.clients) * share.TemporaryFiles(),
                  std::max<std::uint64_t>(StopRemovalBudget, c.clients * 2));
    }
}

}  // namespace
