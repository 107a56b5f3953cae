// The server's half of ferry's own session: a stream of frames, each file stored once its bytes
// and their hash have come, and answered with what became of it. The store rules are the lockstep
// server's; what differs is that a file it cannot store no longer ends the connection.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "endpoint/console.h"
#include "platform/files.h"
#include "transfer/activity_log.h"
#include "transfer/content_hash.h"
#include "transfer/frame_stream.h"
#include "transfer/lobby.h"
#include "transfer/modes.h"
#include "transfer/progress.h"
#include "transfer/rules.h"
#include "transfer/server_rules.h"
#include "transfer/serving.h"

namespace {

// The features this version offers: none yet.
constexpr std::uint32_t OfferedFeatures = 0;

FileStatus StatusOf(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::UnusableName:
        return FileStatus::UnusableName;
    case ExchangeOutcome::UnusableSize:
        return FileStatus::UnusableSize;
    case ExchangeOutcome::CannotCreate:
        return FileStatus::CannotCreate;
    case ExchangeOutcome::NoRoom:
        return FileStatus::NoRoom;
    case ExchangeOutcome::HashMismatch:
        return FileStatus::HashMismatch;
    case ExchangeOutcome::Abandoned:
        return FileStatus::Abandoned;
    default:
        return FileStatus::WriteFailed;
    }
}

// One file on its way in. Without an IncomingFile it is refused already, and its data is taken and
// dropped until its end.
struct Receiving {
    std::string announced;
    std::unique_ptr<IncomingFile> file;
    std::optional<std::int64_t> size;
    std::int64_t received = 0;
    ContentHash hash;
    std::unique_ptr<ProgressMeter> meter;
};

class SessionServer {
public:
    SessionServer(Connection& connection, const Settings& settings)
        : connection(connection),
          settings(settings),
          log(settings.verbose, ClientOf(connection.Peer())),
          frames(connection) {}

    void Serve(int clientVersion);

private:
    // Each returns the outcome that ends the session, or Done to go on.
    Outcome Begin(FileHeader& header);
    Outcome Take(const Data& data);
    Outcome Finish(const FileEnd& end);
    Outcome Drop();

    // Answers the file begun with its failure, and takes the rest of its data for nothing.
    Outcome Refuse(const Outcome& why);
    Outcome Answer(FileResult result);
    void EndWith(ExchangeOutcome outcome) const;

    Connection& connection;
    const Settings& settings;
    ActivityLog log;
    FrameStream frames;
    std::optional<Receiving> current;
    std::string out;
};

void SessionServer::EndWith(ExchangeOutcome outcome) const {
    // A file begun and not ended is removed before the line that says the connection ended.
    const OutcomeWords words = WordsFor(outcome);
    Report("%s", words.serverLine);
    log.Say(std::string("ended: ") + words.logReason);
}

Outcome SessionServer::Answer(FileResult result) {
    if (result.reason.size() > ReasonLimit) {
        result.reason.resize(ReasonLimit);
    }
    out.clear();
    if (!AppendFrame(out, result)) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    return SendText(connection, out);
}

Outcome SessionServer::Refuse(const Outcome& why) {
    const std::string reason = TellRefusal(
        log, LoggedName(current->announced) + " not stored: ", why, std::move(current->file));
    current->meter.reset();
    return Answer({StatusOf(why.kind), "", reason});
}

Outcome SessionServer::Begin(FileHeader& header) {
    current.emplace();
    current->announced = std::move(header.name);
    current->size = header.size;
    const std::optional<std::string> name = NameToStore(
        StoredSessionName(current->announced, platform::HasWindowsFileNames ? FileNameRules::Windows
                                                                            : FileNameRules::Posix),
        settings.keep);
    if (!name) {
        return Refuse({ExchangeOutcome::UnusableName, 0});
    }
    auto file = std::make_unique<IncomingFile>();
    if (!file->Create(*name)) {
        current->file = std::move(file);
        return Refuse({ExchangeOutcome::CannotCreate, platform::LastFileError()});
    }
    const bool fits = !current->size || file->FitsOnDisk(*current->size);
    current->file = std::move(file);
    if (!fits) {
        return Refuse({ExchangeOutcome::NoRoom, 0});
    }
    if (current->size) {
        current->meter = std::make_unique<ProgressMeter>(*current->size);
    }
    return {};
}

