/*
 * Turns the result of a send or receive into an outcome for the exchange, and supplies the
 * defaults for channels that neither keep a batch on its way nor receive in place.
 */
#include "net/channel.h"

Outcome OutcomeOf(const IoResult& result) {
    switch (result.status) {
    case IoStatus::Done:
        return {};
    case IoStatus::PeerClosed:
        return {ExchangeOutcome::PeerClosed, 0};
    case IoStatus::TimedOut:
        return {ExchangeOutcome::TimedOut, result.systemError};
    case IoStatus::Forged:
        return {ExchangeOutcome::Forged, 0};
    case IoStatus::Malformed:
        return {ExchangeOutcome::OutOfStep, 0};
    // Shares the return after the switch with any value outside the enum.
    case IoStatus::Failed:
        break;
    }
    return {ExchangeOutcome::ConnectionFailed, result.systemError};
}

IoResult Channel::SendBatch(std::unique_ptr<char[]>& batch, std::size_t offset, std::size_t length,
                            std::size_t /*capacity*/) {
    // The batch stays with the caller, who may refill it once Send returns.
    return Send(std::string_view(batch.get() + offset, length));
}

IoResult Channel::ReceiveInto(char* /*room*/, std::size_t /*length*/,
                              std::chrono::milliseconds /*limit*/, std::size_t& received) {
    received = 0;
    return {IoStatus::Failed, 0};
}
