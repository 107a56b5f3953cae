#include "session/frame_stream.h"

#include <utility>

Outcome FrameStream::DecodeBuffered(Frame& frame, bool& ready) {
    ready = false;
    FrameDecoder::Result result = decoder.Feed(pending);
    if (result.error != FrameError::None) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    if (result.frame) {
        frame = std::move(*result.frame);
        ready = true;
    }
    return {};
}

Outcome FrameStream::Receive(Frame& frame) {
    for (;;) {
        bool ready = false;
        if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
            return decoded;
        }
        if (IoResult result = channel->Receive(pending, std::chrono::milliseconds(-1));
            !result.IsDone()) {
            return OutcomeOf(result);
        }
    }
}

Outcome FrameStream::ReceiveWithin(std::chrono::milliseconds limit, Frame& frame, bool& ready) {
    if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
        return decoded;
    }
    if (IoResult result = channel->Receive(pending, limit); !result.IsDone()) {
        return OutcomeOf(result);
    }
    return DecodeBuffered(frame, ready);
}

std::string_view FrameStream::TakeLeftover() { return std::exchange(pending, {}); }
