// Where connections wait for their turn while the server serves as many clients as it may: accepted
// as they come, each until its first command word is whole, so that a silent or slow connection
// only ever loses its own place; and then in line until its turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lockstep/messages.h"
#include "net/connection.h"
#include "net/transfer_socket.h"
#include "platform/worker.h"
#include "rules/addresses.h"
#include "rules/outcome.h"
#include "rules/settings.h"
#include "rules/turns.h"
#include "sealed/secret_code.h"

// The most connections that wait at once, whole or not.
inline constexpr int LobbyCapacity = 256;

// The wrong codes that client addresses gave: counted on the server's thread, which tries them, and
// read on the lobby's, which makes an address wait out its pause.
class CodeTries {
public:
    struct Pause {
        std::chrono::milliseconds left{0};
        // Every address waits, not this one alone.
        bool forAll = false;
    };
    Pause PauseLeft(const IpAddress& address) const;

    // One try of a code from an address, wrong until it ends otherwise: when it never proves a
    // code (a client that goes silent, say), it ends wrong with this object. With no tries it
    // counts nothing.
    class Try {
    public:
        // Begins the try unless the address must first wait out a pause (see Paused), in one
        // step: of tries made at once, each is counted before the next looks at the pause.
        Try(CodeTries* tries, const IpAddress& address);
        ~Try();
        // The pause that kept the try from beginning; none (zero) when it began.
        const Pause& Paused() const { return paused; }
        Try(const Try&) = delete;
        Try& operator=(const Try&) = delete;
        // The first call ends the try; from any one thread at a time.
        void End(bool right);
        // Ends the try as none: the client offered no code.
        void Withdraw();

    private:
        CodeTries* tries;
        IpAddress address;
        Pause paused;
        std::atomic<bool> ended{false};
    };

private:
    mutable std::mutex lock;
    WrongCodes codes;
};

// What a client that must wait out a pause is told.
std::string PauseRefusal(const CodeTries::Pause& pause);

// A client whose first command word is whole, ready to be served.
struct Arrival {
    Connection connection;
    CommandField firstCommand;
    // The version its hello asked for, when the first command was one: it is answered already.
    std::optional<int> sessionVersion;
    // The host it came from, whose sessions are served no more than a share at once.
    HostKey host{};

    ClientKind Kind() const { return sessionVersion ? ClientKind::Session : ClientKind::Lockstep; }
};

// A connection that ended in the lobby, before its turn, for the console to tell.
struct Departure {
    ClientEndpoint client;
    ExchangeOutcome outcome;
    // Its first command was a hello or a command word: a ferry client, refused or cut off before
    // its turn, where any other ended before it asked for anything.
    bool asked = false;
};

// A client handed on is done with, and its thread may be joined.
struct ClientDone {};

class Lobby {
public:
    // Starts accepting on the endpoint's listening socket, on a thread of its own; with a secret
    // code, an address waits out the pause that tries has for it.
    Lobby(TransferSocket& endpoint, const Settings& settings, const CodeTries& tries);
    ~Lobby();
    Lobby(const Lobby&) = delete;
    Lobby& operator=(const Lobby&) = delete;

    // Waits for what the server must tell or do next: a departure not yet told, or else the
    // client whose turn it is (see NextTurn), accepted first among those whose first command word
    // is whole, which is served from then on until Finished; or else that clients are done with.
    std::variant<Arrival, Departure, ClientDone> Next();
    // A client that Next handed on is served no more: its place goes to the next in line.
    void Finished(const Arrival& arrival);

private:
    struct Waiting {
        Connection connection;
        CommandField command;
        int received = 0;
        // The last text answered and ignored, when it was the bare start of a command word.
        std::string answeredStart;
        std::uint64_t order = 0;
        Clock::time_point accepted;
        Clock::time_point lastByte;
        // From outside the allowed networks: served nothing, and told why if it can take a reason.
        bool refused = false;
    };
    struct Ready {
        std::uint64_t order = 0;
        Arrival arrival;
        // The place in line it was last told, 0 for none.
        std::uint32_t toldPlace = 0;
    };

    void Run();
    void Admit(Connection connection, Clock::time_point now);
    // Takes what has arrived on a waiting connection; false when the connection has ended.
    bool ReceiveOn(Waiting& entry, Clock::time_point now);
    // Moves a waiting connection on when its first command word is whole, answers and forgets a
    // text that is none, and ends one whose time is up; false when it no longer waits.
    bool Advance(Waiting& entry, Clock::time_point now);
    // asked as Departure has it.
    void Depart(const Waiting& entry, ExchangeOutcome outcome, bool asked = false);
    // Answers a hello: the client waits in line, or with refused is told why not and closed.
    // False when the connection no longer waits.
    bool AnswerHello(Waiting& entry, int version);
    // Hands a connection whose first command is whole to the server's thread, in line.
    void Enqueue(Waiting& entry, std::optional<int> sessionVersion);
    // Tells each client of ferry's own session that must wait its place in line, when that has
    // changed; under the lock.
    void TellPlaces();
    // The place in ready of the client whose turn it is; under the lock.
    std::optional<std::size_t> Turn() const;
    // What the turn rule knows of a client in line; under the lock.
    InLine InLineOf(const Ready& next) const;
    // A place in the full lobby for a newcomer from that address; false when none may be given.
    bool MakeRoom(const IpAddress& newcomer);
    // With every place held by a client in line: the newest in line of the host that has the
    // most places gives its place up for a newcomer of a host with fewer; false when none has more.
    bool GiveUpCrowdedPlace(const HostKey& newcomer);
    int Occupancy();

    TransferSocket& endpoint;
    const Settings& settings;
    const CodeTries& tries;
    // Only the lobby's thread touches these.
    std::vector<Waiting> waiting;
    std::uint64_t nextOrder = 0;
    bool saidFull = false;
    // Shared with the server's thread, under the worker's lock.
    std::deque<Ready> ready;
    std::deque<Departure> departures;
    bool watching = false;
    // Clients finished since the server's thread last heard of it.
    bool finishedUnseen = false;
    // The clients handed on and not finished, and the sessions among them by host.
    InService serving;
    std::map<HostKey, int> servedByHost;
    TurnRules rules;
    // Last, so that it stops before what its thread uses is gone.
    platform::Worker worker;
};
