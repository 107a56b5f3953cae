#include "server/lobby.h"

#include <algorithm>
#include <string>
#include <utility>

#include "console/activity_log.h"
#include "console/console.h"
#include "lockstep/protocol.h"
#include "rules/addresses.h"
#include "session/frames.h"

namespace {

// The lobby looks at its stopping flag at least this often.
constexpr std::chrono::milliseconds LongestWait{1000};

std::chrono::milliseconds Since(Clock::time_point then, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then);
}

}  // namespace

namespace {

CodeTries::Pause PauseOf(const WrongCodes& codes, const IpAddress& address, Clock::time_point now) {
    const std::chrono::milliseconds own = codes.PauseLeft(address, now);
    const std::chrono::milliseconds all = codes.PauseForAll(now);
    return all > own ? CodeTries::Pause{all, true} : CodeTries::Pause{own, false};
}

}  // namespace

CodeTries::Pause CodeTries::PauseLeft(const IpAddress& address) const {
    const std::lock_guard<std::mutex> held(lock);
    return PauseOf(codes, address, Clock::now());
}

CodeTries::Try::Try(CodeTries* tries, const IpAddress& address) : tries(tries), address(address) {
    if (tries == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> held(tries->lock);
    const Clock::time_point now = Clock::now();
    paused = PauseOf(tries->codes, address, now);
    if (paused.left.count() > 0) {
        ended = true;
        return;
    }
    tries->codes.Began(address, now);
}

CodeTries::Try::~Try() { End(false); }

void CodeTries::Try::End(bool right) {
    if (tries == nullptr || ended.exchange(true)) {
        return;
    }
    const std::lock_guard<std::mutex> held(tries->lock);
    if (right) {
        tries->codes.Succeeded(address);
    } else {
        tries->codes.Failed(address, Clock::now());
    }
}

void CodeTries::Try::Withdraw() {
    if (tries == nullptr || ended.exchange(true)) {
        return;
    }
    const std::lock_guard<std::mutex> held(tries->lock);
    tries->codes.Withdrew(address);
}

std::string PauseRefusal(const CodeTries::Pause& pause) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause.left).count();
    return std::string(pause.forAll ? "too many wrong secret codes lately"
                                    : "too many wrong secret codes from this address") +
           ": try again in " + std::to_string(seconds) + " s";
}

Lobby::Lobby(TransferSocket& endpoint, const Settings& settings, const CodeTries& tries)
    : endpoint(endpoint),
      settings(settings),
      tries(tries),
      rules{settings.maxClients, settings.legacy} {
    worker.Start([this] { Run(); });
    // Once this returns the lobby watches for connections, with all the thread holds in place.
    std::unique_lock<std::mutex> held(worker.Hold());
    worker.Await(held, [this] { return watching; });
}

// It looks whether it is to stop at least every LongestWait: nothing it waits in needs a wake.
Lobby::~Lobby() { worker.Stop(); }

std::variant<Arrival, Departure, ClientDone> Lobby::Next() {
    std::unique_lock<std::mutex> held(worker.Hold());
    std::optional<std::size_t> turn;
    // Only this thread stops the worker, so the wait ends with something to take.
    worker.Await(held, [this, &turn] {
        turn = Turn();
        return !departures.empty() || turn.has_value() || finishedUnseen;
    });
    if (!departures.empty()) {
        const Departure departure = departures.front();
        departures.pop_front();
        return departure;
    }
    if (!turn) {
        finishedUnseen = false;
        return ClientDone{};
    }
    const auto taken = ready.begin() + static_cast<std::ptrdiff_t>(*turn);
    Arrival arrival = std::move(taken->arrival);
    ready.erase(taken);
    if (arrival.Kind() == ClientKind::Session) {
        ++serving.sessions;
        ++servedByHost[arrival.host];
    } else {
        serving.lockstep = true;
    }
    TellPlaces();
    return arrival;
}

