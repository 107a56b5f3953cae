#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/channel.h"
#include "platform/sockets.h"
#include "rules/addresses.h"

// A peer's address as the socket shows it, as bytes in network order: family 4 fills the first 4
// bytes, family 6 all 16 (an IPv4 peer of a dual-stack socket as ::ffff:a.b.c.d); family 0 is no
// address (a connection made elsewhere).
struct PeerAddress {
    int family = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
};

// The client as the verbose log names it; an IPv4 client of the dual-stack socket by its IPv4
// address.
ClientEndpoint ClientOf(const PeerAddress& peer);

// One TCP connection: owns its socket, which its destructor closes, and carries its own idle
// limit. Every send and receive gives up after the idle limit without progress. As a channel it
// receives into a buffer of its own.
//
// Two threads may use one connection at once only thus: one sends (SendWhole, Send, CanSendNow)
// while one other receives (ReceiveSome, ReceiveWhole, Receive, ReceiveInto, WaitReadable,
// HasWaitingBytes, or under a ReceiveDeadline); Shutdown and the const getters may come from any
// thread beside them. Two sends, or two receives, at once are not safe, nor are Close, a move,
// LimitIdleTime and the destructor beside any other call.
class Connection : public Channel {
public:
    Connection() = default;
    Connection(platform::SOCKET socket, const PeerAddress& peer);
    ~Connection() override;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const PeerAddress& Peer() const { return peer; }
    platform::SOCKET Socket() const { return socket; }

    // Sends and receives give up after this many seconds without progress.
    [[nodiscard]] bool LimitIdleTime(int seconds);
    std::chrono::milliseconds IdleLimit() const override { return idleLimit; }

    IoResult Send(std::string_view bytes) override {
        return SendWhole(bytes.data(), static_cast<int>(bytes.size()));
    }
    IoResult Receive(std::string_view& bytes, std::chrono::milliseconds limit) override;
    bool ReceivesInPlace() const override { return true; }
    IoResult ReceiveInto(char* room, std::size_t length, std::chrono::milliseconds limit,
                         std::size_t& received) override;
    bool HasArrived() const override { return false; }
    std::int64_t SentBytes() const override { return sent.load(std::memory_order_relaxed); }
    void Shutdown() override;

    // The one partial-send loop: all of data goes out, or the connection has failed.
    IoResult SendWhole(const char* data, int length);
    // One receive of at most length bytes; received is how many came (more than 0 when Done).
    IoResult ReceiveSome(char* buffer, int length, int& received);
    // The one partial-receive loop: exactly length bytes arrive by deadline, or the connection
    // has ended.
    IoResult ReceiveWhole(char* buffer, int length, Clock::time_point deadline);
    // Whether something (bytes or the connection's end) waits to be received, waiting up to
    // limit for it; a negative limit waits without end. Failed when the wait itself fails.
    IoResult WaitReadable(std::chrono::milliseconds limit, bool& readable) const;
    // Whether bytes wait to be received right now, without taking them.
    bool HasWaitingBytes() const;
    // Whether a short send would go out at once, without waiting for the peer to read.
    bool CanSendNow() const;

    // Ends both directions at once, so that a send or receive blocked on another thread returns
    // (Failed or PeerClosed) and every later one fails; the socket stays open until Close. What
    // has not yet gone out may be lost, and the peer may see a reset: only for a connection
    // given up or done with.

    void Close();

private:
    friend class ReceiveDeadline;

    IoResult FailureOf(int result) const;

    platform::SOCKET socket = platform::NoSocket;
    PeerAddress peer;
    std::chrono::milliseconds idleLimit{0};
    // A receive timeout that could not be put back leaves the idle limit unknown: every later
    // call fails rather than wait with the wrong limit. Set by a receive, read by a send too.
    std::atomic<bool> timeoutLost{false};
    // What Receive hands out views of, made at its first call.
    std::unique_ptr<char[]> receiveBuffer;
    std::atomic<std::int64_t> sent{0};
};

// While it lives, receives on the connection give up at deadline, or after the idle limit without
// progress if that comes first; the idle limit is back when it ends.
class ReceiveDeadline {
public:
    ReceiveDeadline(Connection& connection, Clock::time_point deadline)
        : connection(connection), deadline(deadline) {}
    ~ReceiveDeadline();
    ReceiveDeadline(const ReceiveDeadline&) = delete;
    ReceiveDeadline& operator=(const ReceiveDeadline&) = delete;

    // Narrows the receive timeout to the time left; false once the deadline has passed or the
    // timeout cannot be set.
    [[nodiscard]] bool Narrow();
    // Starts the time again from now, as for the next message.
    void Restart(Clock::time_point newDeadline) { deadline = newDeadline; }

private:
    Connection& connection;
    Clock::time_point deadline;
    // The receive timeout set now, in milliseconds; 0 while it is the idle limit.
    int narrowedTo = 0;
};