Outcome SessionServer::Take(const Data& data) {
    const auto length = static_cast<std::int64_t>(data.bytes.size());
    // More than the header announced: the client's framing cannot be trusted for the next file.
    if (current->size && current->received + length > *current->size) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    const std::int64_t before = current->received;
    current->received += length;
    if (!current->file) {
        return {};
    }
    current->hash.Add(data.bytes);
    const int bytes = static_cast<int>(length);
    if (!current->size && !current->file->FitsOnDiskAfter(before, bytes)) {
        return Refuse({ExchangeOutcome::NoRoom, 0});
    }
    if (!current->file->Write(data.bytes.data(), bytes)) {
        return Refuse({ExchangeOutcome::WriteFailed, platform::LastFileError()});
    }
    if (current->meter) {
        current->meter->Advance(length);
    }
    return {};
}

Outcome SessionServer::Finish(const FileEnd& end) {
    // A size given twice, or twice not at all, or bytes short of it, is framing gone wrong.
    const std::int64_t size = current->size ? *current->size : end.size.value_or(-1);
    if (current->size.has_value() == end.size.has_value() || current->received != size) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    Receiving file = std::move(*current);
    current.reset();
    if (!file.file) {
        return {};
    }
    file.meter.reset();
    if (file.hash.Digest() != end.hash) {
        current = std::move(file);
        Outcome answered = Refuse({ExchangeOutcome::HashMismatch, 0});
        current.reset();
        return answered;
    }
    if (std::optional<std::string> stored =
            StoreAndTell(log, connection, settings, std::move(file.file))) {
        return Answer({FileStatus::Stored, *stored, ""});
    }
    current = std::move(file);
    Outcome answered = Refuse({ExchangeOutcome::WriteFailed, platform::LastFileError()});
    current.reset();
    return answered;
}

Outcome SessionServer::Drop() {
    Receiving file = std::move(*current);
    current.reset();
    if (!file.file) {
        return {};
    }
    file.meter.reset();
    file.file.reset();
    log.Say(LoggedName(file.announced) +
            " not stored: " + WordsFor(ExchangeOutcome::Abandoned).logReason);
    return Answer({FileStatus::Abandoned, "", WordsFor(ExchangeOutcome::Abandoned).logReason});
}

void SessionServer::Serve(int clientVersion) {
    const int version = std::min(clientVersion, SessionVersion);
    log.Say("speaks ferry's own session, version " + std::to_string(version));
    out.clear();
    (void)AppendFrame(out, Welcome{version, OfferedFeatures});
    if (Outcome sent = SendText(connection, out); !sent.IsDone()) {
        EndWith(sent.kind);
        return;
    }
    Frame frame;
    if (Outcome received = frames.Receive(frame); !received.IsDone()) {
        EndWith(received.kind);
        return;
    }
    const Hello* hello = std::get_if<Hello>(&frame);
    if (hello == nullptr || hello->version != version ||
        (hello->features & ~OfferedFeatures) != 0) {
        EndWith(ExchangeOutcome::OutOfStep);
        return;
    }
    for (;;) {
        if (Outcome received = frames.Receive(frame); !received.IsDone()) {
            current.reset();
            EndWith(received.kind);
            return;
        }
        Outcome step;
        if (auto* header = std::get_if<FileHeader>(&frame); header != nullptr && !current) {
            step = Begin(*header);
        } else if (const auto* data = std::get_if<Data>(&frame); data != nullptr && current) {
            step = Take(*data);
        } else if (const auto* end = std::get_if<FileEnd>(&frame); end != nullptr && current) {
            step = Finish(*end);
        } else if (std::holds_alternative<Abandon>(frame) && current) {
            step = Drop();
        } else if (std::holds_alternative<End>(frame) && !current) {
            out.clear();
            (void)AppendFrame(out, Bye{});
            if (Outcome sent = SendText(connection, out); !sent.IsDone()) {
                EndWith(sent.kind);
                return;
            }
            Report("Connection Ended......\n");
            log.Say("ended");
            return;
        } else {
            // A frame out of its place, or one that only a server sends.
            step = {ExchangeOutcome::OutOfStep, 0};
        }
        if (!step.IsDone()) {
            current.reset();
            EndWith(step.kind);
            return;
        }
    }
}

}  // namespace

void ServeSession(Connection& connection, const Settings& settings, int clientVersion) {
    SessionServer(connection, settings).Serve(clientVersion);
}