void Lobby::Finished(const Arrival& arrival) {
    const std::unique_lock<std::mutex> held(worker.Hold());
    if (arrival.Kind() == ClientKind::Session) {
        --serving.sessions;
        if (const auto host = servedByHost.find(arrival.host);
            host != servedByHost.end() && --host->second == 0) {
            servedByHost.erase(host);
        }
    } else {
        serving.lockstep = false;
    }
    finishedUnseen = true;
    worker.Wake();
}

InLine Lobby::InLineOf(const Ready& next) const {
    const auto host = servedByHost.find(next.arrival.host);
    return {next.arrival.Kind(), host == servedByHost.end() ? 0 : host->second};
}

std::optional<std::size_t> Lobby::Turn() const {
    std::vector<InLine> line(ready.size());
    std::transform(ready.begin(), ready.end(), line.begin(),
                   [this](const Ready& next) { return InLineOf(next); });
    return NextTurn(line, serving, rules);
}

bool Lobby::MakeRoom(const IpAddress& newcomer) {
    if (waiting.empty()) {
        return GiveUpCrowdedPlace(HostOf(newcomer));
    }
    // The oldest connection without a whole first command gives up its place: a flood of silent
    // connections then cannot keep an honest client from taking one. Refused connections go
    // first, so that those from outside the allowed networks never take a place from one inside.
    const auto oldest =
        std::min_element(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
            return a.refused != b.refused ? a.refused : a.order < b.order;
        });
    const ActivityLog evicted(settings.verbose, ClientOf(oldest->connection.Peer()));
    if (oldest->refused) {
        evicted.Say("refused");
    } else {
        evicted.Say("connected");
        evicted.Say("ended: its place in the lobby went to a newer connection");
    }
    waiting.erase(oldest);
    return true;
}

