// The client's half of ferry's own session: every file's header, bytes and hash go out back to
// back, without a wait between them, while a thread of its own takes the server's answers, so that
// neither end can block the other with a full buffer.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "endpoint/console.h"
#include "platform/console.h"
#include "platform/process.h"
#include "transfer/content_hash.h"
#include "transfer/frame_stream.h"
#include "transfer/messages.h"
#include "transfer/modes.h"
#include "transfer/outgoing.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/rules.h"
#include "transfer/server_rules.h"
#include "transfer/summaries.h"

namespace {

// How often the answer thread looks whether it is to stop.
constexpr std::chrono::milliseconds AnswerPoll{200};
// Frames gather until this many bytes before they go in one send: 200 small files cost 14 sends,
// not 600, and the first of them leaves while the rest are still being read, about the most that a
// new connection's first round trip carries.
constexpr std::size_t SendBatch = std::size_t{16} * 1024;
// How often a client waiting in line redraws how long it has waited.
constexpr std::chrono::seconds WaitRedraw{1};

// One thing the server said, as the answer thread hands it over: a file's result, its goodbye,
// or the end of what it says.
struct Answer {
    std::optional<FileResult> result;
    bool bye = false;
    Outcome ended;
};

class AnswerReader {
public:
    explicit AnswerReader(FrameStream& frames) : frames(frames), thread([this] { Run(); }) {}
    ~AnswerReader() {
        {
            const std::lock_guard<std::mutex> held(lock);
            stopping = true;
        }
        thread.join();
    }
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // The next answer, waiting up to limit for one; none when none came.
    std::optional<Answer> Next(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> held(lock);
        // A look without a wait skips the condition: a timed wait, even one already over, is a
        // system call and often a trip through the scheduler, twice for every file sent.
        if (answers.empty() &&
            (limit <= std::chrono::milliseconds::zero() ||
             !arrived.wait_for(held, limit, [this] { return !answers.empty(); }))) {
            return std::nullopt;
        }
        Answer next = std::move(answers.front());
        answers.pop_front();
        return next;
    }

private:
    void Run() {
        // Stop requests are the sending thread's, which owns the progress line they clear.
        platform::KeepStopRequestsOffThisThread();
        for (;;) {
            {
                const std::lock_guard<std::mutex> held(lock);
                if (stopping) {
                    return;
                }
            }
            Frame frame;
            bool ready = false;
            if (Outcome received = frames.ReceiveWithin(AnswerPoll, frame, ready);
                !received.IsDone()) {
                Push({std::nullopt, false, received});
                return;
            }
            if (!ready) {
                continue;
            }
            if (auto* result = std::get_if<FileResult>(&frame)) {
                Push({std::move(*result), false, {}});
            } else if (std::holds_alternative<Bye>(frame)) {
                Push({std::nullopt, true, {}});
                return;
            } else {
                Push({std::nullopt, false, {ExchangeOutcome::OutOfStep, 0}});
                return;
            }
        }
    }

    void Push(Answer answer) {
        const std::lock_guard<std::mutex> held(lock);
        answers.push_back(std::move(answer));
        arrived.notify_one();
    }

    FrameStream& frames;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Answer> answers;
    bool stopping = false;
    std::thread thread;
};

// The frames on their way out, gathered into one buffer that is sent once full: a Data frame's
// bytes are read from the file straight into their place behind its header.
class Outbox {
public:
    explicit Outbox(Connection& connection) : connection(connection), buffer(new char[Capacity]) {}

