#include "lockstep/messages.h"

#include <algorithm>
#include <string>

#include "lockstep/chunk_plan.h"

namespace {

constexpr int AcknowledgementLength = 2;
constexpr int MostChunksPerBlock = FileBufferSize / ChunkSize;

// The answers to every chunk of a block side by side, so that one send answers all that a receive
// made whole.
const std::string& BlockOfAnswers() {
    static const std::string answers = [] {
        std::string all;
        for (int chunk = 0; chunk < MostChunksPerBlock; ++chunk) {
            all += Acknowledgement;
        }
        return all;
    }();
    return answers;
}

}  // namespace

Outcome SendText(Connection& connection, std::string_view text) {
    return OutcomeOf(connection.SendWhole(text.data(), static_cast<int>(text.size())));
}

Outcome ReceiveCommand(Connection& connection, CommandField& command, Clock::time_point wholeBy) {
    int received = 0;
    {
        ReceiveDeadline firstByte(connection,
                                  std::min(wholeBy, Clock::now() + connection.IdleLimit()));
        if (!firstByte.Narrow()) {
            return {ExchangeOutcome::TimedOut, 0};
        }
        if (IoResult result = connection.ReceiveSome(command.Data(), TextLimit, received);
            !result.IsDone()) {
            return OutcomeOf(result);
        }
    }
    // A lockstep client sends nothing more before the answer, so whatever follows a piece of a
    // command word soon is the rest of it; a piece that nothing follows is a text of its own.
    while (!IsWholeCommand(std::string_view(command.Data(), static_cast<std::size_t>(received)),
                           std::chrono::milliseconds(0))) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(wholeBy - Clock::now());
        const std::chrono::milliseconds pause = std::min(PrefixPause, left);
        bool readable = false;
        if (pause.count() <= 0) {
            command.SetLength(received);
            return {ExchangeOutcome::TimedOut, 0};
        }
        if (IoResult waited = connection.WaitReadable(pause, readable); !waited.IsDone()) {
            command.SetLength(received);
            return OutcomeOf(waited);
        }
        if (!readable) {
            if (pause < PrefixPause) {
                command.SetLength(received);
                return {ExchangeOutcome::TimedOut, 0};
            }
            break;
        }
        int more = 0;
        if (IoResult result =
                connection.ReceiveSome(command.Data() + received, TextLimit - received, more);
            !result.IsDone()) {
            command.SetLength(received);
            return OutcomeOf(result);
        }
        received += more;
    }
    command.SetLength(received);
    return {};
}

template <std::size_t Size>
Outcome ReceiveAnnouncement(Connection& connection, TextField<Size>& field) {
    static_assert(Size >= TextLimit, "an announcement takes up to TextLimit bytes");
    int received = 0;
    if (IoResult result = connection.ReceiveSome(field.Data(), TextLimit, received);
        !result.IsDone()) {
        return OutcomeOf(result);
    }
    field.SetLength(received);
    return SendText(connection, Acknowledgement);
}

template Outcome ReceiveAnnouncement(Connection&, NameField&);
template Outcome ReceiveAnnouncement(Connection&, SizeField&);

Outcome ReceiveChunks(Connection& connection, char* block, int& filled, int length) {
    // Never past length, which ends where the announced size does: what follows the last chunk
    // is the next message. The clock of a chunk starts when its first byte has come.
    ReceiveDeadline chunkDeadline(connection, Clock::now() + connection.IdleLimit());
    do {
        const bool continuing = !EndsAChunk(filled, length);
        const int answered = WholeChunks(filled, length);
        int received = 0;
        if (IoResult result = connection.ReceiveSome(block + filled, length - filled, received);
            !result.IsDone()) {
            return OutcomeOf(result);
        }
        filled += received;
        const int whole = WholeChunks(filled, length);
        // Answered at once, and never held back for the chunk that is still coming in.
        if (whole > answered) {
            if (IoResult sent = connection.SendWhole(BlockOfAnswers().data(),
                                                     AcknowledgementLength * (whole - answered));
                !sent.IsDone()) {
                return OutcomeOf(sent);
            }
        }
        if (!EndsAChunk(filled, length)) {
            if (!continuing || whole > answered) {
                chunkDeadline.Restart(Clock::now() + connection.IdleLimit());
            }
            if (!chunkDeadline.Narrow()) {
                return {ExchangeOutcome::TimedOut, 0};
            }
        }
    } while (!EndsAChunk(filled, length));
    return {};
}