bool Lobby::GiveUpCrowdedPlace(const HostKey& newcomer) {
    const std::unique_lock<std::mutex> held(worker.Hold());
    std::map<HostKey, int> places;
    for (const Ready& next : ready) {
        ++places[next.arrival.host];
    }
    const auto crowded =
        std::max_element(places.begin(), places.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // Only a host that would still have more places than the newcomer's gives one up.
    if (crowded == places.end() || crowded->second <= places[newcomer] + 1) {
        return false;
    }
    const auto newest = std::find_if(ready.rbegin(), ready.rend(), [&](const Ready& next) {
        return next.arrival.host == crowded->first;
    });
    Connection& connection = newest->arrival.connection;
    if (newest->arrival.sessionVersion && connection.CanSendNow()) {
        std::string frame;
        if (AppendFrame(frame, Refusal{"too many clients from your host wait for this server "
                                       "already: try again later"})) {
            (void)SendText(connection, frame);
        }
    }
    const ActivityLog evicted(settings.verbose, ClientOf(connection.Peer()));
    evicted.Say("connected");
    evicted.Say("ended: its place in line went to a client of another host");
    ready.erase(std::next(newest).base());
    return true;
}

void Lobby::TellPlaces() {
    std::uint32_t place = 0;
    for (Ready& next : ready) {
        // Only the clients of ferry's own session wait for a place among themselves.
        if (!next.arrival.sessionVersion) {
            continue;
        }
        ++place;
        Connection& connection = next.arrival.connection;
        // One that is about to be served is told nothing; one that does not read its places is
        // not waited for: it is told at its turn.
        if (!MustWait(InLineOf(next), serving, rules) || next.toldPlace == place ||
            !connection.CanSendNow()) {
            continue;
        }
        std::string frame;
        if (AppendFrame(frame, Place{place}) && SendText(connection, frame).IsDone()) {
            next.toldPlace = place;
        }
    }
}

int Lobby::Occupancy() {
    const std::unique_lock<std::mutex> held(worker.Hold());
    return static_cast<int>(waiting.size() + ready.size());
}

void Lobby::Run() {
    {
        // A first look that waits for nothing sets up what watching needs, before the server says
        // that it has started.
        platform::SocketWatch listening{endpoint.ListeningSocket(), false};
        (void)platform::WaitForReadable(&listening, 1, 0);
        const std::unique_lock<std::mutex> held(worker.Hold());
        watching = true;
        worker.Wake();
    }
    std::vector<platform::SocketWatch> watches;
    for (;;) {
        if (const std::unique_lock<std::mutex> held(worker.Hold()); worker.Stopping()) {
            return;
        }
        Clock::time_point now = Clock::now();
        // The nearest moment at which a waiting connection's state changes without a byte.
        std::chrono::milliseconds wait = LongestWait;
        watches.clear();
        watches.push_back({endpoint.ListeningSocket(), false});
        for (const Waiting& entry : waiting) {
            watches.push_back({entry.connection.Socket(), false});
            wait = std::min(wait, FirstCommandLimit - Since(entry.accepted, now));
            if (entry.received > 0) {
                wait = std::min(wait, PrefixPause - Since(entry.lastByte, now));
            }
        }
        const int readable =
            platform::WaitForReadable(watches.data(), static_cast<int>(watches.size()),
                                      static_cast<int>(std::max<long long>(wait.count() + 1, 0)));
        now = Clock::now();
        if (readable < 0) {
            // Nothing to tell the watches apart by: a pause, then a fresh look.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Receives first: a connection admitted below is not among the watches yet.
        std::size_t kept = 0;
        for (std::size_t index = 0; index < waiting.size(); ++index) {
            Waiting& entry = waiting[index];
            const bool alive = !watches[index + 1].readable || ReceiveOn(entry, now);
            if (alive && Advance(entry, now)) {
                if (kept != index) {
                    waiting[kept] = std::move(entry);
                }
                ++kept;
            }
        }
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(kept), waiting.end());
        if (watches[0].readable) {
            if (std::optional<Connection> accepted = endpoint.AcceptWaiting()) {
                Admit(std::move(*accepted), now);
            }
        }
    }
}

void Lobby::Admit(Connection connection, Clock::time_point now) {
    const ClientEndpoint client = ClientOf(connection.Peer());
    const ActivityLog log(settings.verbose, client);
    const bool allowed = IsAllowed(client.address, settings.allowed);
    if (!allowed && settings.legacy) {
        // Closed before a byte is read or sent: the client learns nothing but that.
        connection.Close();
        log.Say("refused");
        return;
    }
    if (Occupancy() < LobbyCapacity) {
        saidFull = false;
    } else if (!MakeRoom(client.address)) {
        if (!saidFull) {
            Explain(
                "ferry: %d clients wait for their turn already; closing new connections "
                "until there is room\n",
                LobbyCapacity);
            saidFull = true;
        }
        connection.Close();
        log.Say("refused: the lobby is full");
        return;
    }
    // Without its idle limit a stalled client would hold the server for ever.
    if (!connection.LimitIdleTime(settings.idleLimitSeconds)) {
        log.Say("connected");
        log.Say("ended: connection to client failed");
        return;
    }
    Waiting entry;
    entry.connection = std::move(connection);
    entry.order = nextOrder++;
    entry.accepted = now;
    entry.lastByte = now;
    entry.refused = !allowed;
    waiting.push_back(std::move(entry));
}

bool Lobby::ReceiveOn(Waiting& entry, Clock::time_point now) {
    int more = 0;
    const IoResult result = entry.connection.ReceiveSome(entry.command.Data() + entry.received,
                                                         TextLimit - entry.received, more);
    if (!result.IsDone()) {
        Depart(entry, OutcomeOf(result).kind);
        return false;
    }
    entry.received += more;
    entry.lastByte = now;
    return true;
}

bool Lobby::Advance(Waiting& entry, Clock::time_point now) {
    const std::string_view text(entry.command.Data(), static_cast<std::size_t>(entry.received));
    if (IsWholeCommand(text, Since(entry.lastByte, now))) {
        // A start of a command word that was answered alone, and then its rest: a relay held the
        // word's pieces apart, and the answer already went to the whole word. The two ends no
        // longer agree where messages end.
        if (!entry.answeredStart.empty() && ContinuesCommandWord(entry.answeredStart, text)) {
            Depart(entry, ExchangeOutcome::OutOfStep, true);
            return false;
        }
        entry.command.SetLength(entry.received);
        if (const std::optional<int> version = settings.legacy ? std::nullopt : ParseHello(text)) {
            return AnswerHello(entry, *version);
        }
        if (entry.refused) {
            // Nothing is answered to a client that could take no reason.
            ActivityLog(settings.verbose, ClientOf(entry.connection.Peer())).Say("refused");
            return false;
        }
        if (settings.sharedKey) {
            // A client of the basic protocol can prove no code: it gets no answer at all.
            Depart(entry, ExchangeOutcome::NoSecret, IsCommandWord(text));
            return false;
        }
        if (IsCommandWord(text)) {
            Enqueue(entry, std::nullopt);
            return false;
        }
        // Any other text is answered and ignored, as in a client's turn; the connection keeps
        // waiting for a command word, within its first-command limit all the same. A peer that
        // does not read its answers loses its place rather than hold the lobby in a send.
        if (!entry.connection.CanSendNow()) {
            Depart(entry, ExchangeOutcome::OutOfStep);
            return false;
        }
        if (Outcome sent = SendText(entry.connection, Acknowledgement); !sent.IsDone()) {
            Depart(entry, sent.kind);
            return false;
        }
        entry.answeredStart = IsPartOfCommand(text) ? std::string(text) : std::string();
        entry.received = 0;
    }
    if (Since(entry.accepted, now) >= FirstCommandLimit) {
        Depart(entry, ExchangeOutcome::TimedOut);
        return false;
    }
    return true;
}

bool Lobby::AnswerHello(Waiting& entry, int version) {
    const ActivityLog log(settings.verbose, ClientOf(entry.connection.Peer()));
    // A peer that does not read its answers loses its place rather than hold the lobby in a send.
    if (!entry.connection.CanSendNow()) {
        Depart(entry, ExchangeOutcome::OutOfStep, true);
        return false;
    }
    std::string answer(ExtendedAnswer);
    if (entry.refused) {
        (void)AppendFrame(answer, Refusal{"this server serves only some networks, and "
                                          "yours is not among them"});
        (void)SendText(entry.connection, answer);
        log.Say("refused");
        return false;
    }
    if (settings.sharedKey) {
        const CodeTries::Pause pause = tries.PauseLeft(ClientOf(entry.connection.Peer()).address);
        if (pause.left.count() > 0) {
            (void)AppendFrame(answer, Refusal{PauseRefusal(pause)});
            (void)SendText(entry.connection, answer);
            Depart(entry, ExchangeOutcome::SecretPaused, true);
            return false;
        }
    }
    if (Outcome sent = SendText(entry.connection, answer); !sent.IsDone()) {
        Depart(entry, sent.kind, true);
        return false;
    }
    Enqueue(entry, version);
    return false;
}

void Lobby::Enqueue(Waiting& entry, std::optional<int> sessionVersion) {
    const std::unique_lock<std::mutex> held(worker.Hold());
    const HostKey host = HostOf(ClientOf(entry.connection.Peer()).address);
    Ready next{entry.order,
               Arrival{std::move(entry.connection), entry.command, sessionVersion, host}};
    // In the order they were accepted, whenever their first command came.
    const auto place = std::find_if(ready.begin(), ready.end(), [&next](const Ready& other) {
        return other.order > next.order;
    });
    ready.insert(place, std::move(next));
    TellPlaces();
    worker.Wake();
}

void Lobby::Depart(const Waiting& entry, ExchangeOutcome outcome, bool asked) {
    const ClientEndpoint client = ClientOf(entry.connection.Peer());
    if (entry.refused) {
        ActivityLog(settings.verbose, client).Say("refused");
        return;
    }
    {
        const std::unique_lock<std::mutex> held(worker.Hold());
        // The server tells them between clients, in its console lines and its log alike.
        if (static_cast<int>(departures.size()) < LobbyCapacity) {
            departures.push_back({client, outcome, asked});
            worker.Wake();
            return;
        }
    }
    // A flood beyond what waits at once is in the log alone.
    const ActivityLog log(settings.verbose, client);
    log.Say("connected");
    log.Say(std::string("ended: ") + WordsFor(outcome).logReason);
}