    [[nodiscard]] Outcome Add(const Frame& frame) {
        scratch.clear();
        // Only frames that the client builds within their bounds come here.
        (void)AppendFrame(scratch, frame);
        if (Outcome room = MakeRoom(scratch.size()); !room.IsDone()) {
            return room;
        }
        std::memcpy(buffer.get() + used, scratch.data(), scratch.size());
        used += scratch.size();
        return {};
    }
    // Where length bytes (1 to DataLimit) of a Data frame go, to be kept with Keep; null, with the
    // outcome, when the batch before them could not be sent. Asked again for fewer bytes, it gives
    // the same place.
    char* DataRoom(std::size_t length, Outcome& outcome) {
        outcome = MakeRoom(FrameHeaderSize + length);
        if (!outcome.IsDone()) {
            return nullptr;
        }
        scratch.clear();
        AppendFrameHeader(scratch, FrameType::Data, static_cast<std::uint32_t>(length));
        std::memcpy(buffer.get() + used, scratch.data(), scratch.size());
        reserved = scratch.size() + length;
        return buffer.get() + used + scratch.size();
    }
    void Keep() { used += reserved; }
    bool Full() const { return used >= SendBatch; }
    Outcome Send() {
        const IoResult sent = connection.SendWhole(buffer.get(), static_cast<int>(used));
        used = 0;
        return OutcomeOf(sent);
    }

private:
    // A batch, then the largest frame that can follow it.
    static constexpr std::size_t Capacity = SendBatch + FrameHeaderSize + LargestPayload;

    // A frame that would not fit behind the batch (a file's header just short of a full batch,
    // then its first Data frame) sends the batch first.
    Outcome MakeRoom(std::size_t bytes) { return used + bytes <= Capacity ? Outcome{} : Send(); }

    Connection& connection;
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
    std::size_t reserved = 0;
    std::string scratch;
};

// A file sent and not yet answered.
struct Pending {
    // The file as messages name it: its path, or for standard input the name it is sent under.
    std::string path;
    std::string name;
    std::int64_t size = 0;
    Clock::time_point started;
    // The client gave it up itself, and has said so.
    bool abandoned = false;
};

class SessionClient {
public:
    SessionClient(Connection& connection, const Settings& settings)
        : connection(connection), settings(settings), frames(connection), outbox(connection) {}

    int Run(Clock::time_point started);

private:
    Outcome AwaitWelcome(Welcome& welcome);
    Outcome SendOne(const std::string& path);
    Outcome SendData(std::FILE* file, std::int64_t size, Pending& pending);
    // Sends the batch once it is full (or at once with now), then takes the answers that came.
    Outcome Flush(bool now);
    Outcome Take(const Answer& answer);
    // Takes what has come without waiting; after a failure, what came before it.
    Outcome TakeArrived();
    int EndWith(ExchangeOutcome outcome);

