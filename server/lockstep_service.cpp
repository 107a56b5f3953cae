// The server's half of the lockstep protocol: each command answered before it is acted on, and a
// file stored only once the next message shows that both ends agree where it ended.
#include "server/lockstep_service.h"

#include <memory>
#include <optional>
#include <string>

#include "console/activity_log.h"
#include "console/console.h"
#include "console/progress.h"
#include "lockstep/chunk_plan.h"
#include "lockstep/protocol.h"
#include "platform/files.h"
#include "rules/names.h"
#include "rules/sizes.h"
#include "server/lobby.h"
#include "server/serving.h"

namespace {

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