Outcome AwaitAcknowledgement(Connection& connection) {
    int counted = 0;
    return AwaitAcknowledgements(connection, 1, counted);
}

Outcome AwaitAcknowledgements(Connection& connection, int owed, int& counted) {
    counted = 0;
    // Read as a stream, so that an answer split on its way is not taken for two, and answers that
    // arrive together are all counted. No more than the owed answers are read: a byte beyond
    // them stays for AwaitClose to find.
    char answers[AcknowledgementLength * LargestWindow];
    int received = 0;
    if (IoResult result = connection.ReceiveSome(
            answers, AcknowledgementLength * std::clamp(owed, 1, LargestWindow), received);
        !result.IsDone()) {
        return OutcomeOf(result);
    }
    // The rest of an answer that came in part must follow within the idle limit, as any message.
    if (const int part = received % AcknowledgementLength; part != 0) {
        if (IoResult rest =
                connection.ReceiveWhole(answers + received, AcknowledgementLength - part,
                                        Clock::now() + connection.IdleLimit());
            !rest.IsDone()) {
            return OutcomeOf(rest);
        }
        received += AcknowledgementLength - part;
    }
    for (int at = 0; at < received; at += AcknowledgementLength) {
        if (std::string_view(answers + at, AcknowledgementLength) != Acknowledgement) {
            return {ExchangeOutcome::OutOfStep, 0};
        }
    }
    counted = received / AcknowledgementLength;
    return {};
}

Outcome SendInStep(Connection& connection, std::string_view text) {
    // A peek, which costs no round trip.
    if (connection.HasWaitingBytes()) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    return SendText(connection, text);
}

Outcome Exchange(Connection& connection, std::string_view text) {
    if (Outcome sent = SendInStep(connection, text); !sent.IsDone()) {
        return sent;
    }
    return AwaitAcknowledgement(connection);
}

Outcome AwaitTurn(const Connection& connection, std::chrono::milliseconds noticeAfter,
                  const std::function<void()>& notice, Clock::time_point giveUpAt) {
    bool readable = false;
    if (IoResult waited = connection.WaitReadable(noticeAfter, readable); !waited.IsDone()) {
        return OutcomeOf(waited);
    }
    if (!readable) {
        notice();
        const auto left = giveUpAt == Clock::time_point::max()
                              ? std::chrono::milliseconds(-1)
                              : std::max(std::chrono::milliseconds(0),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             giveUpAt - Clock::now()));
        if (IoResult waited = connection.WaitReadable(left, readable); !waited.IsDone()) {
            return OutcomeOf(waited);
        }
        if (!readable) {
            return {ExchangeOutcome::TimedOut, 0};
        }
    }
    // What has arrived, an answer or the connection's end, is read as usual afterwards.
    return {};
}

Outcome AwaitClose(Connection& connection, std::chrono::milliseconds limit) {
    ReceiveDeadline closing(connection, Clock::now() + limit);
    if (!closing.Narrow()) {
        return {ExchangeOutcome::ConnectionFailed, 0};
    }
    char extra = 0;
    int received = 0;
    // A close, a reset or silence all leave the last answer the last word; a byte does not.
    (void)connection.ReceiveSome(&extra, 1, received);
    return received > 0 ? Outcome{ExchangeOutcome::OutOfStep, 0} : Outcome{};
}
