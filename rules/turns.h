// Who of the clients waiting in line is served next: clients of ferry's own session side by side,
// up to a bound, and clients of the lockstep protocol one at a time among themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The most clients served at once, and the default.
inline constexpr int DefaultMaxClients = 16;
inline constexpr int LargestMaxClients = 1024;

enum class ClientKind { Session, Lockstep };

// The clients being served now.
struct InService {
    int sessions = 0;
    bool lockstep = false;

    int Count() const { return sessions + (lockstep ? 1 : 0); }
};

struct TurnRules {
    // Clients served at once, of both kinds, 1 to LargestMaxClients.
    int maxClients = DefaultMaxClients;
    // One client at a time, whatever it speaks.
    bool oneAtATime = false;
};

// The place in ready (waiting clients, in accept order) of the one to serve now; none while each
// must wait. A client that must wait never holds back one of the other kind behind it.
std::optional<std::size_t> NextTurn(std::span<const ClientKind> ready, InService serving,
                                    TurnRules rules);

// Whether ready clients of ferry's own session wait because the server serves as many as it may,
// and so are to be told their place in line.
bool Full(InService serving, TurnRules rules);

// What one client served may hold open at once, so that every client served at a time fits in
// what the process may open.
struct ClientShare {
    // Files that have arrived whole, held open until they are stored together.
    int filesHeld = 256;
    // Partial files held open for offers whose data has not come.
    int partialsHeld = 64;

    // The temporary files a client may have at once, for a stop to remove: those held, and the
    // one on its way in.
    int TemporaryFiles() const { return filesHeld + 1; }
};

// The names that a stop request may remove at once, whatever the clients served: each takes
// StopRemovalLongestName bytes of address space, though no memory until it is used.
inline constexpr int StopRemovalBudget = 8192;
// Descriptors kept aside from the clients' shares: the lobby's waiting connections, the listening
// socket, standard streams and the directories of the paths on their way.
inline constexpr std::uint64_t ReservedDescriptors = 256;

// Each client's share of descriptors, when the process may open descriptors at once and serves
// up to maxClients clients (and one of the lockstep protocol, counted among them), and of the
// stop handler's StopRemovalBudget names.
ClientShare ShareOf(std::uint64_t descriptors, int maxClients);
