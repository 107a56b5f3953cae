#include "tests/support/relay.h"

#include "session/frames.h"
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
#include <string_view>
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

// Follows the frames of a direction's stream to drop one, or to pass one on after the next; the
// rest passes as it came. It holds at most a header not yet whole and the one frame held back.
class FrameChanger {
public:
    FrameChanger(std::string name, const Forwarding& forwarding)
        : name(std::move(name)),
          framesFrom(forwarding.framesFrom),
          onlyType(forwarding.onlyType),
          dropFrame(forwarding.dropFrame),
          swapFrame(forwarding.swapFrame) {}

    bool Changes() const { return framesFrom && (dropFrame || swapFrame); }

    // Appends to out what of bytes, which begin at offset at of the stream, goes on now.
    void Take(std::string_view bytes, std::uint64_t at, std::string& out) {
        while (!bytes.empty()) {
            std::size_t take = bytes.size();
            if (at < *framesFrom) {
                take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *framesFrom - at));
                out.append(bytes.substr(0, take));
            } else if (!inPayload) {
                take = std::min(take, FrameHeaderSize - header.size());
                header.append(bytes.substr(0, take));
                if (header.size() == FrameHeaderSize) {
                    BeginFrame(out);
                }
            } else {
                take = static_cast<std::size_t>(std::min<std::uint64_t>(take, payloadLeft));
                Route(bytes.substr(0, take), out);
                payloadLeft -= take;
                if (payloadLeft == 0) {
                    EndFrame(out);
                }
            }
            bytes.remove_prefix(take);
            at += take;
        }
    }

    // At the stream's orderly end: what it still holds goes on.
    void Finish(std::string& out) {
        out += held;
        out += header;
        held.clear();
        header.clear();
    }

private:
    enum class Fate { Pass, Drop, HoldBack, PassThenHeld };

    void BeginFrame(std::string& out) {
        const auto type = static_cast<std::uint8_t>(header[0]);
        payloadLeft = 0;
        for (std::size_t i = 1; i < FrameHeaderSize; ++i) {
            payloadLeft = payloadLeft << 8U | static_cast<std::uint8_t>(header[i]);
        }
        const bool counts = !onlyType || type == *onlyType;
        fate = Fate::Pass;
        if (!held.empty()) {
            fate = Fate::PassThenHeld;
            Say(name + ": swapped frame " + std::to_string(heldIndex) + " of type " +
                std::to_string(heldType) + " with the next, of type " + std::to_string(type));
        } else if (counts && index == dropFrame) {
            fate = Fate::Drop;
            Say(name + ": dropped frame " + std::to_string(index) + " of type " +
                std::to_string(type));
        } else if (counts && index == swapFrame) {
            fate = Fate::HoldBack;
            heldIndex = index;
            heldType = type;
        }
        if (counts) {
            ++index;
        }
        Route(header, out);
        header.clear();
        inPayload = true;
        if (payloadLeft == 0) {
            EndFrame(out);
        }
    }

    void Route(std::string_view bytes, std::string& out) {
        if (fate == Fate::Pass || fate == Fate::PassThenHeld) {
            out.append(bytes);
        } else if (fate == Fate::HoldBack) {
            held.append(bytes);
        }
    }

    void EndFrame(std::string& out) {
        if (fate == Fate::PassThenHeld) {
            out += held;
            held.clear();
            held.shrink_to_fit();
        }
        inPayload = false;
    }

    std::string name;
    std::optional<std::uint64_t> framesFrom;
    std::optional<std::uint8_t> onlyType;
    std::optional<std::uint32_t> dropFrame;
    std::optional<std::uint32_t> swapFrame;
    // The header of the next frame as far as it has come.
    std::string header;
    bool inPayload = false;
    std::uint64_t payloadLeft = 0;
    Fate fate = Fate::Pass;
    // Of the frames that count, the index of the next.
    std::uint32_t index = 0;
    // The frame held back for the next to pass it, whole or as far as it has come.
    std::string held;
    std::uint32_t heldIndex = 0;
    std::uint8_t heldType = 0;
};

struct Direction {
    Direction(const std::string& name, int from, int to, const Forwarding& forwarding)
        : name(name), from(from), to(to), forwarding(forwarding), changer(name, forwarding) {}

    std::string name;
    int from;
    int to;
    Forwarding forwarding;
    FrameChanger changer;
    // Where what is passed on is written too; -1 for nowhere.
    int record = -1;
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
            pending.clear();
            offset = 0;
            if (changer.Changes()) {
                changer.Take({buffer, static_cast<std::size_t>(got)}, received, pending);
            } else {
                pending.assign(buffer, static_cast<std::size_t>(got));
            }
            received += length;
        } else if (got == 0) {
            end = fromWasReset ? End::Reset : End::Stream;
            if (end == End::Stream && changer.Changes()) {
                pending.clear();
                offset = 0;
                changer.Finish(pending);
            }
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
        Record({pending.data() + offset, static_cast<std::size_t>(sent)});
        offset += static_cast<std::size_t>(sent);
        pieceLeft -= static_cast<std::size_t>(sent);
        bytes += static_cast<std::uint64_t>(sent);
        if (pieceLeft == 0) {
            nextPiece = Clock::now() + forwarding.delay;
        }
        return true;
    }

    void Record(std::string_view bytes) const {
        while (record >= 0 && !bytes.empty()) {
            const ssize_t written = ::write(record, bytes.data(), bytes.size());
            if (written <= 0) {
                Fail(WithError("cannot record " + name));
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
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
    for (Direction& direction : directions) {
        const std::string& path = direction.forwarding.recordTo;
        if (!path.empty() &&
            (direction.record =
                 ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
            Fail(WithError("cannot record " + direction.name + " in " + path));
        }
    }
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

// What of the forwarding applies to the connection of this number: the cut, the recording and
// the changes to frames only to the first.
Forwarding ForConnection(int number, const Forwarding& forwarding) {
    if (number == 1) {
        return forwarding;
    }
    Forwarding rest;
    rest.pieceSize = forwarding.pieceSize;
    rest.delay = forwarding.delay;
    rest.flipAt = forwarding.flipAt;
    return rest;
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
        const std::array<Direction, 2> carried = RelayConnection(
            client, server, ForConnection(number, toServer), ForConnection(number, toClient));
        for (const Direction& direction : carried) {
            if (direction.record >= 0) {
                ::close(direction.record);
            }
        }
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
