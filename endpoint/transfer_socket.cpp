#include "endpoint/transfer_socket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/console.h"
#include "transfer/protocol.h"
#include "transfer/rules.h"

using namespace platform;

namespace {

constexpr std::uint16_t SocketsVersion = 0x0202;
// Clients that arrive while one is served wait here for their turn. With a queue of one, Linux
// drops the handshakes of the others, and they time out though the server is free again at once.
constexpr int ListenBacklog = SOMAXCONN;
// A failing accept (out of descriptors, say) is retried after this pause instead of spinning.
constexpr int AcceptRetryMilliseconds = 100;

constexpr int AcknowledgementLength = 2;
constexpr int MostChunksPerBlock = FileBufferSize / ChunkSize;

// The answers to every chunk of a block side by side, so that one send answers all that a receive
// made whole.
const std::string& BlockOfAnswers() {
    static const std::string answers = [] {
        std::string all;
        for (int chunk = 0; chunk < MostChunksPerBlock; ++chunk) {
            all += Acknowledgement;
        }
        return all;
    }();
    return answers;
}

// Whether the first filled bytes of a block of length bytes end on a chunk's end. A block starts
// where a chunk does, and ends with a chunk: the last chunk of a file may be a short one.
bool EndsAChunk(int filled, int length) { return filled == length || filled % ChunkSize == 0; }

// The whole chunks among those first filled bytes.
int WholeChunks(int filled, int length) {
    return filled == length ? (length + ChunkSize - 1) / ChunkSize : filled / ChunkSize;
}

// Whether the text is the start of a command word but not yet all of it.
bool IsPartOfCommand(std::string_view text) {
    const std::string_view words[] = {FileSendCommand, EndConnectionCommand};
    return std::any_of(std::begin(words), std::end(words), [text](std::string_view word) {
        return text.size() < word.size() && word.substr(0, text.size()) == text;
    });
}

// An IPv6 socket that carries IPv4 as well, or none where the system has no IPv6 or will not let
// one socket carry both.
SOCKET MakeDualStackSocket() {
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET && !ClearIPv6Only(s)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

int LengthOf(const sockaddr_storage& address) {
    return static_cast<int>(address.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : sizeof(sockaddr_in));
}

template <typename Address>
sockaddr_storage Stored(const Address& address) {
    sockaddr_storage stored{};
    std::memcpy(&stored, &address, sizeof address);
    return stored;
}

// The IPv4 address as a dual-stack socket reaches it: ::ffff:a.b.c.d, the same port.
sockaddr_storage MappedToIPv6(const sockaddr_storage& address) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &address, sizeof ipv4);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = ipv4.sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &ipv4.sin_addr, 4);
    return Stored(mapped);
}

// An IPv4 peer of a dual-stack socket as an IPv4 address again; any other address as it is.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) {
        return address;
    }
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &address, sizeof ipv6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), ipv6.sin6_addr.s6_addr, bytes.size());
    const std::optional<std::array<std::uint8_t, 4>> ipv4Bytes = MappedIPv4(bytes);
    if (!ipv4Bytes) {
        return address;
    }
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = ipv6.sin6_port;
    std::memcpy(&ipv4.sin_addr, ipv4Bytes->data(), ipv4Bytes->size());
    return Stored(ipv4);
}

// "192.0.2.10", "2001:db8::1", "fe80::1%eth0": the address as the user would write it.
std::string NumericHost(const sockaddr_storage& address) {
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), LengthOf(address), host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return "?";
    }
    return host;
}

void ReportConnectFailure(const sockaddr_storage& address, int port, int error) {
    Explain("ferry: connect to %s port %d: %s\n", NumericHost(address).c_str(), port,
            ErrorText(error).c_str());
}

int MillisecondsOf(std::chrono::nanoseconds time) {
    // Rounded up: a timeout of 0 would wait without end.
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(time).count();
    return milliseconds < 1 ? 1 : static_cast<int>(milliseconds);
}

}  // namespace

