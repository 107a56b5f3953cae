// The frames of ferry's own session on one connection: received through one decoder, from a
// buffer that one receive fills with as much as has arrived, and sent whole.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "endpoint/connection.h"
#include "transfer/outcome.h"
#include "transfer/sealing.h"
#include "transfer/session.h"

class FrameStream {
public:
    explicit FrameStream(Connection& connection);

    // The next frame, each receive waiting up to the connection's idle limit: Done with the frame,
    // or what ended the stream. A frame the decoder refuses is OutOfStep, and Refused() says why.
    // A Data frame's bytes stay valid until the next call.
    Outcome Receive(Frame& frame);
    // The same without waiting beyond limit: at most one receive, once something has arrived
    // within it. Done with ready false when no whole frame came.
    Outcome ReceiveWithin(std::chrono::milliseconds limit, Frame& frame, bool& ready);
    FrameError Refused() const { return refused; }
    // Whether received bytes wait to be decoded, so that the next frame may need no receive.
    bool HasBufferedBytes() const { return !pending.empty() || !opened.empty(); }
    // From now on every frame must come within Sealed frames that the opener opens; any other
    // frame, or one that does not open, is Forged.
    void OpenWith(Opener opener);
    // Whether a Sealed frame has opened, which only the peer that did the handshake can send.
    bool AnyOpened() const { return anyOpened; }

private:
    Outcome DecodeBuffered(Frame& frame, bool& ready);

    Connection& connection;
    std::unique_ptr<char[]> buffer;
    std::string_view pending;
    FrameDecoder decoder;
    FrameError refused = FrameError::None;
    // Once sealed: the frames within, decoded from what each Sealed frame opened to.
    std::unique_ptr<Opener> opener;
    FrameDecoder within;
    std::string_view opened;
    bool anyOpened = false;
};
