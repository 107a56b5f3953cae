#include "endpoint/transfer_socket.h"

#include <cstring>

#include "endpoint/console.h"
#include "transfer/protocol.h"

using namespace platform;

namespace {

constexpr std::uint16_t SocketsVersion = 0x0202;
// Clients that arrive while one is served wait here for their turn. With a queue of one, Linux
// drops the handshakes of the others, and they time out though the server is free again at once.
constexpr int ListenBacklog = SOMAXCONN;
// A failing accept (out of descriptors, say) is retried after this pause instead of spinning.
constexpr int AcceptRetryMilliseconds = 100;

constexpr int AddressLength = static_cast<int>(sizeof(sockaddr_in));

}  // namespace

WSADATA TransferSocket::wsaData;
// No socket until construction makes one; zero would be a real descriptor (standard input) on
// POSIX.
SOCKET TransferSocket::activeSocket = INVALID_SOCKET;
SOCKET TransferSocket::baseSocket = INVALID_SOCKET;
SOCKET TransferSocket::acceptedSocket = INVALID_SOCKET;
sockaddr_in TransferSocket::peerAddress;

TransferSocket::TransferSocket() {
    if (WSAStartup(SocketsVersion, &wsaData) != 0) {
        Report("Error at WSAStartup()\n");
    }
    activeSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (activeSocket == INVALID_SOCKET) {
        Report("Error at socket(): %ld\n", static_cast<long>(WSAGetLastError()));
        WSACleanup();
        return;
    }
    baseSocket = activeSocket;
}

void TransferSocket::SetPeerAddress(const char* address, int port) {
    peerAddress = {};
    peerAddress.sin_family = AF_INET;
    // No host name is looked up: text that is no dotted-decimal address gives INADDR_NONE.
    peerAddress.sin_addr.s_addr = inet_addr(address);
    peerAddress.sin_port = htons(static_cast<std::uint16_t>(port));
}

bool TransferSocket::Connect(const char* address, int port) {
    SetPeerAddress(address, port);
    if (connect(activeSocket, reinterpret_cast<const sockaddr*>(&peerAddress), AddressLength) ==
        SOCKET_ERROR) {
        Report("Failed to connect.\n");
        WSACleanup();
        return false;
    }
    return true;
}

bool TransferSocket::Listen(int port) {
    SetPeerAddress("0.0.0.0", port);  // every local interface
    if (!AllowRebindOverTimeWait(activeSocket) ||
        bind(activeSocket, reinterpret_cast<const sockaddr*>(&peerAddress), AddressLength) ==
            SOCKET_ERROR) {
        Report("Failed to connect.\n");
        WSACleanup();
        return false;
    }
    if (listen(activeSocket, ListenBacklog) == SOCKET_ERROR) {
        Report("Error listening on socket.\n");
        return false;
    }
    return true;
}

void TransferSocket::Accept() {
    acceptedSocket = INVALID_SOCKET;
    int reportedError = 0;
    while (acceptedSocket == INVALID_SOCKET) {
        acceptedSocket = accept(baseSocket, nullptr, nullptr);
        if (acceptedSocket != INVALID_SOCKET) {
            break;
        }
        // A shortage passes by itself; anything else is said once, not every retry.
        const int error = WSAGetLastError();
        if (!IsPassingAcceptError(error) && error != reportedError) {
            std::fprintf(stderr, "ferry: accept: %s\n", ErrorText(error).c_str());
            reportedError = error;
        }
        SleepMilliseconds(AcceptRetryMilliseconds);
    }
    activeSocket = acceptedSocket;
}

void TransferSocket::Adopt(SOCKET connection) {
    acceptedSocket = connection;
    activeSocket = connection;
}

bool TransferSocket::LimitIdleTime(int seconds) { return SetIdleTimeouts(activeSocket, seconds); }

ExchangeOutcome TransferSocket::SendText(const char* text) {
    return SendWhole(text, static_cast<int>(std::strlen(text)));
}

int TransferSocket::Receive(char* buffer, int size) {
    int received = ReceiveSome(buffer, size);
    buffer[received > 0 ? received : 0] = '\0';
    return received;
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
    // Whatever one receive brings is taken as the acknowledgement; only its absence matters.
    char acknowledgement[TextLimit + 1];
    int received = Receive(acknowledgement, TextLimit);
    return received > 0 ? ExchangeOutcome::Done : FailureOf(received);
}

int TransferSocket::Close() {
    int result = closesocket(activeSocket);
    activeSocket = baseSocket;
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
    while (length > 0) {
        int received = ReceiveSome(buffer, length);
        if (received <= 0) {
            return FailureOf(received);
        }
        buffer += received;
        length -= received;
    }
    return ExchangeOutcome::Done;
}