WSADATA TransferSocket::wsaData;
// No socket until construction makes one; zero would be a real descriptor (standard input) on
// POSIX.
SOCKET TransferSocket::activeSocket = INVALID_SOCKET;
SOCKET TransferSocket::baseSocket = INVALID_SOCKET;
SOCKET TransferSocket::acceptedSocket = INVALID_SOCKET;
sockaddr_storage TransferSocket::peerAddress;
int TransferSocket::socketFamily = AF_INET;
bool TransferSocket::dualStack = false;
std::chrono::milliseconds TransferSocket::idleLimit = std::chrono::seconds(DefaultIdleLimitSeconds);
int TransferSocket::receiveTimeout = -1;

TransferSocket::TransferSocket() {
    if (WSAStartup(SocketsVersion, &wsaData) != 0) {
        Report("Error at WSAStartup()\n");
    }
    activeSocket = MakeDualStackSocket();
    socketFamily = AF_INET6;
    dualStack = true;
    if (activeSocket == INVALID_SOCKET) {
        activeSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        socketFamily = AF_INET;
        dualStack = false;
    }
    if (activeSocket == INVALID_SOCKET) {
        Report("Error at socket(): %ld\n", static_cast<long>(WSAGetLastError()));
        WSACleanup();
        return;
    }
    baseSocket = activeSocket;
}

bool TransferSocket::Resolve(const char* address, int port, std::vector<sockaddr_storage>& found) {
    const AddressForm form = ClassifyAddress(address);
    const std::string host(UnbracketedAddress(address));
    const std::string service = std::to_string(port);
    addrinfo hints{};
    // Both families. Not AI_ADDRCONFIG: where ::1 is the only IPv6 address it drops every IPv6
    // address of a name, ::1 among them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Read strictly by now, so a numeric address is taken as it is and never looked up.
    if (form == AddressForm::DottedDecimal || form == AddressForm::IPv6) {
        hints.ai_flags = AI_NUMERICHOST;
    }
    addrinfo* results = nullptr;
    if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
        error != 0) {
        Report("Cannot find host %s.\n", address);
        Explain("ferry: cannot find host %s: %s\n", address, gai_strerror(error));
        return false;
    }
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        if ((result->ai_family == AF_INET || result->ai_family == AF_INET6) &&
            result->ai_addrlen <= sizeof(sockaddr_storage)) {
            sockaddr_storage entry{};
            std::memcpy(&entry, result->ai_addr, result->ai_addrlen);
            found.push_back(entry);
        }
    }
    freeaddrinfo(results);
    return true;
}

bool TransferSocket::ReplaceSocket(int family) {
    if (baseSocket != INVALID_SOCKET) {
        closesocket(baseSocket);
    }
    activeSocket = socket(family, SOCK_STREAM, IPPROTO_TCP);
    baseSocket = activeSocket;
    socketFamily = family;
    dualStack = false;
    receiveTimeout = -1;
    if (activeSocket == INVALID_SOCKET ||
        !SetIdleTimeouts(activeSocket, static_cast<int>(idleLimit.count() / 1000))) {
        return false;
    }
    receiveTimeout = static_cast<int>(idleLimit.count());
    return true;
}

bool TransferSocket::Connect(const char* address, int port) {
    std::vector<sockaddr_storage> candidates;
    if (!Resolve(address, port, candidates)) {
        return false;
    }
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const sockaddr_storage& candidate = candidates[index];
        const int family = candidate.ss_family;
        // A socket whose connect failed may not be connected again, and one of the other family
        // cannot reach this address: either way it needs a new socket.
        const bool reachable = family == socketFamily || (dualStack && family == AF_INET);
        if ((index > 0 || !reachable) && !ReplaceSocket(family)) {
            ReportConnectFailure(candidate, port, WSAGetLastError());
            continue;
        }
        peerAddress = family == socketFamily ? candidate : MappedToIPv6(candidate);
        // Room for the answers of a full window, whatever the system's defaults: see LargestWindow.
        if (!SetReceiveBuffer(activeSocket, ClientReceiveBuffer)) {
            Explain("ferry: cannot set the receive buffer: %s\n",
                    ErrorText(WSAGetLastError()).c_str());
            break;
        }
        if (connect(activeSocket, reinterpret_cast<const sockaddr*>(&peerAddress),
                    LengthOf(peerAddress)) != SOCKET_ERROR) {
            return true;
        }
        ReportConnectFailure(candidate, port, WSAGetLastError());
    }
    Report("Failed to connect.\n");
    WSACleanup();
    return false;
}