    Connection& connection;
    const Settings& settings;
    FrameStream frames;
    Outbox outbox;
    std::unique_ptr<AnswerReader> reader;
    std::deque<Pending> pending;
    SentFiles sent;
    bool anyFailed = false;
    bool byeCame = false;
    bool atTerminal = platform::IsTerminal(stderr);
};

int SessionClient::EndWith(ExchangeOutcome outcome) {
    // What the server answered before the end is said first.
    (void)TakeArrived();
    Report("%s", WordsFor(outcome).clientLine);
    return ExitFailure;
}

Outcome SessionClient::AwaitWelcome(Welcome& welcome) {
    const Clock::time_point since = Clock::now();
    std::optional<std::uint32_t> place;
    bool said = false;
    auto waited = [since] {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
    };
    for (;;) {
        // A server that has answered the hello is there: its turn may take as long as the
        // clients before it take.
        Frame frame;
        bool ready = false;
        if (Outcome received = frames.ReceiveWithin(WaitRedraw, frame, ready); !received.IsDone()) {
            ClearStatus();
            return received;
        }
        if (ready) {
            if (auto* told = std::get_if<Place>(&frame)) {
                if (!atTerminal && told->place != place) {
                    Explain("ferry: waiting for the server at %s: place %u in line\n",
                            settings.address.c_str(), static_cast<unsigned>(told->place));
                }
                place = told->place;
                said = said || !atTerminal;
            } else if (auto* answer = std::get_if<Welcome>(&frame)) {
                welcome = *answer;
                ClearStatus();
                if (place || said) {
                    Explain("ferry: waited %lld s for the server at %s\n",
                            static_cast<long long>(waited()), settings.address.c_str());
                }
                return {};
            } else if (auto* refusal = std::get_if<Refusal>(&frame)) {
                ClearStatus();
                // A peer's words reach the terminal only with their controls escaped.
                Explain("ferry: the server at %s refuses this client: %s\n",
                        settings.address.c_str(), ShownText(refusal->reason).c_str());
                return {ExchangeOutcome::PeerClosed, 0};
            } else {
                ClearStatus();
                return {ExchangeOutcome::OutOfStep, 0};
            }
        }
        if (!place && Clock::now() - since < TurnNotice) {
            continue;
        }
        if (atTerminal) {
            const std::string where =
                place ? "place " + std::to_string(*place) + " in line" : "in line";
            ShowStatus("waiting for the server at " + settings.address + ": " + where + ", " +
                           std::to_string(waited()) + " s",
                       platform::TerminalWidth(stderr));
        } else if (!said) {
            SayWaitingForOtherClients(settings);
            said = true;
        }
    }
}

Outcome SessionClient::Flush(bool now) {
    if (now || outbox.Full()) {
        if (Outcome sentBatch = outbox.Send(); !sentBatch.IsDone()) {
            return sentBatch;
        }
    }
    return TakeArrived();
}

Outcome SessionClient::TakeArrived() {
    while (reader) {
        std::optional<Answer> answer = reader->Next(std::chrono::milliseconds(0));
        if (!answer) {
            return {};
        }
        if (Outcome taken = Take(*answer); !taken.IsDone()) {
            return taken;
        }
    }
    return {};
}

Outcome SessionClient::Take(const Answer& answer) {
    if (!answer.ended.IsDone()) {
        return answer.ended;
    }
    if (answer.bye) {
        byeCame = true;
        // A goodbye before every file is answered leaves files unaccounted for.
        return pending.empty() ? Outcome{} : Outcome{ExchangeOutcome::OutOfStep, 0};
    }
    if (pending.empty()) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    const Pending file = std::move(pending.front());
    pending.pop_front();
    const FileResult& result = *answer.result;
    if (file.abandoned) {
        return {};
    }
    if (result.status == FileStatus::Stored) {
        sent.Stored(file.name, file.size, Clock::now() - file.started);
        if (atTerminal && result.storedName != StoredSessionName(file.name, FileNameRules::Posix)) {
            Explain("ferry: %s is stored as %s\n", file.path.c_str(),
                    LoggedName(result.storedName).c_str());
        }
        return {};
    }
    anyFailed = true;
    Report("%s", result.status == FileStatus::HashMismatch ? "File arrived damaged.\n"
                                                           : "File Not Stored.......\n");
    Explain("ferry: %s: the server did not store it: %s\n", file.path.c_str(),
            ShownText(result.reason).c_str());
    return {};
}

Outcome SessionClient::SendData(std::FILE* file, std::int64_t size, Pending& pending) {
    ContentHash hash;
    std::optional<ProgressMeter> meter;
    if (size >= 0) {
        meter.emplace(size);
    }
    std::int64_t total = 0;
    // What went wrong with the file itself, said once it is given up.
    Outcome failure;
    for (;;) {
        const std::size_t wanted =
            size < 0 ? DataLimit
                     : static_cast<std::size_t>(std::min<std::int64_t>(size - total, DataLimit));
        if (wanted == 0) {
            break;
        }
        Outcome roomMade;
        char* room = outbox.DataRoom(wanted, roomMade);
        if (room == nullptr) {
            return roomMade;
        }
        const std::size_t got = std::fread(room, 1, wanted, file);
        if (got > 0 && (got == wanted || size < 0)) {
            if (got < wanted) {
                // A short read of standard input: the frame holds what came.
                (void)outbox.DataRoom(got, roomMade);
            }
            outbox.Keep();
            hash.Add({room, got});
            total += static_cast<std::int64_t>(got);
            if (meter) {
                meter->Advance(static_cast<std::int64_t>(got));
            }
            if (Outcome flushed = Flush(false); !flushed.IsDone()) {
                return flushed;
            }
        }
        if (got < wanted) {
            // Standard input ends at its end; a file shorter than it was measured has shrunk. A
            // short read at a file's end sets no errno: one left from before would be no reason.
            if (std::ferror(file) != 0 || size >= 0) {
                failure = {ExchangeOutcome::ReadFailed, std::ferror(file) != 0 ? errno : 0};
            }
            break;
        }
    }
    char beyond = 0;
    if (failure.IsDone() && size >= 0 && std::fread(&beyond, 1, 1, file) == 1) {
        failure = {ExchangeOutcome::FileChanged, 0};
    }
    meter.reset();
    if (!failure.IsDone()) {
        // The server drops what it has of the file; the next ones still go.
        if (Outcome added = outbox.Add(Abandon{}); !added.IsDone()) {
            return added;
        }
        pending.abandoned = true;
        anyFailed = true;
        Report("%s", WordsFor(failure.kind).clientLine);
        if (failure.kind == ExchangeOutcome::ReadFailed) {
            Explain("ferry: cannot read %s: %s\n", pending.path.c_str(),
                    failure.systemError != 0 ? std::strerror(failure.systemError)
                                             : "it is shorter than when it was measured");
        }
        return Flush(false);
    }
    FileEnd end{hash.Digest(), std::nullopt};
    if (size < 0) {
        end.size = total;
    }
    pending.size = total;
    if (Outcome added = outbox.Add(end); !added.IsDone()) {
        return added;
    }
    return Flush(false);
}

Outcome SessionClient::SendOne(const std::string& path) {
    std::int64_t size = 0;
    // Opened again, a file at a time: its size is what it has now, when it is sent. One that can
    // no longer be sent is said so, and the others still go.
    FileHandle file = OpenOutgoingFile(settings, path, Conversation::Session, size);
    if (!file) {
        anyFailed = true;
        return {};
    }
    // Standard input is named in messages by the name it is sent under.
    Pending sending{IsStandardInput(path) ? settings.name : path,
                    std::string(SentName(settings, path)), size, Clock::now(), false};
    // Whole blocks are read straight into the frames; a stdio buffer would only copy them again.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    if (Outcome added = outbox.Add(
            FileHeader{sending.name, size < 0 ? std::nullopt : std::optional<std::int64_t>(size),
                       std::nullopt});
        !added.IsDone()) {
        return added;
    }
    pending.push_back(sending);
    return SendData(file.get(), size, pending.back());
}

