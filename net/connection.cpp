/*
 * Carries bytes over one TCP socket with blocking calls that the socket's idle timeouts bring to
 * an end. Receive fills the connection's own buffer through ReceiveInto, which may wait for
 * readability before its one ReceiveSome call. ReceiveWhole repeats ReceiveSome under a
 * ReceiveDeadline, which shortens the receive timeout between pieces and restores it from
 * idleLimit. LimitIdleTime has to come first: with idleLimit at 0 the timeout is never narrowed.
 */
#include "net/connection.h"

#include <algorithm>
#include <limits>
#include <utility>

using namespace platform;

namespace {

// One receive takes up to this much: a Data frame of 1 MiB costs a few receives.
constexpr std::size_t ReceiveBufferSize = std::size_t{256} * 1024;

int MillisecondsOf(std::chrono::nanoseconds time) {
    // Rounded up: a timeout of 0 would wait without end.
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(time).count();
    // 1.2 ms gives 2, and zero or a negative time gives 1; beyond about 24 days the count no
    // longer fits an int.
    return milliseconds < 1 ? 1 : static_cast<int>(milliseconds);
}

}  // namespace

ClientEndpoint ClientOf(const PeerAddress& peer) {
    ClientEndpoint client;
    if (peer.family == 4 || peer.family == 6) {
        client.address.family = peer.family == 4 ? AddressFamily::IPv4 : AddressFamily::IPv6;
        client.address.bytes = peer.bytes;
    }
    client.address = Unmapped(client.address);
    client.port = peer.port;
    return client;
}

Connection::Connection(SOCKET socket, const PeerAddress& peer) : socket(socket), peer(peer) {}

Connection::~Connection() { Close(); }

// The source is left with NoSocket, so its destructor closes nothing; atomics cannot be moved, so
// their values are loaded.
Connection::Connection(Connection&& other) noexcept
    : socket(std::exchange(other.socket, NoSocket)),
      peer(other.peer),
      idleLimit(other.idleLimit),
      timeoutLost(other.timeoutLost.load()),
      receiveBuffer(std::move(other.receiveBuffer)),
      sent(other.sent.load()) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Close();
        socket = std::exchange(other.socket, NoSocket);
        peer = other.peer;
        idleLimit = other.idleLimit;
        timeoutLost = other.timeoutLost.load();
        receiveBuffer = std::move(other.receiveBuffer);
        sent = other.sent.load();
    }
    return *this;
}

void Connection::Shutdown() {
    if (socket != NoSocket) {
        // The handle stays set: closing it here could let the system reuse its number while
        // another thread still passes it to send or recv.
        ShutdownBoth(socket);
    }
}

void Connection::Close() {
    if (socket != NoSocket) {
        closesocket(socket);
        socket = NoSocket;
    }
}

bool Connection::LimitIdleTime(int seconds) {
    idleLimit = std::chrono::seconds(seconds);
    return SetIdleTimeouts(socket, seconds);
}

// Call it right after the failed call, before another one replaces the system's last error.
IoResult Connection::FailureOf(int result) const {
    if (result == 0) {
        return {IoStatus::PeerClosed, 0};
    }
    const int error = LastSocketError();
    return {IsTimeoutError(error) ? IoStatus::TimedOut : IoStatus::Failed, error};
}

IoResult Connection::SendWhole(const char* data, int length) {
    if (timeoutLost) {
        return {IoStatus::Failed, 0};
    }
    while (length > 0) {
        int done = 0;
        do {
            done = static_cast<int>(send(socket, data, length, 0));
        } while (done == SocketError && IsInterruption(LastSocketError()));
        if (done <= 0) {
            // FailureOf would read 0 as PeerClosed, which holds for a receive but not for a send.
            return done == 0 ? IoResult{IoStatus::Failed, 0} : FailureOf(done);
        }
        data += done;
        length -= done;
        // Relaxed is enough for a count that SentBytes may read on another thread, as no other
        // data depends on its order.
        sent.fetch_add(done, std::memory_order_relaxed);
    }
    return {};
}

