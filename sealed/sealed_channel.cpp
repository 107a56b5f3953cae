#include "sealed/sealed_channel.h"

#include <variant>

#include "session/frame_stream.h"

namespace {

// Sealed frames opened and not yet taken, at most; beyond them the opening worker waits, and what
// it waits for is none of the peer's idleness.
constexpr std::size_t OpenedAhead = 2;

// How the stream of Sealed frames ended, as the channel's receive tells it.
IoResult IoResultOf(const Outcome& outcome) {
    switch (outcome.kind) {
    case ExchangeOutcome::PeerClosed:
        return {IoStatus::PeerClosed, 0};
    case ExchangeOutcome::TimedOut:
        return {IoStatus::TimedOut, outcome.systemError};
    case ExchangeOutcome::OutOfStep:
        return {IoStatus::Malformed, 0};
    case ExchangeOutcome::Forged:
        return {IoStatus::Forged, 0};
    default:
        return {IoStatus::Failed, outcome.systemError};
    }
}

}  // namespace

SealedChannel::SealedChannel(Channel& inner, NoiseCipher sending, NoiseCipher receiving,
                             std::string_view leftover, std::function<void(bool)> verdict)
    : inner(inner),
      verdict(std::move(verdict)),
      opener(std::move(receiving)),
      leftover(leftover),
      sealer(std::move(sending)) {
    // Either may be blocked on inner when it is to stop: a receive that waits for the peer, a
    // send that waits for the peer to read.
    opening.Start([this] { Open(); }, [this] { this->inner.Shutdown(); });
}

SealedChannel::~SealedChannel() {
    opening.Stop();
    courier.Stop();
}

void SealedChannel::Open() {
    // Each Sealed frame whole within its time from its first byte, as any frame: a trickle of
    // them holds the receiver no longer than the frames within would.
    FrameStream frames(inner, leftover);
    bool first = true;
    const auto end = [this](IoResult why) {
        const std::unique_lock<std::mutex> held = opening.Hold();
        ended = true;
        ending = why;
        opening.Wake();
    };
    for (;;) {
        Frame frame;
        // A stop shuts inner down to end the wait.
        if (Outcome received = frames.Receive(frame); !received.IsDone()) {
            end(IoResultOf(received));
            return;
        }
        std::vector<std::uint8_t> stretch;
        {
            std::unique_lock<std::mutex> held = opening.Hold();
            opening.Await(held, [this] { return opened.size() < OpenedAhead; });
            if (opening.Stopping()) {
                return;
            }
            if (!spare.empty()) {
                stretch = std::move(spare.back());
                spare.pop_back();
            }
        }
        // Anything but a Sealed frame that opens was not sealed by the peer.
        const auto* sealed = std::get_if<Sealed>(&frame);
        const bool opens = sealed != nullptr && opener.Open(sealed->bytes, stretch);
        if (first && verdict) {
            verdict(opens);
        }
        first = false;
        if (!opens) {
            end({IoStatus::Forged, 0});
            return;
        }
        const std::unique_lock<std::mutex> held = opening.Hold();
        opened.push_back(std::move(stretch));
        opening.Wake();
    }
}

IoResult SealedChannel::Receive(std::string_view& bytes, std::chrono::milliseconds limit) {
    bytes = {};
    std::unique_lock<std::mutex> held = opening.Hold();
    const auto ready = [this] { return !opened.empty() || ended; };
    if (limit.count() < 0) {
        opening.Await(held, ready);
    } else if (!ready()) {
        opening.AwaitFor(held, limit, ready);
    }
    if (opened.empty()) {
        return ended ? ending : IoResult{};
    }
    spare.push_back(std::move(current));
    current = std::move(opened.front());
    opened.pop_front();
    opening.Wake();
    bytes = std::string_view(reinterpret_cast<const char*>(current.data()), current.size());
    return {};
}

bool SealedChannel::HasArrived() const {
    // cppcheck-suppress unreadVariable
    const std::unique_lock<std::mutex> held = opening.Hold();
    return !opened.empty();
}

IoResult SealedChannel::SealAndSend(std::string_view plain) {
    std::string_view sealed;
    if (!sealer.Seal(plain, sealed)) {
        return {IoStatus::Failed, 0};
    }
    return inner.Send(sealed);
}

IoResult SealedChannel::Send(std::string_view bytes) {
    if (IoResult before = Drain(); !before.IsDone()) {
        return before;
    }
    return SealAndSend(bytes);
}

IoResult SealedChannel::SendBatch(std::unique_ptr<char[]>& batch, std::size_t offset,
                                  std::size_t length, std::size_t capacity) {
    std::unique_lock<std::mutex> held = courier.Hold();
    courier.Await(held, [this] { return !busy; });
    if (!lastSent.IsDone()) {
        return lastSent;
    }
    if (!onItsWay) {
        // Started by the first batch: an end that sends its frames one by one needs none.
        onItsWay = std::make_unique_for_overwrite<char[]>(capacity);
        courier.Start([this] { Courier(); }, [this] { this->inner.Shutdown(); });
    }
    std::swap(batch, onItsWay);
    onItsWayOffset = offset;
    onItsWayLength = length;
    busy = true;
    courier.Wake();
    return {};
}

IoResult SealedChannel::Drain() {
    std::unique_lock<std::mutex> held = courier.Hold();
    courier.Await(held, [this] { return !busy; });
    return lastSent;
}

void SealedChannel::Courier() {
    std::unique_lock<std::mutex> held = courier.Hold();
    for (;;) {
        courier.Await(held, [this] { return busy; });
        if (!busy) {
            return;
        }
        held.unlock();
        const IoResult sent =
            SealAndSend(std::string_view(onItsWay.get() + onItsWayOffset, onItsWayLength));
        held.lock();
        lastSent = sent;
        busy = false;
        courier.Wake();
    }
}
