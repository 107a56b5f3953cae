/*
 * Picks the next client to serve and divides the process's limits among clients: NextTurn asks
 * Full for a free place before it looks at the line.
 */
#include "rules/turns.h"

#include <algorithm>

bool Full(InService serving, TurnRules rules) {
    return serving.Count() >= (rules.oneAtATime ? 1 : rules.maxClients);
}

std::optional<std::size_t> NextTurn(std::span<const ClientKind> ready, InService serving,
                                    TurnRules rules) {
    if (Full(serving, rules)) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < ready.size(); ++index) {
        // A session can always take the free place; a lockstep client is passed over while another
        // is served.
        if (ready[index] == ClientKind::Session || !serving.lockstep) {
            return index;
        }
    }
    return std::nullopt;
}

ClientShare ShareOf(std::uint64_t descriptors, int maxClients) {
    const ClientShare most;
    const auto clients = static_cast<std::uint64_t>(std::max(maxClients, 1));
    const std::uint64_t spare =
        descriptors > ReservedDescriptors ? descriptors - ReservedDescriptors : 0;
    // Each file held, whole or partial, may hold its directory open beside it.
    const std::uint64_t perClient = spare / clients / 2;
    const std::uint64_t removals = static_cast<std::uint64_t>(StopRemovalBudget) / clients;
    ClientShare share;
    // With 1024 descriptors and 16 clients, perClient is 768 / 16 / 2 = 24, which gives 19 whole
    // files and 4 partial ones. One removal is left for the file on its way in. At least one file
    // is granted, though partials may be 0.
    share.filesHeld = static_cast<int>(std::clamp<std::uint64_t>(
        std::min(perClient * 4 / 5, removals > 0 ? removals - 1 : 0), 1, most.filesHeld));
    share.partialsHeld =
        static_cast<int>(std::min<std::uint64_t>(perClient / 5, most.partialsHeld));
    return share;
}