IoResult Connection::ReceiveSome(char* buffer, int length, int& received) {
    received = 0;
    if (timeoutLost) {
        return {IoStatus::Failed, 0};
    }
    int result = 0;
    do {
        result = static_cast<int>(recv(socket, buffer, length, 0));
    } while (result == SocketError && IsInterruption(LastSocketError()));
    if (result <= 0) {
        return FailureOf(result);
    }
    received = result;
    return {};
}

IoResult Connection::ReceiveWhole(char* buffer, int length, Clock::time_point deadline) {
    // A message that trickles in a byte at a time must still be whole by its deadline; the
    // timeout is narrowed only once a message has come in pieces, so a whole one costs nothing.
    ReceiveDeadline limit(*this, deadline);
    while (length > 0) {
        int received = 0;
        if (IoResult result = ReceiveSome(buffer, length, received); !result.IsDone()) {
            return result;
        }
        buffer += received;
        length -= received;
        // With 10 bytes wanted and 4 received, the next receive asks for 6 within the time left. A
        // last piece that comes late still completes the message, since the deadline is checked
        // only while bytes are missing.
        if (length > 0 && !limit.Narrow()) {
            return {IoStatus::TimedOut, 0};
        }
    }
    return {};
}

IoResult Connection::WaitReadable(std::chrono::milliseconds limit, bool& readable) const {
    readable = false;
    // A limit of 0 still waits up to 1 ms, as MillisecondsOf never gives less.
    const int ready =
        platform::WaitReadable(socket, limit.count() < 0 ? -1 : MillisecondsOf(limit));
    if (ready < 0) {
        return {IoStatus::Failed, LastSocketError()};
    }
    readable = ready > 0;
    return {};
}

IoResult Connection::ReceiveInto(char* room, std::size_t length, std::chrono::milliseconds limit,
                                 std::size_t& received) {
    received = 0;
    if (limit.count() >= 0) {
        bool readable = false;
        // When nothing came by the limit, waited is Done and received stays 0; a closed peer
        // counts as readable and shows up in the receive below.
        if (IoResult waited = WaitReadable(limit, readable); !waited.IsDone() || !readable) {
            return waited;
        }
    }
    int got = 0;
    IoResult result = ReceiveSome(
        room, static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<int>::max())),
        got);
    received = static_cast<std::size_t>(got);
    return result;
}

IoResult Connection::Receive(std::string_view& bytes, std::chrono::milliseconds limit) {
    if (!receiveBuffer) {
        receiveBuffer = std::make_unique_for_overwrite<char[]>(ReceiveBufferSize);
    }
    std::size_t got = 0;
    IoResult result = ReceiveInto(receiveBuffer.get(), ReceiveBufferSize, limit, got);
    // After a failure got is 0, so the view is empty and shows no stale bytes.
    bytes = std::string_view(receiveBuffer.get(), got);
    return result;
}

bool Connection::HasWaitingBytes() const { return platform::HasWaitingBytes(socket); }

bool Connection::CanSendNow() const { return platform::IsWritable(socket); }

ReceiveDeadline::~ReceiveDeadline() {
    // A destructor cannot return the failure, so it is kept in the connection, where later sends
    // and receives find it.
    if (narrowedTo != 0 &&
        !SetReceiveTimeout(connection.socket, MillisecondsOf(connection.idleLimit))) {
        connection.timeoutLost = true;
    }
}

bool ReceiveDeadline::Narrow() {
    // Narrowed just after a message began, the time left rounds up to the idle limit itself, and
    // no call is made: the common case of a chunk that ends in the next receive costs nothing.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return false;
    }
    const int milliseconds = MillisecondsOf(left);
    const int idle = MillisecondsOf(connection.idleLimit);
    // With an idle limit of 30000 ms, 5000 ms left gives 5000, while 29999.5 ms rounds up to 30000
    // and gives 0. After a Restart with more time, 0 differs from the narrowed value and the idle
    // limit is set again.
    const int wanted = milliseconds >= idle ? 0 : milliseconds;
    if (wanted == narrowedTo) {
        return true;
    }
    if (!SetReceiveTimeout(connection.socket, wanted == 0 ? idle : wanted)) {
        connection.timeoutLost = true;
        return false;
    }
    narrowedTo = wanted;
    return true;
}
