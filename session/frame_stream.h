// The frames of ferry's own session on one connection: received through one decoder, from a
// buffer that one receive fills with as much as has arrived, and sent whole.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "rules/outcome.h"
#include "sealed/sealing.h"
#include "session/frames.h"

// Sealed frames received and opened on a thread of their own, a few ahead of the frames taken
// from them, so that the cipher's pass overlaps what is done with the frames (on a server, writing
// and hashing the files). It gives up on its own after the connection's idle limit.
class OpeningReader {
public:
    // Goes on from the decoder and the bytes received and not yet decoded.
    OpeningReader(Connection& connection, Opener opener, FrameDecoder decoder,
                  std::string_view leftover);
    ~OpeningReader();
    OpeningReader(const OpeningReader&) = delete;
    OpeningReader& operator=(const OpeningReader&) = delete;

    // Done with got true and the next opened stretch in stretch (whose bytes before are given
    // back); Done with got false when none has been opened yet; or, once every stretch opened
    // before it is taken, what ended the stream.
    Outcome Next(std::vector<std::uint8_t>& stretch, bool& got);
    // Waits up to limit (for ever when negative) until Next has something to give.
    void Await(std::chrono::milliseconds limit);
    bool HasOpened() const;

private:
    void Run();
    // Hands an opened stretch on, or the end; false when the stream is to stop.
    bool Deliver(std::vector<std::uint8_t> stretch);
    void End(Outcome outcome);

    Connection& connection;
    Opener opener;
    FrameDecoder decoder;
    std::string leftover;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> opened;
    std::vector<std::vector<std::uint8_t>> spare;
    bool ended = false;
    Outcome ending;
    bool stopping = false;
    std::thread thread;
};

class FrameStream {
public:
    explicit FrameStream(Connection& connection);
    // The connection that the frames travel on.
    Connection& Link() const { return connection; }

    // The next frame, each receive waiting up to the connection's idle limit: Done with the frame,
    // or what ended the stream. A frame the decoder refuses is OutOfStep, and Refused() says why.
    // A Data frame's bytes stay valid until the next call.
    Outcome Receive(Frame& frame);
    // The same without waiting beyond limit: at most one receive, once something has arrived
    // within it. Done with ready false when no whole frame came.
    Outcome ReceiveWithin(std::chrono::milliseconds limit, Frame& frame, bool& ready);
    FrameError Refused() const { return refused; }
    // Whether received bytes wait to be decoded, so that the next frame may need no receive.
    bool HasBufferedBytes() const {
        return !pending.empty() || !opened.empty() || (reader && reader->HasOpened());
    }
    // From now on every frame must come within Sealed frames that the opener opens; any other
    // frame, or one that does not open, is Forged. With ahead, they are received and opened on a
    // thread of their own, and nothing else may receive on the connection.
    void OpenWith(Opener opener, bool ahead = false);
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
    std::unique_ptr<OpeningReader> reader;
    std::vector<std::uint8_t> stretch;
};
