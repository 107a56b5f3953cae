#include "net/transfer_socket.h"

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/lines.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace platform;

namespace {

// Clients that arrive while one is served wait here for their turn. With a queue of one, Linux
// drops the handshakes of the others, and they time out though the server is free again at once.
constexpr int ListenBacklog = SOMAXCONN;
// A failing accept (out of descriptors, say) is retried after this pause instead of spinning.
constexpr int AcceptRetryMilliseconds = 100;

// An IPv6 socket that carries IPv4 as well, or none where the system has no IPv6 or will not let
// one socket carry both.
SOCKET MakeDualStackSocket() {
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s != NoSocket && !ClearIPv6Only(s)) {
        closesocket(s);
        return NoSocket;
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

// The peer as bytes, as the socket shows it: an IPv4 peer of a dual-stack socket as ::ffff:a.b.c.d.
PeerAddress PeerOf(const sockaddr_storage& address) {
    PeerAddress peer;
    if (address.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        peer.family = 4;
        std::memcpy(peer.bytes.data(), &ipv4.sin_addr, 4);
        peer.port = ntohs(ipv4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &address, sizeof ipv6);
        peer.family = 6;
        std::memcpy(peer.bytes.data(), ipv6.sin6_addr.s6_addr, 16);
        peer.port = ntohs(ipv6.sin6_port);
    }
    return peer;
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

void ReportConnectFailure(const sockaddr_storage& address, int port, const std::string& reason) {
    Explain("ferry: connect to %s port %d: %s\n", NumericHost(address).c_str(), port,
            reason.c_str());
}

void ReportConnectFailure(const sockaddr_storage& address, int port, int error) {
    ReportConnectFailure(address, port, ErrorText(error));
}

bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

TransferSocket::TransferSocket() {
    if (!StartSockets()) {
        Report("Error at WSAStartup()\n");
    }
    baseSocket = MakeDualStackSocket();
    socketFamily = AF_INET6;
    dualStack = true;
    if (baseSocket == NoSocket) {
        baseSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        socketFamily = AF_INET;
        dualStack = false;
    }
    if (baseSocket == NoSocket) {
        Report("Error at socket(): %ld\n", static_cast<long>(LastSocketError()));
        StopSockets();
    }
}

TransferSocket::~TransferSocket() {
    if (baseSocket != NoSocket) {
        closesocket(baseSocket);
    }
}

bool TransferSocket::Resolve(const std::string& host, const std::string& writtenAs, int port,
                             bool numericOnly, std::vector<sockaddr_storage>& found) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    // Both families. Not AI_ADDRCONFIG: where ::1 is the only IPv6 address it drops every IPv6
    // address of a name, ::1 among them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A numeric address is taken as it is and never looked up.
    if (numericOnly) {
        hints.ai_flags = AI_NUMERICHOST;
    }
    // The resolver takes an interface's name for a zone only after a link-local address
    // (fe80::1%eth0), and its number after any (::1%1), so the name is turned into its number
    // here: a zone means the same after every address.
    std::string lookedUp = host;
    if (const std::size_t percent = host.find('%');
        numericOnly && percent != std::string::npos && !IsDecimal(host.substr(percent + 1))) {
        const std::string zone = host.substr(percent + 1);
        const unsigned index = InterfaceIndex(zone.c_str());
        if (index == 0) {
            Report(lines::CannotFindHost, writtenAs.c_str());
            Explain("ferry: cannot find host %s: no network interface is named %s\n",
                    writtenAs.c_str(), zone.c_str());
            return false;
        }
        lookedUp = host.substr(0, percent) + "%" + std::to_string(index);
    }
    addrinfo* results = nullptr;
    if (const int error = getaddrinfo(lookedUp.c_str(), service.c_str(), &hints, &results);
        error != 0) {
        Report(lines::CannotFindHost, writtenAs.c_str());
        Explain("ferry: cannot find host %s: %s\n", writtenAs.c_str(), gai_strerror(error));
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

SOCKET TransferSocket::MakeSocket(int family) {
    if (baseSocket != NoSocket) {
        closesocket(baseSocket);
    }
    baseSocket = socket(family, SOCK_STREAM, IPPROTO_TCP);
    socketFamily = family;
    dualStack = false;
    return baseSocket;
}

std::optional<Connection> TransferSocket::Connect(const std::string& host,
                                                  const std::string& writtenAs, int port,
                                                  const ConnectOptions& options) {
    std::vector<sockaddr_storage> candidates;
    if (!Resolve(host, writtenAs, port, options.numericOnly, candidates)) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const sockaddr_storage& candidate = candidates[index];
        const int family = candidate.ss_family;
        // A socket whose connect failed may not be connected again, and one of the other family
        // cannot reach this address: either way it needs a new socket.
        const bool reachable = family == socketFamily || (dualStack && family == AF_INET);
        if ((index > 0 || !reachable) && MakeSocket(family) == NoSocket) {
            ReportConnectFailure(candidate, port, LastSocketError());
            continue;
        }
        const sockaddr_storage peer = family == socketFamily ? candidate : MappedToIPv6(candidate);
        if (options.receiveBuffer > 0 && !SetReceiveBuffer(baseSocket, options.receiveBuffer)) {
            Explain("ferry: cannot set the receive buffer: %s\n",
                    ErrorText(LastSocketError()).c_str());
            break;
        }
        int error = 0;
        switch (ConnectWithin(baseSocket, reinterpret_cast<const sockaddr*>(&peer), LengthOf(peer),
                              options.connectTimeoutSeconds * 1000, error)) {
        case ConnectStatus::Connected: {
            Connection connection(baseSocket, PeerOf(peer));
            baseSocket = NoSocket;
            if (!connection.LimitIdleTime(options.idleLimitSeconds)) {
                break;
            }
            return connection;
        }
        case ConnectStatus::TimedOut:
            ReportConnectFailure(
                candidate, port,
                "timed out after " + std::to_string(options.connectTimeoutSeconds) + " s");
            continue;
        case ConnectStatus::Failed:
            ReportConnectFailure(candidate, port, error);
            continue;
        }
        break;
    }
    Report("%s", lines::FailedToConnect);
    StopSockets();
    return std::nullopt;
}

// Not const: binding and listening change the socket, though not this object's members.
bool TransferSocket::Listen(int port) {  // NOLINT(readability-make-member-function-const)
    // Every local interface; [::] takes IPv4 clients as well on the dual-stack socket.
    sockaddr_storage any{};
    if (socketFamily == AF_INET6) {
        sockaddr_in6 ipv6{};  // all zeros: [::]
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
        any = Stored(ipv6);
    } else {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
        ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
        any = Stored(ipv4);
    }
    if (!AllowRebindOverTimeWait(baseSocket) ||
        bind(baseSocket, reinterpret_cast<const sockaddr*>(&any), LengthOf(any)) == SocketError) {
        const std::string reason = ErrorText(LastSocketError());
        Report("%s", lines::FailedToConnect);
        Explain("ferry: cannot bind port %d: %s\n", port, reason.c_str());
        StopSockets();
        return false;
    }
    if (listen(baseSocket, ListenBacklog) == SocketError) {
        const std::string reason = ErrorText(LastSocketError());
        Report("Error listening on socket.\n");
        Explain("ferry: cannot listen on port %d: %s\n", port, reason.c_str());
        return false;
    }
    return true;
}

std::optional<Connection> TransferSocket::AcceptWaiting() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    SOCKET accepted = accept(baseSocket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted != NoSocket) {
        // Answers go out as soon as they are made: held back until the client acknowledges
        // earlier ones, they would stall a client that waits for them with a full window.
        // Without it the connection still works, only slower.
        SendWithoutDelay(accepted);
        reportedAcceptError = 0;
        return Connection(accepted, PeerOf(peer));
    }
    // A shortage passes by itself; anything else is said once, not every retry.
    const int error = LastSocketError();
    if (!IsPassingAcceptError(error) && error != reportedAcceptError) {
        Explain("ferry: accept: %s\n", ErrorText(error).c_str());
        reportedAcceptError = error;
    }
    // The listening socket stays readable while accept fails: a pause keeps that from spinning.
    SleepMilliseconds(AcceptRetryMilliseconds);
    return std::nullopt;
}