bool TransferSocket::Listen(int port) {
    // Every local interface; [::] takes IPv4 clients as well on the dual-stack socket.
    if (socketFamily == AF_INET6) {
        sockaddr_in6 any{};  // all zeros: [::]
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(static_cast<std::uint16_t>(port));
        peerAddress = Stored(any);
    } else {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<std::uint16_t>(port));
        peerAddress = Stored(any);
    }
    if (!AllowRebindOverTimeWait(activeSocket) ||
        bind(activeSocket, reinterpret_cast<const sockaddr*>(&peerAddress),
             LengthOf(peerAddress)) == SOCKET_ERROR) {
        const std::string reason = ErrorText(WSAGetLastError());
        Report("Failed to connect.\n");
        Explain("ferry: cannot bind port %d: %s\n", port, reason.c_str());
        WSACleanup();
        return false;
    }
    if (listen(activeSocket, ListenBacklog) == SOCKET_ERROR) {
        const std::string reason = ErrorText(WSAGetLastError());
        Report("Error listening on socket.\n");
        Explain("ferry: cannot listen on port %d: %s\n", port, reason.c_str());
        return false;
    }
    return true;
}

void TransferSocket::Accept() {
    acceptedSocket = INVALID_SOCKET;
    int reportedError = 0;
    while (acceptedSocket == INVALID_SOCKET) {
        socklen_t length = sizeof peerAddress;
        acceptedSocket = accept(baseSocket, reinterpret_cast<sockaddr*>(&peerAddress), &length);
        if (acceptedSocket != INVALID_SOCKET) {
            break;
        }
        // A shortage passes by itself; anything else is said once, not every retry.
        const int error = WSAGetLastError();
        if (!IsPassingAcceptError(error) && error != reportedError) {
            Explain("ferry: accept: %s\n", ErrorText(error).c_str());
            reportedError = error;
        }
        SleepMilliseconds(AcceptRetryMilliseconds);
    }
    peerAddress = Unmapped(peerAddress);
    activeSocket = acceptedSocket;
    receiveTimeout = -1;
    // Answers go out as soon as they are made: held back until the client acknowledges earlier
    // ones, they would stall a client that waits for them with a full window. Without it the
    // connection still works, only slower.
    SendWithoutDelay(activeSocket);
}

ClientEndpoint TransferSocket::Client() {
    ClientEndpoint client;
    if (peerAddress.ss_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&peerAddress);
        client.address.family = AddressFamily::IPv4;
        std::memcpy(client.address.bytes.data(), &ipv4->sin_addr, sizeof ipv4->sin_addr);
        client.port = ntohs(ipv4->sin_port);
    } else if (peerAddress.ss_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&peerAddress);
        client.address.family = AddressFamily::IPv6;
        std::memcpy(client.address.bytes.data(), &ipv6->sin6_addr, sizeof ipv6->sin6_addr);
        client.port = ntohs(ipv6->sin6_port);
    }
    return client;
}

void TransferSocket::Adopt(SOCKET connection) {
    peerAddress = {};
    acceptedSocket = connection;
    activeSocket = connection;
    receiveTimeout = -1;
}

bool TransferSocket::LimitIdleTime(int seconds) {
    idleLimit = std::chrono::seconds(seconds);
    receiveTimeout = -1;
    if (!SetIdleTimeouts(activeSocket, seconds)) {
        return false;
    }
    receiveTimeout = static_cast<int>(idleLimit.count());
    return true;
}

bool TransferSocket::SetActiveReceiveTimeout(int milliseconds) {
    if (milliseconds == receiveTimeout) {
        return true;
    }
    receiveTimeout = -1;
    if (!SetReceiveTimeout(activeSocket, milliseconds)) {
        return false;
    }
    receiveTimeout = milliseconds;
    return true;
}

bool TransferSocket::NarrowReceiveTimeout(Clock::time_point deadline) {
    // Narrowed just after a message began, the time left rounds up to the idle limit itself, and
    // no call is made: the common case of a chunk that ends in the next receive costs nothing.
    const auto left = deadline - Clock::now();
    return left > Clock::duration::zero() && SetActiveReceiveTimeout(MillisecondsOf(left));
}

bool TransferSocket::RestoreReceiveTimeout() {
    return SetActiveReceiveTimeout(MillisecondsOf(idleLimit));
}

