// The server's half of the lockstep protocol: each command answered before it is acted on, and a
// file stored only once the next message shows that both ends agree where it ended.
#include "lockstep/receiver.h"

#include <memory>
#include <optional>
#include <string>

#include "console/activity_log.h"
#include "console/console.h"
#include "console/progress.h"
#include "console/server_report.h"
#include "lockstep/chunk_plan.h"
#include "lockstep/protocol.h"
#include "platform/files.h"
#include "rules/names.h"
#include "rules/sizes.h"
#include "store/commit.h"

Outcome ReceiveFile(Connection& connection, NameField& nameField, IncomingFile& file, bool keep) {
    if (Outcome outcome = ReceiveAnnouncement(connection, nameField); !outcome.IsDone()) {
        return outcome;
    }
    const std::optional<std::string> storedName =
        NameToStore(StoredName(nameField.Text(), NameRulesHere()), keep);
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

ClientEnding ServeClient(Connection& connection, const Settings& settings,
                         const CommandField& firstCommand) {
    const ServerReport report(settings, ClientOf(connection.Peer()));
    report.Connected();
    // A file that has arrived whole waits here until the client's next message confirms it.
    std::unique_ptr<IncomingFile> arrived;
    CommandField command = firstCommand;
    Outcome received;
    for (;;) {
        if (arrived) {
            if (!ConfirmsWholeFile(received, command.Text())) {
                arrived.reset();
                report.Ended(received.IsDone() ? ExchangeOutcome::OutOfStep : received.kind);
                return report.Ending();
            }
            // A file that cannot be stored leaves this command unanswered, so the client never
            // takes it for stored.
            std::vector<WholeFile> batch;
            batch.push_back({std::move(arrived), std::nullopt, 0});
            if (const CommitResult result = CommitFiles(batch, settings.keep).front();
                !result.stored) {
                const std::string shown = batch.front().file->ShownPath();
                const NotStoredDetail detail = GiveUp(std::move(batch.front().file));
                report.EndedOverFile(shown, {ExchangeOutcome::WriteFailed, result.systemError},
                                     detail);
                return report.Ending();
            }
            // Closed before it is said to be stored, so that whoever then reads it finds it free.
            const std::string shown = batch.front().file->ShownPath();
            const std::int64_t size = batch.front().file->Size();
            const auto took = batch.front().file->Age();
            batch.front().file.reset();
            report.Stored({shown, size, took, false, std::nullopt});
        }
        if (!received.IsDone()) {
            report.Ended(received.kind);
            return report.Ending();
        }
        // Every command is acknowledged, known or not, before it is acted on.
        if (Outcome sent = SendText(connection, Acknowledgement); !sent.IsDone()) {
            report.Ended(sent.kind);
            return report.Ending();
        }
        if (command.Text() == FileSendCommand) {
            NameField nameField;
            auto file = std::make_unique<IncomingFile>();
            if (Outcome outcome = ReceiveFile(connection, nameField, *file, settings.keep);
                !outcome.IsDone()) {
                const NotStoredDetail detail = GiveUp(std::move(file));
                report.EndedOverFile(nameField.Text(), outcome, detail);
                return report.Ending();
            }
            arrived = std::move(file);
        }
        if (command.Text() == EndConnectionCommand) {
            report.EndedInOrder();
            return report.Ending();
        }
        command = CommandField();
        received = ReceiveCommand(connection, command, Clock::time_point::max());
    }
}

ClientEnding ServeClient(Connection& connection, const Settings& settings) {
    CommandField first;
    if (Outcome received = ReceiveCommand(connection, first, Clock::now() + FirstCommandLimit);
        !received.IsDone()) {
        const ServerReport report(settings, ClientOf(connection.Peer()));
        report.Connected();
        report.Ended(received.kind);
        return report.Ending();
    }
    return ServeClient(connection, settings, first);
}
