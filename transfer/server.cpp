#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "endpoint/console.h"
#include "endpoint/transfer_socket.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "transfer/activity_log.h"
#include "transfer/chunk_plan.h"
#include "transfer/incoming_file.h"
#include "transfer/lobby.h"
#include "transfer/messages.h"
#include "transfer/modes.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/rules.h"
#include "transfer/server_rules.h"
#include "transfer/serving.h"
#include "transfer/summaries.h"

namespace {

// Probe names tried before the server gives up on writing to its directory.
constexpr int ProbeNameAttempts = 100;
// Ends the connection's service: the console line and the verbose line of the outcome.
void EndWith(const ActivityLog& log, ExchangeOutcome outcome) {
    const OutcomeWords words = WordsFor(outcome);
    Report("%s", words.serverLine);
    log.Say(std::string("ended: ") + words.logReason);
}

}  // namespace

Outcome ReceiveFile(Connection& connection, NameField& nameField, IncomingFile& file, bool keep) {
    if (Outcome outcome = ReceiveAnnouncement(connection, nameField); !outcome.IsDone()) {
        return outcome;
    }
    const std::optional<std::string> storedName = NameToStore(
        StoredName(nameField.Text(),
                   platform::HasWindowsFileNames ? FileNameRules::Windows : FileNameRules::Posix),
        keep);
    if (!storedName) {
        return {ExchangeOutcome::UnusableName, 0};
    }
    if (!file.Create(*storedName)) {
        return {ExchangeOutcome::CannotCreate, platform::LastFileError()};
    }

    SizeField sizeField;
    if (Outcome outcome = ReceiveAnnouncement(connection, sizeField); !outcome.IsDone()) {
        return outcome;
    }
    std::optional<std::int64_t> size = ParseSizeText(sizeField.Text());
    if (!size) {
        return {ExchangeOutcome::UnusableSize, 0};
    }
    if (!file.FitsOnDisk(*size)) {
        return {ExchangeOutcome::NoRoom, 0};
    }

    ProgressMeter meter(*size);
    // Chunks are received side by side into one block, as many in one receive as have arrived,
    // and the block is written once full: one write per FileBufferSize bytes instead of one per
    // chunk, and no copy in between.
    char block[FileBufferSize];
    for (std::int64_t unreceived = *size; unreceived > 0;) {
        const int length = BlockLength(unreceived);
        for (int filled = 0; filled < length;) {
            const int before = filled;
            if (Outcome chunks = ReceiveChunks(connection, block, filled, length);
                !chunks.IsDone()) {
                return chunks;
            }
            meter.Advance(filled - before);
        }
        if (!file.Write(block, length)) {
            return {ExchangeOutcome::WriteFailed, platform::LastFileError()};
        }
        unreceived -= length;
    }
    return {};
}

void ServeClient(Connection& connection, const Settings& settings,
                 const CommandField& firstCommand) {
    const ActivityLog log(settings.verbose, ClientOf(connection.Peer()));
    // A file that has arrived whole waits here until the client's next message confirms it.
    std::unique_ptr<IncomingFile> arrived;
    CommandField command = firstCommand;
    Outcome received;
    for (;;) {
        if (arrived) {
            if (!ConfirmsWholeFile(received, command.Text())) {
                arrived.reset();
                EndWith(log, received.IsDone() ? ExchangeOutcome::OutOfStep : received.kind);
                return;
            }
            // A file that cannot be stored leaves this command unanswered, so the client never
            // takes it for stored.
            if (!StoreAndTell(log, connection, settings, std::move(arrived))) {
                EndWith(log, ExchangeOutcome::WriteFailed);
                return;
            }
        }
        if (!received.IsDone()) {
            EndWith(log, received.kind);
            return;
        }
        // Every command is acknowledged, known or not, before it is acted on.
        if (Outcome sent = SendText(connection, Acknowledgement); !sent.IsDone()) {
            EndWith(log, sent.kind);
            return;
        }
        if (command.Text() == FileSendCommand) {
            NameField nameField;
            auto file = std::make_unique<IncomingFile>();
            if (Outcome outcome = ReceiveFile(connection, nameField, *file, settings.keep);
                !outcome.IsDone()) {
                (void)TellRefusal(log, "ended: ", outcome, std::move(file));
                return;
            }
            arrived = std::move(file);
        }
        if (command.Text() == EndConnectionCommand) {
            Report("Connection Ended......\n");
            log.Say("ended");
            return;
        }
        command = CommandField();
        received = ReceiveCommand(connection, command, Clock::time_point::max());
    }
}

