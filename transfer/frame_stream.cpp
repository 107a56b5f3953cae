#include "transfer/frame_stream.h"

#include "transfer/messages.h"

namespace {

// One receive takes up to this much: a Data frame of 1 MiB costs a few receives.
constexpr int ReceiveBufferSize = 256 * 1024;

}  // namespace

FrameStream::FrameStream(Connection& connection)
    : connection(connection), buffer(std::make_unique<char[]>(ReceiveBufferSize)) {}

void FrameStream::OpenWith(Opener sealedOpener) {
    opener = std::make_unique<Opener>(std::move(sealedOpener));
}

Outcome FrameStream::DecodeBuffered(Frame& frame, bool& ready) {
    ready = false;
    for (;;) {
        if (opener && !opened.empty()) {
            FrameDecoder::Result inner = within.Feed(opened);
            if (inner.error != FrameError::None) {
                refused = inner.error;
                return {ExchangeOutcome::OutOfStep, 0};
            }
            if (inner.frame) {
                // A frame that only the outer stream may carry is out of place within.
                const FrameType type = TypeOf(*inner.frame);
                if (type == FrameType::Sealed || type == FrameType::Handshake) {
                    return {ExchangeOutcome::OutOfStep, 0};
                }
                frame = std::move(*inner.frame);
                ready = true;
                return {};
            }
        }
        FrameDecoder::Result result = decoder.Feed(pending);
        if (result.error != FrameError::None) {
            refused = result.error;
            return {ExchangeOutcome::OutOfStep, 0};
        }
        if (!result.frame) {
            return {};
        }
        if (!opener) {
            frame = std::move(*result.frame);
            ready = true;
            return {};
        }
        // Anything but a Sealed frame that opens was not sealed by the peer.
        const Sealed* sealed = std::get_if<Sealed>(&*result.frame);
        if (sealed == nullptr || !opener->Open(sealed->bytes, opened)) {
            return {ExchangeOutcome::Forged, 0};
        }
        anyOpened = true;
    }
}

Outcome FrameStream::Receive(Frame& frame) {
    for (;;) {
        bool ready = false;
        if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
            return decoded;
        }
        int received = 0;
        if (IoResult result = connection.ReceiveSome(buffer.get(), ReceiveBufferSize, received);
            !result.IsDone()) {
            return OutcomeOf(result);
        }
        pending = std::string_view(buffer.get(), static_cast<std::size_t>(received));
    }
}

Outcome FrameStream::ReceiveWithin(std::chrono::milliseconds limit, Frame& frame, bool& ready) {
    if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
        return decoded;
    }
    bool readable = false;
    if (IoResult waited = connection.WaitReadable(limit, readable); !waited.IsDone()) {
        return OutcomeOf(waited);
    }
    if (!readable) {
        return {};
    }
    int received = 0;
    if (IoResult result = connection.ReceiveSome(buffer.get(), ReceiveBufferSize, received);
        !result.IsDone()) {
        return OutcomeOf(result);
    }
    pending = std::string_view(buffer.get(), static_cast<std::size_t>(received));
    return DecodeBuffered(frame, ready);
}
