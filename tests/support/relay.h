// A relay between a ferry client and a ferry server that cuts the stream into pieces of its own
// size and paces them, as a proxy, a tunnel or a middlebox with a small segment size may; it may
// also flip a bit, or break the connection at a byte, and it counts what it carried.
//
// Both ferry ends use port 27015, and the server listens on every address, so the relay cannot
// sit beside them in one network. It runs in a child process that makes a network of its own
// (the test process is root in its own user namespace): one of its two sockets is made in the
// test's network, the other in its own, and one ferry end runs in its network too:
//
//   NestedEnd::Client: client (relay's network) -> relay -> server (test's network)
//   NestedEnd::Server: client (test's network) -> relay -> server (relay's network)
//
// The nested end is started with SpawnOptions::networkNamespace = relay.Network(). A Windows
// program under Wine has its sockets made by the wineserver, in the test's network, so it must be
// the end that is not nested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/harness.h"

namespace harness {

// How the relay passes on one direction of a connection.
struct Forwarding {
    // Bytes per send; 0 passes on what each receive brought, whole.
    std::size_t pieceSize = 0;
    // Pause before each piece after the first of a burst: the piece goes no sooner than this after
    // the one before it, so that the receiver sees the pieces one by one.
    Duration delay{0};
    // The byte at this offset of the direction's stream has its lowest bit flipped on its way, as
    // a faulty link or middlebox may do; none passes every byte on as it came.
    std::optional<std::uint64_t> flipAt = {};
    // On the relay's first connection only: once this many bytes of the direction's stream have
    // been passed on and taken in by the receiving side, the connection is reset both ways and
    // nothing more goes either way, as a link that breaks; none passes the whole stream. What the
    // relay holds back of a frame (below) is not passed on at the cut.
    std::optional<std::uint64_t> cutAfter = {};

    // The rest applies on the relay's first connection only, as cutAfter does. Offsets count the
    // stream as its sender sent it, before any change.

    // A file (in the test's own directory) that the relay creates or empties and writes with every
    // byte this direction passed on, as delivered, after any change: the wire to search for a name
    // or a file's content, or a client's bytes to replay. Whole once CarriedOver(1) has answered;
    // empty records nothing.
    std::string recordTo = {};
    // Where frames begin in the stream: after the hello toward the server, after "XS" toward the
    // client. From there the relay reads each frame's header (a 1-byte type, a 4-byte big-endian
    // payload length) to find where frames start and end, so as to drop or swap one below; none
    // reads no frames, and dropFrame and swapFrame then do nothing.
    std::optional<std::uint64_t> framesFrom = {};
    // Only frames of this type count for dropFrame's and swapFrame's index, such as the second
    // Data frame; none counts every frame.
    std::optional<std::uint8_t> onlyType = {};
    // The frame of this index (0 for the first that counts) is not passed on; the rest is.
    std::optional<std::uint32_t> dropFrame = {};
    // The frame of this index is held back and passed on just after the frame that follows it in
    // the stream, whatever that one's type: the two go in the other order. Its sender must send
    // the next frame without waiting for an answer to this one; with none after it, it goes at the
    // stream's orderly end. The relay says "dropped frame N" or "swapped frame N" in its log when
    // it has.
    std::optional<std::uint32_t> swapFrame = {};
};

// The bytes that the relay passed on over one connection, each way.
struct Carried {
    std::uint64_t toServer = 0;
    std::uint64_t toClient = 0;
};

// The ferry end that runs in the relay's own network.
enum class NestedEnd { Client, Server };

// Serves connections one after another, each to the end of both directions: an end of stream is
// passed on as one (after the bytes before it), a reset as a reset. Killed by its id when
// destroyed.
class Relay {
public:
    Relay(NestedEnd nested, Forwarding toServer, Forwarding toClient);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Whether it listens, in the network where the client connects.
    bool IsReady() const { return ready; }
    // The network namespace the nested ferry end joins.
    std::string Network() const;
    // One line for each way a direction of a connection ended, with the bytes it passed on.
    const std::string& Log();
    // Why the relay could not start or go on.
    const std::string& Errors();
    // What the connection of this number (1 for the first) carried, once it has ended both ways;
    // none when it does not end within patience.
    std::optional<Carried> CarriedOver(int connection, Duration patience = Patience);

private:
    std::unique_ptr<Process> process;
    bool ready = false;
};

// A test's row, run once with each end in the relay's network: under Wine, once with the Windows
// server and once with the Windows client.
template <typename Row>
struct EitherEndNested {
    Row row;
    NestedEnd nested;
};

template <typename Row, std::size_t Count>
std::vector<EitherEndNested<Row>> WithEitherEndNested(const Row (&rows)[Count]) {
    std::vector<EitherEndNested<Row>> cases;
    for (const Row& row : rows) {
        cases.push_back({row, NestedEnd::Client});
        cases.push_back({row, NestedEnd::Server});
    }
    return cases;
}

// The case's name in the test's: the row's name, then which end is nested.
std::string NestedCaseName(const std::string& rowName, NestedEnd nested);

template <typename Row>
std::string CaseName(const EitherEndNested<Row>& c) {
    return NestedCaseName(c.row.name, c.nested);
}

template <typename Row>
void PrintTo(const EitherEndNested<Row>& c, std::ostream* out) {
    *out << CaseName(c);
}

// The ferry command of an end of a relayed connection. The end that is not nested is the one
// under test (a Windows program must stay in the test's network); the nested end is this
// machine's own ferry. Either gives up on a session that the relay has stalled, with room for a
// loaded machine.
std::vector<std::string> RelayedEndCommand(bool nested);

// The options with the relay's network when the end is nested.
SpawnOptions InRelayNetworkIf(bool nested, const Relay& relay, SpawnOptions options = {});

}  // namespace harness
