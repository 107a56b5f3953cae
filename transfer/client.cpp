#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "endpoint/console.h"
#include "endpoint/transfer_socket.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "transfer/chunk_plan.h"
#include "transfer/messages.h"
#include "transfer/modes.h"
#include "transfer/outgoing.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/rules.h"
#include "transfer/session.h"
#include "transfer/summaries.h"

namespace {

// How long a connect may take at most: a handshake on any working path takes well under a second,
// and a host that drops it would otherwise hold the client for the system's own limit.
constexpr int ConnectTimeoutSeconds = 10;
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

namespace {

// Ends the run over an outcome: its console line, and the exit status of a failure.
int EndWith(ExchangeOutcome outcome) {
    Report("%s", WordsFor(outcome).clientLine);
    return ExitFailure;
}

// Sends the hello and reads its answer, which tells a ferry server from one that follows only the
// basic protocol.
Outcome Greet(Connection& connection, const Settings& settings, HelloAnswer& answer) {
    if (Outcome sent = SendInStep(connection, HelloText(SessionVersion)); !sent.IsDone()) {
        return sent;
    }
    // A ferry server answers at once, even while it serves others; one that follows only the basic
    // protocol answers once it is done with them, which only --legacy waits for.
    const int limitSeconds = std::min(ConnectTimeoutSeconds, settings.idleLimitSeconds);
    const Outcome waited = AwaitTurn(
        connection, TurnNotice, [&settings] { SayWaitingForOtherClients(settings); },
        Clock::now() + std::chrono::seconds(limitSeconds));
    if (waited.kind == ExchangeOutcome::TimedOut) {
        Explain(
            "ferry: the server at %s has not answered in %d s; a ferry server answers at once, "
            "and one that follows only the basic protocol answers when it is done with other "
            "clients, which --legacy waits for\n",
            settings.address.c_str(), limitSeconds);
    }
    if (!waited.IsDone()) {
        return waited;
    }
    char bytes[2];
    if (Outcome received = OutcomeOf(
            connection.ReceiveWhole(bytes, sizeof bytes, Clock::now() + connection.IdleLimit()));
        !received.IsDone()) {
        return received;
    }
    answer = ReadHelloAnswer(std::string_view(bytes, sizeof bytes));
    if (answer == HelloAnswer::Unusable) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    return {};
}

// Sends the files in the lockstep protocol, with the window the user asked for.
int SendInLockstep(Connection& connection, const Settings& settings, Clock::time_point started) {
    SentFiles sent;
    for (std::size_t index = 0; index < settings.files.size(); ++index) {
        // Opened again, a file at a time: its size is what it has now, when it is sent.
        const std::string& path = settings.files[index];
        std::int64_t size = 0;
        // A file that can no longer be sent ends the run; the one before it is stored once the
        // end of the connection confirms it, and said to be sent before the refusal is.
        FileHandle file = OpenOutgoingFile(settings, path, Conversation::Lockstep, size, [&] {
            if (index > 0 && Exchange(connection, EndConnectionCommand).IsDone()) {
                sent.Confirm();
            }
        });
        if (!file) {
            return ExitFailure;
        }
        Outcome outcome = SendInStep(connection, FileSendCommand);
        // A server serving other clients answers the first command only when their turn is over.
        if (outcome.IsDone() && index == 0 && settings.legacy) {
            outcome = AwaitTurn(connection, TurnNotice,
                                [&settings] { SayWaitingForOtherClients(settings); });
        }
        if (outcome.IsDone()) {
            outcome = AwaitAcknowledgement(connection);
        }
        // The server stores a file only when the next command comes, and answers that command
        // only once the file is stored: until then the file is not sent.
        if (outcome.IsDone()) {
            sent.Confirm();
            const Clock::time_point fileStarted = Clock::now();
            const std::string_view name = SentName(settings, path);
            outcome = SendFile(connection, file.get(), name, size, settings.window);
            sent.Sent(name, size, Clock::now() - fileStarted);
        }
        if (!outcome.IsDone()) {
            return EndWith(outcome.kind);
        }
    }

    Outcome outcome = Exchange(connection, EndConnectionCommand);
    // A byte after the last answer means that answers were counted out of step, and the server
    // may not have stored what it answered: the last file is sent only once that is ruled out.
    if (outcome.IsDone()) {
        outcome = AwaitClose(connection, CloseWait);
    }
    if (outcome.IsDone()) {
        sent.Confirm();
    }
    if (!outcome.IsDone()) {
        return EndWith(outcome.kind);
    }
    Report("Connection ended......\n");
    sent.Close(Clock::now() - started);
    return ExitSuccess;
}

}  // namespace

int RunClient(TransferSocket& endpoint, const Settings& settings) {
    // Stopped in the middle of a file, the client still takes its progress line away.
    platform::HandleStopRequests();
    // Before anything is connected to, every file is checked against what the conversation that
    // may follow can carry; a server's answer to the hello may narrow that to the lockstep's.
    if (!CheckAllFiles(settings,
                       settings.legacy ? Conversation::Lockstep : Conversation::Session)) {
        return ExitFailure;
    }
    ConnectOptions options;
    const AddressForm form = ClassifyAddress(settings.address);
    options.numericOnly = form == AddressForm::DottedDecimal || form == AddressForm::IPv6;
    // Room for the answers of a full window, whatever the system's defaults: see LargestWindow.
    options.receiveBuffer = ClientReceiveBuffer;
    options.idleLimitSeconds = settings.idleLimitSeconds;
    options.connectTimeoutSeconds = std::min(ConnectTimeoutSeconds, settings.idleLimitSeconds);
    std::optional<Connection> connection =
        endpoint.Connect(std::string(UnbracketedAddress(settings.address)), settings.address,
                         settings.port, options);
    if (!connection) {
        return ExitFailure;
    }
    Report("Connected to server...\n");
    const Clock::time_point started = Clock::now();
    if (!settings.legacy) {
        HelloAnswer answer = HelloAnswer::Unusable;
        if (Outcome greeted = Greet(*connection, settings, answer); !greeted.IsDone()) {
            return EndWith(greeted.kind);
        }
        if (answer == HelloAnswer::Extended) {
            return SendInSession(*connection, settings, started);
        }
        if (settings.sharedKey) {
            // Only ferry's own session proves a code and seals what follows.
            Explain(
                "ferry: the server at %s speaks only the basic protocol, which proves no code "
                "and seals nothing; nothing is sent\n",
                settings.address.c_str());
            (void)Exchange(*connection, EndConnectionCommand);
            return EndWith(ExchangeOutcome::Unsealed);
        }
        // A server that follows only the basic protocol: nothing is sent that it cannot take.
        if (!CheckAllFiles(settings, Conversation::Lockstep)) {
            (void)Exchange(*connection, EndConnectionCommand);
            return ExitFailure;
        }
    }
    return SendInLockstep(*connection, settings, started);
}
