#include "tests/support/relay.h"

#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

const char* const ReadyLine = "relay listening";

void Say(const std::string& line) {
    // Straight to the pipe: this child never flushes stdio buffers at its end.
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

int Fail(const std::string& why) {
    const std::string text = "relay: " + why + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    return 1;
}

std::string WithError(const std::string& what) { return what + ": " + std::strerror(errno); }

int ListenOnFerryPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = LoopbackAddress();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket made in the given network; the process stays in its own. -1 for the current network.
int SocketIn(int network, int ownNetwork) {
    if (network >= 0 && ::setns(network, CLONE_NEWNET) != 0) {
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (network >= 0 && ::setns(ownNetwork, CLONE_NEWNET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Pieces must leave as separate segments, not wait to be joined with the next.
void SendAtOnce(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Reset(int fd) {
    linger immediately{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
    ::close(fd);
}

// Waits until the receiving side has acknowledged every byte sent to it, since a reset drops what
// is still queued; whether it had within patience.
bool Delivered(int fd) {
    for (auto deadline = Clock::now() + Patience; Clock::now() < deadline;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
            return false;
        }
        if (queued == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return false;
}

enum class End { None, Stream, Reset };

struct Direction {
    Direction(std::string name, int from, int to, Forwarding forwarding)
        : name(std::move(name)), from(from), to(to), forwarding(forwarding) {}

    std::string name;
    int from;
    int to;
    Forwarding forwarding;
    std::string pending;  // received from `from`, not yet sent to `to`
    std::size_t offset = 0;
    std::size_t pieceLeft = 0;  // bytes of the current piece still to send
    Clock::time_point nextPiece{};
    End end = End::None;  // how `from` ended, passed on once pending is sent
    bool passedOn = false;
    // A send to `from` found it reset, which used up the error: its end, once what it still holds
    // has been read, is a reset even when a receive reports an orderly one.
    bool fromWasReset = false;
    std::uint64_t bytes = 0;
    // Bytes received from `from` so far: where the next receive starts in the stream.
    std::uint64_t received = 0;
    // The bytes up to the cut have been received: nothing more is, either way.
    bool cutReached = false;

    bool HasPending() const { return offset < pending.size(); }

    void Receive() {
        char buffer[65536];
        std::size_t room = sizeof buffer;
        if (forwarding.cutAfter) {
            room = static_cast<std::size_t>(
                std::min<std::uint64_t>(room, *forwarding.cutAfter - received));
        }
        ssize_t got = ::recv(from, buffer, room, 0);
        if (got > 0) {
            const auto length = static_cast<std::uint64_t>(got);
            cutReached = forwarding.cutAfter && received + length == *forwarding.cutAfter;
            if (forwarding.flipAt && *forwarding.flipAt >= received &&
                *forwarding.flipAt < received + length) {
                buffer[*forwarding.flipAt - received] ^= 1;
                Say(name + ": flipped a bit of byte " + std::to_string(*forwarding.flipAt));
            }
            received += length;
            pending.assign(buffer, static_cast<std::size_t>(got));
            offset = 0;
        } else if (got == 0) {
            end = fromWasReset ? End::Reset : End::Stream;
        } else if (errno != EINTR && errno != EAGAIN) {
            end = End::Reset;
        }
    }

    // Sends what it can of the current piece; false when the receiving side is gone.
    bool SendPiece() {
        if (pieceLeft == 0) {
            const std::size_t left = pending.size() - offset;
            pieceLeft = forwarding.pieceSize == 0 ? left : std::min(forwarding.pieceSize, left);
        }
        ssize_t sent = ::send(to, pending.data() + offset, pieceLeft, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        }
        offset += static_cast<std::size_t>(sent);
        pieceLeft -= static_cast<std::size_t>(sent);
        bytes += static_cast<std::uint64_t>(sent);
        if (pieceLeft == 0) {
            nextPiece = Clock::now() + forwarding.delay;
        }
        return true;
    }

    std::string Summary(const char* how) const {
        return name + ": " + std::to_string(bytes) + " bytes, then " + how;
    }
};

// Passes on what is pending up to the cut, then resets both sides; the other direction is not
// served meanwhile, so nothing passes after the cut either way.
void Cut(Direction& direction, int client, int server) {
    while (direction.HasPending()) {
        pollfd entry{direction.to, POLLOUT, 0};
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
            break;
        }
        if (!direction.SendPiece()) {
            break;
        }
    }
    if (!Delivered(direction.to)) {
        Fail("the bytes before the cut were not all taken in");
    }
    Say(direction.name + ": cut after " + std::to_string(direction.bytes) + " bytes");
    Reset(client);
    Reset(server);
}

// Relays one connection until both directions have ended, one side is reset, or the cut.
std::array<Direction, 2> RelayConnection(int client, int server, const Forwarding& toServer,
                                         const Forwarding& toClient) {
    std::array<Direction, 2> directions{Direction{"client to server", client, server, toServer},
                                        Direction{"server to client", server, client, toClient}};
    for (;;) {
        for (Direction& direction : directions) {
            if (direction.cutReached) {
                Cut(direction, client, server);
                return directions;
            }
        }
        for (Direction& direction : directions) {
            if (direction.passedOn || direction.end == End::None || direction.HasPending()) {
                continue;
            }
            if (direction.end == End::Reset) {
                Say(direction.Summary("a reset"));
                Reset(direction.to);
                ::close(direction.from);
                return directions;
            }
            Say(direction.Summary("end of stream"));
            ::shutdown(direction.to, SHUT_WR);
            direction.passedOn = true;
        }
        if (directions[0].passedOn && directions[1].passedOn) {
            ::close(client);
            ::close(server);
            return directions;
        }

        std::vector<pollfd> entries;
        std::vector<std::pair<Direction*, bool>> purposes;  // direction, and whether it sends
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        for (Direction& direction : directions) {
            if (direction.HasPending()) {
                if (direction.pieceLeft > 0 || now >= direction.nextPiece) {
                    entries.push_back({direction.to, POLLOUT, 0});
                    purposes.emplace_back(&direction, true);
                } else {
                    auto wait =
                        std::chrono::ceil<std::chrono::milliseconds>(direction.nextPiece - now);
                    const int milliseconds = static_cast<int>(wait.count());
                    timeout = timeout < 0 ? milliseconds : std::min(timeout, milliseconds);
                }
            } else if (direction.end == End::None) {
                entries.push_back({direction.from, POLLIN, 0});
                purposes.emplace_back(&direction, false);
            }
        }
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) {
            Fail(WithError("poll"));
            Reset(client);
            Reset(server);
            return directions;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            auto [direction, sends] = purposes[i];
            if (!sends) {
                direction->Receive();
                if (direction->cutReached) {
                    break;
                }
            } else if (!direction->SendPiece()) {
                // The receiving side was reset: what is pending for it is lost. The other side
                // gets what that side sent before its reset, then a reset too.
                Say(direction->Summary("the receiving side was gone"));
                direction->pending.clear();
                direction->offset = 0;
                direction->end = End::Reset;
                direction->passedOn = true;
                Direction& back = &directions[0] == direction ? directions[1] : directions[0];
                if (back.end == End::None) {
                    back.fromWasReset = true;
                } else {
                    back.end = End::Reset;
                    back.passedOn = false;
                }
            }
        }
    }
}

int RunRelay(NestedEnd nested, const Forwarding& toServer, const Forwarding& toClient) {
    const int testNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (testNetwork < 0) {
        return Fail(WithError("cannot open the test's network"));
    }
    // The client connects in the test's network when the server is the nested end.
    int listener = -1;
    if (nested == NestedEnd::Server && (listener = ListenOnFerryPort()) < 0) {
        return Fail(WithError("cannot listen in the test's network"));
    }
    // Root in the test's user namespace, this makes only a new network, with loopback up.
    if (std::string problem = EnterPrivateNetwork(); !problem.empty()) {
        return Fail("cannot make a network of its own: " + problem);
    }
    const int ownNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ownNetwork < 0) {
        return Fail(WithError("cannot open its own network"));
    }
    if (nested == NestedEnd::Client && (listener = ListenOnFerryPort()) < 0) {
        return Fail(WithError("cannot listen in its own network"));
    }
    Say(ReadyLine);

    // The server is reached in the network that holds it.
    const int serverNetwork = nested == NestedEnd::Client ? testNetwork : -1;
    for (int number = 1;; ++number) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return Fail(WithError("accept"));
        }
        Say("connection " + std::to_string(number));
        int server = SocketIn(serverNetwork, ownNetwork);
        sockaddr_in address = LoopbackAddress();
        if (server < 0 ||
            ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Say(std::string("cannot reach the server: ") + std::strerror(errno));
            ::close(server);
            Reset(client);
            continue;
        }
        SendAtOnce(client);
        SendAtOnce(server);
        Forwarding towardServer = toServer;
        Forwarding towardClient = toClient;
        if (number > 1) {
            towardServer.cutAfter.reset();
            towardClient.cutAfter.reset();
        }
        const std::array<Direction, 2> carried =
            RelayConnection(client, server, towardServer, towardClient);
        Say("connection " + std::to_string(number) + " carried " +
            std::to_string(carried[0].bytes) + " bytes to the server and " +
            std::to_string(carried[1].bytes) + " to the client");
    }
}

}  // namespace

Relay::Relay(NestedEnd nested, Forwarding toServer, Forwarding toClient)
    : process(std::make_unique<Process>([=] { return RunRelay(nested, toServer, toClient); })) {
    ready = process->WaitForOutput(std::string(ReadyLine) + "\n");
}

Relay::~Relay() = default;

std::string Relay::Network() const { return "/proc/" + std::to_string(process->Id()) + "/ns/net"; }

const std::string& Relay::Log() { return process->Output(); }

const std::string& Relay::Errors() { return process->Errors(); }

std::optional<Carried> Relay::CarriedOver(int connection, Duration patience) {
    const std::string start = "connection " + std::to_string(connection) + " carried ";
    auto whole = [&] {
        const std::size_t line = process->Output().find(start);
        return line != std::string::npos && process->Output().find('\n', line) != std::string::npos;
    };
    if (!WaitUntil(whole, patience)) {
        return std::nullopt;
    }
    const std::string& log = process->Output();
    const std::size_t at = log.find(start) + start.size();
    Carried carried;
    unsigned long long toServer = 0;
    unsigned long long toClient = 0;
    if (std::sscanf(log.c_str() + at, "%llu bytes to the server and %llu to the client", &toServer,
                    &toClient) != 2) {
        return std::nullopt;
    }
    carried.toServer = toServer;
    carried.toClient = toClient;
    return carried;
}

std::string NestedCaseName(const std::string& rowName, NestedEnd nested) {
    return rowName +
           (nested == NestedEnd::Client ? "_ClientInRelayNetwork" : "_ServerInRelayNetwork");
}

std::vector<std::string> RelayedEndCommand(bool nested) {
    std::vector<std::string> command = nested ? NativeFerryCommand() : FerryCommand();
    command.push_back("--idle-limit=10");
    return command;
}

SpawnOptions InRelayNetworkIf(bool nested, const Relay& relay, SpawnOptions options) {
    if (nested) {
        options.networkNamespace = relay.Network();
    }
    return options;
}

}  // namespace harness
