/*
 * Turns what a channel delivers into whole frames within time limits. Each call decodes what is
 * buffered first, and only then works out how long it may wait and receives; ReceiveBy repeats
 * this until a frame is whole, while ReceiveWithin receives at most once. Between calls, pending
 * views bytes kept elsewhere, in the channel's buffer or in header, so they must be decoded before
 * the next receive.
 */
#include "session/frame_stream.h"

#include <algorithm>
#include <utility>

namespace {

// A payload with at least this much still to come is received straight into its place: below it,
// a receive into the channel's own buffer takes the frames behind it too, in one call.
constexpr std::size_t InPlaceLeast = std::size_t{64} * 1024;

}  // namespace

Outcome FrameStream::DecodeBuffered(Frame& frame, bool& ready) {
    ready = false;
    // The clock starts only between frames, so a sender that trickles bytes cannot push its
    // deadline back.
    if (!decoder.MidFrame() && !pending.empty()) {
        frameBegan = Clock::now();
    }
    // Read before Feed, so that lastLarge goes by the size known before the last bytes were taken.
    const std::size_t expected = decoder.ExpectedBytes();
    FrameDecoder::Result result = decoder.Feed(pending);
    if (result.error != FrameError::None) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    if (result.frame) {
        frame = std::move(*result.frame);
        ready = true;
        frameBegan.reset();
        lastLarge = expected >= InPlaceLeast;
    }
    return {};
}

IoResult FrameStream::ReceiveMore(std::chrono::milliseconds limit, bool& came) {
    std::size_t got = 0;
    IoResult result;
    const std::size_t left = channel->ReceivesInPlace() ? decoder.PayloadLeft() : 0;
    const bool headerAlone = channel->ReceivesInPlace() && lastLarge && !decoder.MidFrame();
    // With 100 KiB of payload left the bytes go straight to the decoder, past pending, and the
    // next DecodeBuffered hands out the frame if it is whole. With 10 KiB left they come through
    // the channel's buffer.
    if (left >= InPlaceLeast) {
        result = channel->ReceiveInto(decoder.PayloadRoom(), left, limit, got);
        decoder.PayloadReceived(got);
    } else if (headerAlone) {
        result = channel->ReceiveInto(header.data(), header.size(), limit, got);
        pending = std::string_view(header.data(), got);
    } else {
        result = channel->Receive(pending, limit);
        got = pending.size();
    }
    came = got > 0;
    return result;
}

std::optional<Clock::time_point> FrameStream::FrameDeadline() const {
    // A channel without an idle limit waits without end, a frame as much as a byte.
    if (!frameBegan || channel->IdleLimit().count() <= 0) {
        return std::nullopt;
    }
    // Until the size is known, the frame is allowed only the time for a header; after that the
    // limit is worked out for the full size, still from the same first byte.
    const std::size_t expected = decoder.ExpectedBytes();
    return *frameBegan +
           FrameTimeLimit(channel->IdleLimit(), expected == 0 ? FrameHeaderSize : expected);
}

bool FrameStream::WaitLimit(std::optional<Clock::time_point> wholeBy,
                            std::chrono::milliseconds& limit) const {
    limit = std::chrono::milliseconds(-1);
    if (const std::optional<Clock::time_point> deadline = FrameDeadline()) {
        wholeBy = wholeBy ? std::min(*wholeBy, *deadline) : *deadline;
    }
    if (!wholeBy) {
        return true;
    }
    const auto left = *wholeBy - Clock::now();
    if (left <= Clock::duration::zero()) {
        return false;
    }
    // Beyond the idle limit, the channel's own wait ends first: no limit is needed, nor its cost.
    if (left < channel->IdleLimit() || channel->IdleLimit().count() <= 0) {
        // Rounded up, since 0.4 ms cut to 0 would end the wait before the deadline. With an idle
        // limit of 30 s, a deadline 45 s away leaves the limit at -1, and one 1.2 ms away makes it
        // 2 ms.
        limit = std::chrono::ceil<std::chrono::milliseconds>(left);
    }
    return true;
}

Outcome FrameStream::Receive(Frame& frame) { return ReceiveBy(Clock::time_point::max(), frame); }

Outcome FrameStream::ReceiveBy(Clock::time_point wholeBy, Frame& frame) {
    // The largest time stands for no deadline, so that WaitLimit can leave the wait to the
    // channel.
    const std::optional<Clock::time_point> by =
        wholeBy == Clock::time_point::max() ? std::nullopt : std::optional(wholeBy);
    for (;;) {
        bool ready = false;
        // Comes before the look at the clock, so a frame already buffered is handed out even when
        // wholeBy has passed.
        if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
            return decoded;
        }
        std::chrono::milliseconds limit{};
        if (!WaitLimit(by, limit)) {
            return {ExchangeOutcome::TimedOut, 0};
        }
        bool came = false;
        if (IoResult result = ReceiveMore(limit, came); !result.IsDone()) {
            return OutcomeOf(result);
        }
        if (!came) {
            return {ExchangeOutcome::TimedOut, 0};
        }
    }
}

Outcome FrameStream::ReceiveWithin(std::chrono::milliseconds limit, Frame& frame, bool& ready) {
    if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
        return decoded;
    }
    std::chrono::milliseconds left{};
    if (!WaitLimit(std::nullopt, left)) {
        return {ExchangeOutcome::TimedOut, 0};
    }
    // A negative value on either side sets no bound, so the other one counts: a limit of 200 ms
    // with 50 ms left waits 50 ms.
    const std::chrono::milliseconds wait =
        left.count() < 0 ? limit : (limit.count() < 0 ? left : std::min(limit, left));
    bool came = false;
    if (IoResult result = ReceiveMore(wait, came); !result.IsDone()) {
        return OutcomeOf(result);
    }
    // Nothing having come is no timeout here: the caller gets Done with ready false and may call
    // again, while frameBegan keeps counting.
    return DecodeBuffered(frame, ready);
}

// Leaves pending empty, so these bytes are not decoded here a second time. The view owns nothing
// and is good only as long as the buffer behind it.
std::string_view FrameStream::TakeLeftover() { return std::exchange(pending, {}); }
