#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/connection.h"
#include "platform/sockets.h"

// How a client reaches its server.
struct ConnectOptions {
    // The address is read as a numeric address only, never looked up as a name.
    bool numericOnly = false;
    // The receive buffer asked for before connecting; 0 keeps the system's.
    int receiveBuffer = 0;
    // Given to the connection.
    int idleLimitSeconds = 60;
    // Bounds each address's connect: a host that drops the handshake is given up on this soon,
    // not only when the system gives up (a minute or two on Linux, 21 s on Windows).
    int connectTimeoutSeconds = 10;
};

// The process's network endpoint: the socket library, started once, and the socket made at start,
// which becomes the listening socket of a server or the first socket a client connects with. Made
// once, before main, so that both modes start with a socket made; it hands out connections.
class TransferSocket {
public:
    TransferSocket();
    ~TransferSocket();
    TransferSocket(const TransferSocket&) = delete;
    TransferSocket& operator=(const TransferSocket&) = delete;

    // Tries the addresses that host stands for, in the resolver's order, until one connects; says
    // on standard error why each one that did not failed, naming the host as the user wrote it.
    std::optional<Connection> Connect(const std::string& host, const std::string& writtenAs,
                                      int port, const ConnectOptions& options);
    // Listens on every local interface: of both families on the dual-stack socket made at start,
    // of IPv4 alone where the system has no IPv6.
    [[nodiscard]] bool Listen(int port);
    // Takes a client that is waiting to be accepted, for a caller that watches ListeningSocket();
    // none when the accept failed (said once per error) or nobody was waiting after all.
    std::optional<Connection> AcceptWaiting();
    // Whether the listening socket takes IPv6 clients (and IPv4 ones as well when dual-stack).
    bool TakesIPv6() const { return socketFamily == AF_INET6; }
    // The socket that Listen made listen: readable while a client waits to be accepted.
    platform::SOCKET ListeningSocket() const { return baseSocket; }

private:
    // The addresses, with the port, of a numeric address or a host name, in the resolver's order;
    // says so when there are none.
    bool Resolve(const std::string& host, const std::string& writtenAs, int port, bool numericOnly,
                 std::vector<sockaddr_storage>& found);
    // Makes a socket of the family for the next connect, in place of the one made at start.
    platform::SOCKET MakeSocket(int family);

    platform::SOCKET baseSocket = platform::NoSocket;
    // The family of baseSocket; a dual-stack IPv6 socket reaches IPv4 addresses too.
    int socketFamily = AF_INET;
    bool dualStack = false;
    // The last accept error said, so that a run of failures is said once.
    int reportedAcceptError = 0;
};
