/*
 * Plays either end of a ferry session by script, so that a test can watch how the real program at
 * the other end behaves. Open goes through the handshake and hands over a connected SessionPeer,
 * whose Send and Receive then trade single frames; received and taken carry unread bytes from one
 * Receive to the next. FileFrames builds a file's frames as plain bytes. The last two functions
 * take the server's part for a single accepted connection and return what the client sent.
 */
#include "tests/support/session_peer.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "store/content_hash.h"

namespace harness {

std::optional<SessionPeer> SessionPeer::Open(std::uint32_t features, std::string& problem,
                                             const std::string& source) {
    std::optional<Peer> connection = Peer::ConnectFrom(source);
    if (!connection) {
        problem = "cannot connect";
        return std::nullopt;
    }
    SessionPeer session(std::move(*connection));
    if (!session.peer.Send(HelloText(SessionVersion)) || !session.peer.Expect(ExtendedAnswer)) {
        problem = "the server did not answer the hello \"XS\"";
        return std::nullopt;
    }
    // A Place comes first while the server is busy with another client.
    for (;;) {
        std::optional<Frame> frame = session.Receive();
        if (!frame) {
            problem = "no Welcome came";
            return std::nullopt;
        }
        if (const auto* welcome = std::get_if<Welcome>(&*frame)) {
            session.welcome = *welcome;
            break;
        }
        if (!std::holds_alternative<Place>(*frame)) {
            problem = "a frame other than Welcome or Place came first";
            return std::nullopt;
        }
    }
    // The version is the one Welcome named, while features go out as given, even those that
    // Welcome did not offer.
    if (!session.Send(Hello{session.welcome.version, features})) {
        problem = "cannot send Hello";
        return std::nullopt;
    }
    // Bytes that came in behind Welcome move along in received; taken is an offset, so it still
    // fits after the move.
    return session;
}

bool SessionPeer::Send(const Frame& frame) {
    std::string bytes;
    return AppendFrame(bytes, frame) && peer.Send(bytes);
}

std::optional<Frame> SessionPeer::Receive(Duration patience) {
    for (;;) {
        std::string_view input = std::string_view(received).substr(taken);
        const std::size_t before = input.size();
        FrameDecoder::Result result = decoder.Feed(input);
        // Feed cuts what it took off the front of input: with 30 bytes received, 10 taken and 5
        // left over, before is 20 and taken becomes 25.
        taken += before - input.size();
        if (result.frame) {
            return result.frame;
        }
        if (result.error != FrameError::None) {
            return std::nullopt;
        }
        std::string more = peer.ReceiveSome(patience);
        if (more.empty()) {
            return std::nullopt;
        }
        // Reached only without a frame or an error, which relies on the decoder having taken all
        // of the old bytes by then.
        received = std::move(more);
        taken = 0;
    }
}

std::string FileFrames(std::string_view content) {
    std::string frames;
    ContentHash hash;
    // Empty content makes no Data frame, only FileEnd; one byte more than DataLimit makes two, the
    // second of a single byte.
    for (std::size_t at = 0; at < content.size(); at += DataLimit) {
        const std::string_view piece = content.substr(at, DataLimit);
        hash.Add(piece);
        AppendFrameHeader(frames, FrameType::Data, static_cast<std::uint32_t>(piece.size()));
        frames.append(piece);
    }
    [[maybe_unused]] const bool appended = AppendFrame(frames, FileEnd{hash.Digest(), {}});
    return frames;
}

std::vector<std::string> AnswerEveryMessage(Listener& listener) {
    std::vector<std::string> messages;
    std::optional<Peer> connection = listener.Accept();
    if (!connection) {
        return messages;
    }
    for (std::string message = connection->ReceiveSome(); !message.empty();
         message = connection->ReceiveSome()) {
        messages.push_back(message);
        // The message is already recorded, and "OK" goes out before the comparison, so
        // EndConnection is answered too.
        if (!connection->Send("OK") || message == "EndConnection") {
            break;
        }
    }
    return messages;
}

std::vector<std::string> OfferFeatures(Listener& listener, std::uint32_t features) {
    std::vector<std::string> frames;
    std::optional<Peer> connection = listener.Accept();
    std::string welcome(ExtendedAnswer);
    if (!connection || !connection->Expect(HelloText(1)) ||
        !AppendFrame(welcome, Welcome{1, features}) || !connection->Send(welcome)) {
        return frames;
    }
    // Outlives each read, so that a frame split between two reads is still put together.
    FrameDecoder decoder;
    for (std::string bytes = connection->ReceiveSome(); !bytes.empty();
         bytes = connection->ReceiveSome()) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            FrameDecoder::Result result = decoder.Feed(rest);
            if (result.error != FrameError::None) {
                return frames;
            }
            if (!result.frame) {
                continue;
            }
            std::string encoded;
            (void)AppendFrame(encoded, *result.frame);
            frames.push_back(encoded);
            if (std::holds_alternative<End>(*result.frame)) {
                std::string bye;
                (void)AppendFrame(bye, Bye{});
                (void)connection->Send(bye);
                return frames;
            }
        }
    }
    return frames;
}

}  // namespace harness
