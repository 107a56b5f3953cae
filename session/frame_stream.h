// The frames of ferry's own session over one channel: received through one decoder, from what
// each receive of the channel gives, and sent whole. Whether the channel seals them is none of
// its business.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "net/channel.h"
#include "rules/outcome.h"
#include "session/frames.h"

class FrameStream {
public:
    // Over channel, with leftover bytes received on it already coming first.
    explicit FrameStream(Channel& channel, std::string_view leftover = {})
        : channel(&channel), pending(leftover) {}

    // The next frame, each receive waiting up to the channel's idle limit, and the frame whole
    // within its FrameTimeLimit from its first byte: Done with the frame, or what ended the
    // stream (OutOfStep for a frame the decoder refuses). A Data frame's bytes stay valid until
    // the next call.
    Outcome Receive(Frame& frame);
    // The same, with the frame whole by wholeBy too.
    Outcome ReceiveBy(Clock::time_point wholeBy, Frame& frame);
    // The same without waiting beyond limit: at most one receive, once something has arrived
    // within it. Done with ready false when no whole frame came.
    Outcome ReceiveWithin(std::chrono::milliseconds limit, Frame& frame, bool& ready);
    // Whether received bytes wait to be decoded, so that the next frame may need no wait.
    bool HasBufferedBytes() const { return !pending.empty() || channel->HasArrived(); }
    // The bytes received past the last whole frame, which are taken from this stream: what comes
    // after the handshake belongs to the channel that the stream then goes on over.
    std::string_view TakeLeftover();
    // From now on frames come from, and go to, this channel.
    void GoOnOver(Channel& next) { channel = &next; }
    Channel& Over() const { return *channel; }

private:
    Outcome DecodeBuffered(Frame& frame, bool& ready);
    // One receive of the channel, waiting up to limit (negative: the idle limit); came is whether
    // anything did.
    IoResult ReceiveMore(std::chrono::milliseconds limit, bool& came);
    // When the frame begun must be whole; none while no frame is begun.
    std::optional<Clock::time_point> FrameDeadline() const;
    // What a receive may wait now, by wholeBy at the latest: negative for the idle limit, and
    // false when that time has passed.
    bool WaitLimit(std::optional<Clock::time_point> wholeBy,
                   std::chrono::milliseconds& limit) const;

    Channel* channel;
    std::string_view pending;
    FrameDecoder decoder;
    // When the first byte of the frame begun was decoded.
    std::optional<Clock::time_point> frameBegan;
    // Whether the last frame was a large one, whose payload came in pieces: the next header is
    // then received alone, so that the payload behind it lands in the decoder's aligned room.
    bool lastLarge = false;
    std::array<char, FrameHeaderSize> header{};
};
