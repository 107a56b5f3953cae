// A stream of bytes both ways that a protocol speaks over, whatever carries it: a connection of its
// own, or a channel that wraps another one (sealing what goes through it, say).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "rules/outcome.h"

using Clock = std::chrono::steady_clock;

// How one send or receive ended.
enum class IoStatus {
    Done,
    PeerClosed,
    TimedOut,
    Failed,
    // The bytes that came are not what the peer sent: a sealed stretch did not open.
    Forged,
    // What came cannot be read as the channel's own framing.
    Malformed,
};

struct [[nodiscard]] IoResult {
    IoStatus status = IoStatus::Done;
    // The system's error number that came with TimedOut or Failed; 0 otherwise.
    int systemError = 0;

    bool IsDone() const { return status == IoStatus::Done; }
};

// What an end of a send or receive means for the exchange.
Outcome OutcomeOf(const IoResult& result);

class Channel {
public:
    virtual ~Channel() = default;

    // All of bytes go out, or the channel has failed; the caller may reuse them once it returns.
    virtual IoResult Send(std::string_view bytes) = 0;
    // The same for the length bytes from offset of a buffer of capacity bytes that the channel
    // may take as it is, giving back another of the same capacity in its place: it may still be on
    // its way when this returns, so that the caller fills the next one meanwhile. The result is
    // that of the batch before, or of this one when it has gone already.
    virtual IoResult SendBatch(std::unique_ptr<char[]>& batch, std::size_t offset,
                               std::size_t length, std::size_t capacity);
    // Once every batch handed over has gone: how the last went.
    virtual IoResult Drain() { return {}; }
    // The next bytes that came, at least one, as a view valid until the next call. With a
    // negative limit it waits as long as the channel's idle limit lets it; otherwise up to limit,
    // Done with an empty view when nothing came by then.
    virtual IoResult Receive(std::string_view& bytes, std::chrono::milliseconds limit) = 0;
    // Whether ReceiveInto may be used: the channel's bytes can land where the caller wants them,
    // with no copy on the way.
    virtual bool ReceivesInPlace() const { return false; }
    // As Receive, into at most length bytes at room; received is how many came, 0 when none came
    // by the limit. Failed on a channel that does not receive in place.
    virtual IoResult ReceiveInto(char* room, std::size_t length, std::chrono::milliseconds limit,
                                 std::size_t& received);
    // Whether Receive has bytes to give at once, without a wait on the network.
    virtual bool HasArrived() const = 0;
    // All the bytes handed to the network so far.
    virtual std::int64_t SentBytes() const = 0;
    // A channel given up on, or done with: a send or receive blocked on it on another thread
    // returns, and every later one fails.
    virtual void Shutdown() = 0;
    virtual std::chrono::milliseconds IdleLimit() const = 0;
};
