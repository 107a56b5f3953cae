// The client's half of the lockstep protocol: each message waits for its answer, but for the
// chunks of a file, of which up to a window go ahead of their answers.
#include "client/lockstep_sending.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "client/outgoing.h"
#include "console/client_report.h"
#include "console/console.h"
#include "console/lines.h"
#include "console/progress.h"
#include "lockstep/chunk_plan.h"
#include "lockstep/messages.h"
#include "lockstep/protocol.h"
#include "rules/exit_status.h"
#include "rules/sizes.h"

namespace {

// How long the client waits for the server to close after the last answer. A server closes at
// once, so this is only ever waited out in full by a server that keeps the connection open.
constexpr std::chrono::seconds CloseWait{2};

// Reads the next block of the file: FileBufferSize bytes, or the unread rest when that is less.
// Fails when the file has shrunk since it was measured, so that no stale bytes are sent, and when
// it has more to give after its announced size, which would then not arrive whole.
Outcome ReadBlock(std::FILE* file, char* block, std::int64_t unread, int& blockLength) {
    blockLength = BlockLength(unread);
    const auto wanted = static_cast<std::size_t>(blockLength);
    if (std::fread(block, 1, wanted, file) != wanted) {
        return {ExchangeOutcome::ReadFailed, errno};
    }
    char beyond = 0;
    if (unread == blockLength && std::fread(&beyond, 1, 1, file) == 1) {
        return {ExchangeOutcome::FileChanged, 0};
    }
    return {};
}

}  // namespace

Outcome SendFile(Connection& connection, std::FILE* file, std::string_view baseName,
                 std::int64_t size, int window) {
    // The file is read a block at a time, straight into the block that its chunks are sent from;
    // a stdio buffer would only copy them once more.
    std::setvbuf(file, nullptr, _IONBF, 0);
    char block[FileBufferSize];
    int blockLength = 0;
    // An empty file is stored as soon as its size is announced, so one whose size says 0 but that
    // has content (under /proc, say) is caught before that.
    if (size == 0) {
        if (Outcome read = ReadBlock(file, block, 0, blockLength); !read.IsDone()) {
            return read;
        }
    }

    const std::string sizeText = SizeText(size);
    for (std::string_view announcement : {baseName, std::string_view(sizeText)}) {
        if (Outcome answered = Exchange(connection, announcement); !answered.IsDone()) {
            return answered;
        }
    }

    ProgressMeter meter(size);
    if (size > 0) {
        if (Outcome read = ReadBlock(file, block, size, blockLength); !read.IsDone()) {
            return read;
        }
    }
    // Chunks sent and not yet answered: at most window of them. With a window of 1 each chunk
    // waits for its answer, the protocol's lockstep.
    int inFlight = 0;
    int offset = 0;
    std::int64_t sent = 0;
    std::int64_t answered = 0;
    while (answered < size) {
        // All the chunks that the window has room for and the block holds go in one send; the bytes
        // on the wire are those of one chunk at a time.
        if (const int length = NextSendLength(window, inFlight, blockLength - offset);
            length > 0 && sent < size) {
            if (Outcome chunks = OutcomeOf(connection.SendWhole(block + offset, length));
                !chunks.IsDone()) {
                return chunks;
            }
            offset += length;
            sent += length;
            inFlight += ChunksIn(length);
            // send has copied the chunks out of the block, so the next block is read while their
            // answers are on their way, not after them.
            if (offset == blockLength && sent < size) {
                if (Outcome read = ReadBlock(file, block, size - sent, blockLength);
                    !read.IsDone()) {
                    return read;
                }
                offset = 0;
            }
            continue;
        }
        int counted = 0;
        if (Outcome answers = AwaitAcknowledgements(connection, inFlight, counted);
            !answers.IsDone()) {
            return answers;
        }
        inFlight -= counted;
        const std::int64_t bytes = NewlyAnsweredBytes(counted, answered, size);
        answered += bytes;
        meter.Advance(bytes);
    }
    return {};
}

// Sends the files in the lockstep protocol, with the window the user asked for.
int SendInLockstep(Connection& connection, const Settings& settings, ClientReport& report) {
    report.Conversing(KeptWords::Kind::Lockstep);
    report.Holds(static_cast<int>(settings.files.size()));
    for (std::size_t index = 0; index < settings.files.size(); ++index) {
        // Opened again, a file at a time: its size is what it has now, when it is sent.
        const std::string& path = settings.files[index];
        std::int64_t size = 0;
        // A file that can no longer be sent ends the run; the one before it is stored once the
        // end of the connection confirms it, and said to be sent before the refusal is.
        FileHandle file = OpenOutgoingFile(settings, path, Conversation::Lockstep, size, [&] {
            if (index > 0 && Exchange(connection, EndConnectionCommand).IsDone()) {
                report.Confirm();
            }
        });
        if (!file) {
            return report.EndedWith(ExitSomeNotStored);
        }
        Outcome outcome = SendInStep(connection, FileSendCommand);
        // A server serving other clients answers the first command only when their turn is over,
        // also after it answered the hello at once, as a ferry server with --legacy does.
        if (outcome.IsDone() && index == 0) {
            outcome = AwaitTurn(connection, TurnNotice,
                                [&settings] { SayWaitingForOtherClients(settings); });
        }
        if (outcome.IsDone()) {
            outcome = AwaitAcknowledgement(connection);
        }
        // The server stores a file only when the next command comes, and answers that command
        // only once the file is stored: until then the file is not sent.
        if (outcome.IsDone()) {
            report.Confirm();
            const Clock::time_point fileStarted = Clock::now();
            const std::string_view name = SentName(settings, path);
            report.Begins(path);
            outcome = SendFile(connection, file.get(), name, size, settings.window);
            report.Sent(path, name, size, Clock::now() - fileStarted);
        }
        if (!outcome.IsDone()) {
            return report.EndRun(outcome);
        }
    }

    Outcome outcome = Exchange(connection, EndConnectionCommand);
    // A byte after the last answer means that answers were counted out of step, and the server
    // may not have stored what it answered: the last file is sent only once that is ruled out.
    if (outcome.IsDone()) {
        outcome = AwaitClose(connection, CloseWait);
    }
    if (outcome.IsDone()) {
        report.Confirm();
    }
    if (!outcome.IsDone()) {
        return report.EndRun(outcome);
    }
    return report.Ended(false, std::nullopt);
}

int DryRunInLockstep(Connection& connection, const Settings& settings, ClientReport& report) {
    if (!settings.legacy) {
        // A server busy with others answers the first command after the hello at its turn.
        Outcome ended = SendInStep(connection, EndConnectionCommand);
        if (ended.IsDone()) {
            ended = AwaitTurn(connection, TurnNotice,
                              [&settings] { SayWaitingForOtherClients(settings); });
        }
        if (ended.IsDone()) {
            ended = AwaitAcknowledgement(connection);
        }
        if (!ended.IsDone()) {
            return report.EndRun(ended);
        }
    }
    Notice(
        "ferry: the server at %s speaks only the basic protocol, which says nothing of what it "
        "holds: every file would go whole\n",
        settings.address.c_str());
    for (const std::string& path : settings.files) {
        // Measured again, as the file would be when its turn came.
        std::int64_t size = 0;
        if (!OpenOutgoingFile(settings, path, Conversation::Lockstep, size)) {
            report.FailedUncounted();
            continue;
        }
        report.WouldSend(path, SentName(settings, path), size, 0);
    }
    return report.Ended(false, std::nullopt);
}