ExchangeOutcome TransferSocket::SendText(const char* text) {
    return SendWhole(text, static_cast<int>(std::strlen(text)));
}

int TransferSocket::Receive(char* buffer, int size) {
    int received = ReceiveSome(buffer, size);
    buffer[received > 0 ? received : 0] = '\0';
    return received;
}

ExchangeOutcome TransferSocket::ReceiveCommand(char* buffer, std::string_view& text,
                                               std::chrono::milliseconds limit) {
    if (limit < idleLimit && !SetActiveReceiveTimeout(MillisecondsOf(limit))) {
        return ExchangeOutcome::ConnectionFailed;
    }
    int received = ReceiveSome(buffer, TextLimit);
    ExchangeOutcome outcome = received > 0 ? ExchangeOutcome::Done : FailureOf(received);
    // A lockstep client sends nothing more before the answer, so whatever follows a piece of a
    // command word is the rest of it.
    const auto deadline = Clock::now() + idleLimit;
    bool narrowed = limit < idleLimit;
    while (outcome == ExchangeOutcome::Done &&
           IsPartOfCommand(std::string_view(buffer, static_cast<std::size_t>(received)))) {
        narrowed = true;
        if (!NarrowReceiveTimeout(deadline)) {
            outcome = ExchangeOutcome::TimedOut;
            break;
        }
        int more = ReceiveSome(buffer + received, TextLimit - received);
        if (more <= 0) {
            outcome = FailureOf(more);
            break;
        }
        received += more;
    }
    if (narrowed && !RestoreReceiveTimeout() && outcome == ExchangeOutcome::Done) {
        outcome = ExchangeOutcome::ConnectionFailed;
    }
    text = std::string_view(buffer, received > 0 ? static_cast<std::size_t>(received) : 0);
    return outcome;
}

ExchangeOutcome TransferSocket::ReceiveAnnouncement(char* field, std::string_view& text) {
    // Straight into the caller's zeroed field: the zeros after the bytes terminate the text.
    int received = ReceiveSome(field, TextLimit);
    if (received <= 0) {
        return FailureOf(received);
    }
    text = std::string_view(field, static_cast<std::size_t>(received));
    return SendText(Acknowledgement);
}

ExchangeOutcome TransferSocket::AwaitAcknowledgement() {
    int counted = 0;
    return AwaitAcknowledgements(1, counted);
}

ExchangeOutcome TransferSocket::AwaitAcknowledgements(int owed, int& counted) {
    counted = 0;
    // Read as a stream, so that an answer split on its way is not taken for two, and answers that
    // arrive together are all counted. No more than the owed answers are read: a byte beyond
    // them stays for AwaitClose to find.
    char answers[AcknowledgementLength * LargestWindow];
    int received = ReceiveSome(answers, AcknowledgementLength * std::clamp(owed, 1, LargestWindow));
    if (received <= 0) {
        return FailureOf(received);
    }
    // The rest of an answer that came in part must follow within the idle limit, as any message.
    if (const int part = received % AcknowledgementLength; part != 0) {
        if (ExchangeOutcome rest = ReceiveWhole(answers + received, AcknowledgementLength - part);
            rest != ExchangeOutcome::Done) {
            return rest;
        }
        received += AcknowledgementLength - part;
    }
    for (int at = 0; at < received; at += AcknowledgementLength) {
        if (std::string_view(answers + at, AcknowledgementLength) != Acknowledgement) {
            return ExchangeOutcome::OutOfStep;
        }
    }
    counted = received / AcknowledgementLength;
    return ExchangeOutcome::Done;
}