int SessionClient::Run(Clock::time_point started) {
    Welcome welcome;
    if (Outcome welcomed = AwaitWelcome(welcome); !welcomed.IsDone()) {
        return EndWith(welcomed.kind);
    }
    // The version is the one both speak, never above the hello's; no feature is taken yet.
    if (welcome.version > SessionVersion) {
        return EndWith(ExchangeOutcome::OutOfStep);
    }
    // Nothing is in the batch yet, so the first frame always has room.
    (void)outbox.Add(Hello{welcome.version, 0});
    reader = std::make_unique<AnswerReader>(frames);
    for (const std::string& path : settings.files) {
        if (Outcome sentFile = SendOne(path); !sentFile.IsDone()) {
            return EndWith(sentFile.kind);
        }
    }
    Outcome flushed = outbox.Add(End{});
    if (flushed.IsDone()) {
        flushed = Flush(true);
    }
    if (!flushed.IsDone()) {
        return EndWith(flushed.kind);
    }
    while (!byeCame) {
        std::optional<Answer> answer = reader->Next(connection.IdleLimit());
        if (!answer) {
            return EndWith(ExchangeOutcome::TimedOut);
        }
        if (Outcome taken = Take(*answer); !taken.IsDone()) {
            return EndWith(taken.kind);
        }
    }
    Report("Connection ended......\n");
    sent.Close(Clock::now() - started);
    return anyFailed ? ExitFailure : ExitSuccess;
}

}  // namespace

int SendInSession(Connection& connection, const Settings& settings, Clock::time_point started) {
    return SessionClient(connection, settings).Run(started);
}