void ServeClient(Connection& connection, const Settings& settings) {
    CommandField first;
    if (Outcome received = ReceiveCommand(connection, first, Clock::now() + FirstCommandLimit);
        !received.IsDone()) {
        EndWith(ActivityLog(settings.verbose, ClientOf(connection.Peer())), received.kind);
        return;
    }
    ServeClient(connection, settings, first);
}

namespace {

// A server that cannot store anything says so at once, instead of failing every file it is sent.
bool CanStoreFiles(const Settings& settings) {
    const std::string where =
        settings.directory.empty() ? std::string("the working directory") : settings.directory;
    bool usable = settings.directory.empty() || platform::ChangeDirectory(where.c_str());
    if (usable) {
        // A name of its own, tried afresh: a probe that a killed server left must not stop it.
        std::FILE* file = nullptr;
        std::string probe;
        for (int attempt = 0; attempt < ProbeNameAttempts && file == nullptr; ++attempt) {
            const std::optional<std::uint64_t> random = platform::RandomNumber();
            if (!random) {
                break;
            }
            probe = ProbeFileName(*random);
            file = platform::CreateNewFile(probe.c_str());
        }
        usable = file != nullptr;
        if (usable) {
            std::fclose(file);
            std::remove(probe.c_str());
        }
    }
    if (!usable) {
        const std::string reason = platform::ErrorText(platform::LastFileError());
        Report("Cannot write to %s: %s.\n", where.c_str(), reason.c_str());
        Explain("ferry: cannot write to %s: %s\n", where.c_str(), reason.c_str());
    }
    return usable;
}

// Temporary files that a server killed hard, or a power loss, left behind: names of ferry's own
// pattern that no server holds. A live server holds its file in whatever process, PID namespace
// or host it runs, so its file is never taken for a leftover.
void RemoveLeftovers(bool verbose) {
    if (std::shared_ptr<const platform::Folder> working = platform::Folder::Working()) {
        SweepLeftovers(*working, verbose);
    }
}

}  // namespace

int RunServer(TransferSocket& endpoint, const Settings& settings) {
    // A server stopped in the middle of a transfer must not leave its temporary file behind.
    platform::HandleStopRequests();
    // A file beyond the file-size limit fails as on a full disk; the signal would end the server.
    platform::TakeOversizeWritesAsFailures();
    if (!CanStoreFiles(settings)) {
        return ExitFailure;
    }
    RemoveLeftovers(settings.verbose);
    if (!endpoint.Listen(settings.port)) {
        return ExitFailure;
    }
    CodeTries tries;
    Lobby lobby(endpoint, settings, tries);
    Report("Server Started........\n");
    if (platform::IsTerminal(stderr)) {
        Explain("%s",
                ListeningLine(settings.port, platform::InterfaceAddresses(endpoint.TakesIPv6()),
                              platform::WorkingDirectory())
                    .c_str());
    }
    for (;;) {
        std::variant<Arrival, Departure> next = lobby.Next();
        Report("Client Connected......\n");
        if (const Departure* departure = std::get_if<Departure>(&next)) {
            const ActivityLog log(settings.verbose, departure->client);
            log.Say("connected");
            EndWith(log, departure->outcome);
            continue;
        }
        Arrival& arrival = std::get<Arrival>(next);
        ActivityLog(settings.verbose, ClientOf(arrival.connection.Peer())).Say("connected");
        if (arrival.sessionVersion) {
            ServeSession(arrival.connection, settings, *arrival.sessionVersion, &tries);
        } else {
            ServeClient(arrival.connection, settings, arrival.firstCommand);
        }
    }
}
