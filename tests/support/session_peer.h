// A scripted client of ferry's own session, for what the real client never sends: its frames are
// built and read with the session's own encoder and decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/frames.h"
#include "tests/support/harness.h"

namespace harness {

class SessionPeer {
public:
    // Connects to the ferry port on loopback, sends the hello, takes "XS" and Welcome, and answers
    // with Hello taking these features; none when a step fails, with why in problem. From another
    // loopback address (such as "127.0.0.2") when given, so that the server sees another host.
    static std::optional<SessionPeer> Open(std::uint32_t features, std::string& problem,
                                           const std::string& source = "");

    const Welcome& Welcomed() const { return welcome; }

    bool Send(const Frame& frame);
    // Bytes as they are, such as a frame that AppendFrame would not build.
    bool SendRaw(std::string_view bytes) { return peer.Send(bytes); }
    // The next frame from the server; none when the connection ended, the frame was refused or
    // patience ran out. A Data frame's bytes last until the next call.
    std::optional<Frame> Receive(Duration patience = Patience);
    // True when the server ends the connection within patience; what comes before is dropped.
    bool ExpectClosed(Duration patience = Patience) { return peer.ExpectClosed(patience); }

private:
    explicit SessionPeer(Peer peer) : peer(std::move(peer)) {}

    Peer peer;
    Welcome welcome;
    FrameDecoder decoder;
    // Received and not yet taken by the decoder.
    std::string received;
    std::size_t taken = 0;
};

// The frames of one file that a server offered to take from byte 0: its bytes in Data frames of
// at most 1 MiB, then FileEnd with their hash.
std::string FileFrames(std::string_view content);

// Plays a lockstep server for one connection: answers each message "OK" until "EndConnection" or
// the end of the connection, and returns the messages.
std::vector<std::string> AnswerEveryMessage(Listener& listener);

// Plays a ferry server of an earlier version for one connection, whose Welcome offers only the
// features given: the frames that came after the hello, each encoded again, up to End, which it
// answers Bye.
std::vector<std::string> OfferFeatures(Listener& listener, std::uint32_t features);

}  // namespace harness