ExchangeOutcome TransferSocket::ReceiveChunks(char* block, int& filled, int length) {
    // Never past length, which ends where the announced size does: what follows the last chunk
    // is the next message. The clock of a chunk starts when its first byte has come.
    Clock::time_point deadline = Clock::now() + idleLimit;
    bool narrowed = false;
    ExchangeOutcome outcome = ExchangeOutcome::Done;
    do {
        const bool continuing = !EndsAChunk(filled, length);
        const int answered = WholeChunks(filled, length);
        const int received = ReceiveSome(block + filled, length - filled);
        if (received <= 0) {
            outcome = FailureOf(received);
            break;
        }
        filled += received;
        const int whole = WholeChunks(filled, length);
        // Answered at once, and never held back for the chunk that is still coming in.
        if (whole > answered) {
            outcome =
                SendWhole(BlockOfAnswers().data(), AcknowledgementLength * (whole - answered));
            if (outcome != ExchangeOutcome::Done) {
                break;
            }
        }
        if (!EndsAChunk(filled, length)) {
            if (!continuing || whole > answered) {
                deadline = Clock::now() + idleLimit;
            }
            narrowed = true;
            if (!NarrowReceiveTimeout(deadline)) {
                outcome = ExchangeOutcome::TimedOut;
                break;
            }
        }
    } while (!EndsAChunk(filled, length));
    if (narrowed && !RestoreReceiveTimeout() && outcome == ExchangeOutcome::Done) {
        outcome = ExchangeOutcome::ConnectionFailed;
    }
    return outcome;
}

ExchangeOutcome TransferSocket::AwaitTurn(std::chrono::milliseconds noticeAfter,
                                          const std::function<void()>& notice) {
    int ready = WaitReadable(activeSocket, MillisecondsOf(noticeAfter));
    if (ready == 0) {
        notice();
        ready = WaitReadable(activeSocket, -1);
    }
    // What has arrived, an answer or the connection's end, is read as usual afterwards.
    return ready > 0 ? ExchangeOutcome::Done : ExchangeOutcome::ConnectionFailed;
}

ExchangeOutcome TransferSocket::AwaitClose(std::chrono::milliseconds limit) {
    if (!SetActiveReceiveTimeout(MillisecondsOf(limit))) {
        return ExchangeOutcome::ConnectionFailed;
    }
    char extra = 0;
    const int received = ReceiveSome(&extra, 1);
    // A close, a reset or silence all leave the last answer the last word; a byte does not.
    return received > 0 ? ExchangeOutcome::OutOfStep : ExchangeOutcome::Done;
}

int TransferSocket::Close() {
    int result = closesocket(activeSocket);
    activeSocket = baseSocket;
    receiveTimeout = -1;
    return result;
}

ExchangeOutcome TransferSocket::FailureOf(int result) {
    if (result == 0) {
        return ExchangeOutcome::PeerClosed;
    }
    return IsTimeoutError(WSAGetLastError()) ? ExchangeOutcome::TimedOut
                                             : ExchangeOutcome::ConnectionFailed;
}

int TransferSocket::SendSome(const char* data, int length) {
    int sent = 0;
    do {
        sent = static_cast<int>(send(activeSocket, data, length, 0));
    } while (sent == SOCKET_ERROR && IsInterruption(WSAGetLastError()));
    return sent;
}

int TransferSocket::ReceiveSome(char* buffer, int length) {
    int received = 0;
    do {
        received = static_cast<int>(recv(activeSocket, buffer, length, 0));
    } while (received == SOCKET_ERROR && IsInterruption(WSAGetLastError()));
    return received;
}

ExchangeOutcome TransferSocket::SendWhole(const char* data, int length) {
    while (length > 0) {
        int sent = SendSome(data, length);
        if (sent <= 0) {
            return sent == 0 ? ExchangeOutcome::ConnectionFailed : FailureOf(sent);
        }
        data += sent;
        length -= sent;
    }
    return ExchangeOutcome::Done;
}

ExchangeOutcome TransferSocket::ReceiveWhole(char* buffer, int length) {
    // A message that trickles in a byte at a time must still be whole within the idle limit; the
    // timeout is narrowed only once a message has come in pieces, so a whole one costs nothing.
    const auto deadline = Clock::now() + idleLimit;
    bool narrowed = false;
    ExchangeOutcome outcome = ExchangeOutcome::Done;
    while (length > 0) {
        int received = ReceiveSome(buffer, length);
        if (received <= 0) {
            outcome = FailureOf(received);
            break;
        }
        buffer += received;
        length -= received;
        if (length > 0) {
            narrowed = true;
            if (!NarrowReceiveTimeout(deadline)) {
                outcome = ExchangeOutcome::TimedOut;
                break;
            }
        }
    }
    if (narrowed && !RestoreReceiveTimeout() && outcome == ExchangeOutcome::Done) {
        outcome = ExchangeOutcome::ConnectionFailed;
    }
    return outcome;
}
