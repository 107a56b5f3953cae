// Feeds the server's half of ferry's sealed session, served with a fixed secret code, either a
// hostile handshake or a real client that proves the code and then seals the input's frames, and
// checks what the session answers and leaves.
//
// The input's first byte: its top bit is --keep, the next bit says which client plays, and its
// lowest six bits say how the stream is cut. The rest holds sessions as extended_session_fuzzer.cpp
// describes them (its harness frames that break one session from the next and repeat the frame
// before are taken here too), each served in the same scene.
//
// Hostile (second bit 0): each session's stream is what the client sends after the server's
// Welcome, raw, cut as the extended fuzzer cuts it: Hello with or without SharedSecret, any
// Handshake, anything. No such client holds the code's key, so nothing may be stored, and the
// server must send its Welcome with SharedSecret, and then a Refusal and no more, or (to a
// handshake message replayed from a client that held the code) its Handshake and Sealed frames
// alone.
//
// Real client (second bit 1): five more bytes choose what befalls the Sealed frames: the first
// the change in its lowest three bits (1 flip a bit, 2 drop, 3 send twice, 4 swap with the next,
// 5 send a frame in the clear before it; any other value none), the flipped bit in its next three
// and what is sent in the clear in the next (0 an End frame, 1 the stretch of the stream that the
// Sealed frame holds), then a u16 that picks the Sealed frame, counted across the sessions and
// modulo their number, and a u16 that picks the flipped byte (modulo its frame's size). Each
// session's stream starts with its Hello (without one the client says Hello with no features),
// which the client sends with SharedSecret and, at once, its first NNpsk0 message, made from the
// code's key and the prologue of the Welcome the server sent and that Hello. It reads the server's
// Handshake and then sends the rest of the stream cut into stretches (lowest six bits 0: of
// SealedStretchLimit; 1 to 47: of 1 to twice that; 48 to 63: of 1 to 8 KiB times that less 47),
// each sealed with its cipher into a Sealed frame, sent as one message (as several of LargestPiece
// when it is longer). A real client's session is played through the extended fuzzer's model, whose
// pieces are the stretches of the Sealed frames up to the first that was changed, with an empty
// piece for each message that ends no Sealed frame: nothing after it opens, so the server must send
// the answers and leave the entries of the stream that came before, exactly, and so store no file
// whose bytes were not all sealed by the client; what it sends after its Handshake must be Sealed
// frames that open in order with the client's receiving cipher, and hold the model's answers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/command_line.h"
#include "fuzz/session_harness.h"
#include "fuzz/session_model.h"
#include "net/connection.h"
#include "sealed/noise.h"
#include "sealed/sealing.h"
#include "sealed/secret_code.h"
#include "server/session_service.h"
#include "session/frames.h"

namespace {

constexpr std::string_view Code = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV";
constexpr std::uint32_t SealedFeatures = OfferedFeatures | Feature::SharedSecret;
constexpr std::size_t ChangeBytes = 5;
// Sealed frames of one session at most: beyond them the stream goes in the longest stretches, so
// that a stream cut fine costs no more than the extended fuzzer's.
constexpr std::size_t MostSealedFrames = 16384;
// A session whose Hello the server takes, which it must answer with its Handshake.
bool Welcomed(const Hello& hello) {
    return hello.version == SessionVersion && TakesOffered(SealedFeatures, hello.features);
}

const crypto::Key& CodeKey() {
    static const crypto::Key key = [] {
        const std::optional<std::string> canonical = CanonicalCode(Code);
        if (!canonical) {
            Fail("the fuzzer's code is no code");
        }
        return KeyOfCode(*canonical);
    }();
    return key;
}

Settings SealedSettings(bool keep) {
    Settings settings;
    settings.keep = keep;
    settings.sharedKey = CodeKey();
    return settings;
}

void Serve(Connection& connection, const Settings& settings) {
    (void)ServeSession(connection, settings, SessionVersion);
}

std::string FrameBytes(const Frame& frame) {
    std::string bytes;
    if (!AppendFrame(bytes, frame)) {
        Fail("the harness cannot encode its own frame");
    }
    return bytes;
}

// What the server sent in the clear, frame by frame, with where each ends; anything after the
// last whole frame is left over.
struct ClearFrames {
    std::vector<std::pair<Frame, std::size_t>> frames;
    bool leftOver = false;
};

// The frames of stream as long as they decode; the frames stay valid while stream does.
ClearFrames Decode(std::string_view stream) {
    ClearFrames clear;
    FrameDecoder decoder;
    const std::size_t whole = stream.size();
    while (!stream.empty()) {
        FrameDecoder::Result result = decoder.Feed(stream);
        if (result.error != FrameError::None) {
            Fail("the server sent a frame its own decoder refuses: %s", Describe(result.error));
        }
        if (!result.frame) {
            clear.leftOver = true;
            break;
        }
        clear.frames.emplace_back(std::move(*result.frame), whole - stream.size());
    }
    return clear;
}

// The frames a session sends after its Handshake, opened in order: the stream within.
std::string OpenAll(std::string_view stream, Opener& opener) {
    std::string within;
    FrameDecoder decoder;
    while (!stream.empty()) {
        FrameDecoder::Result result = decoder.Feed(stream);
        if (result.error != FrameError::None) {
            Fail("after its Handshake the server sent a frame its decoder refuses: %s",
                 Describe(result.error));
        }
        if (!result.frame) {
            Fail("after its Handshake the server's frames end in the middle of one");
        }
        const auto* sealed = std::get_if<Sealed>(&*result.frame);
        if (sealed == nullptr) {
            Fail("after its Handshake the server sent a frame of type %d in the clear",
                 static_cast<int>(TypeOf(*result.frame)));
        }
        std::string_view plain;
        if (!opener.Open(sealed->bytes, plain)) {
            Fail("a Sealed frame of the server's does not open in its place");
        }
        within += plain;
    }
    return within;
}

// A hostile client's session: it holds no key, so the server stores nothing and, after its
// Welcome, refuses it or sends sealed frames alone.
void PlayHostile(Scene& scene, const SessionInput& session, std::uint8_t cut) {
    const std::vector<std::string_view> pieces = Pieces(session.stream, cut);
    const std::string answers =
        scene.Serve(pieces, SealedSettings(session.keep), ClientKeeps::Answers, Serve);
    const ClearFrames clear = Decode(answers);
    const auto& frames = clear.frames;
    if (frames.empty() || !(frames[0].first == Frame{Welcome{SessionVersion, SealedFeatures}})) {
        Fail("the server's first frame is no Welcome that offers its features and SharedSecret");
    }
    if (frames.size() > 1) {
        const FrameType type = TypeOf(frames[1].first);
        if (type == FrameType::Refusal && (frames.size() > 2 || clear.leftOver)) {
            Fail("the server sent more after its Refusal");
        }
        if (type == FrameType::Handshake) {
            for (std::size_t at = 2; at < frames.size(); ++at) {
                if (TypeOf(frames[at].first) != FrameType::Sealed) {
                    Fail("after its Handshake the server sent a frame of type %d in the clear",
                         static_cast<int>(TypeOf(frames[at].first)));
                }
            }
        } else if (type != FrameType::Refusal) {
            Fail("the server answered a client without its code with a frame of type %d",
                 static_cast<int>(type));
        }
    }
    CheckTree(scene.Entries(), PlantedTree());
}

// What befalls the real client's Sealed frames.
enum class Change : std::uint8_t { None, Flip, Drop, Twice, Swap, Clear };

struct Changes {
    Change change = Change::None;
    unsigned bit = 0;
    bool clearStretch = false;
    std::size_t frame = 0;
    std::size_t byte = 0;
};

Changes ChangesOf(std::string_view bytes) {
    Changes changes;
    const auto first = static_cast<std::uint8_t>(bytes[0]);
    changes.change = (first & 7U) <= 5 ? static_cast<Change>(first & 7U) : Change::None;
    changes.bit = (first >> 3U) & 7U;
    changes.clearStretch = (first & 0x40U) != 0;
    changes.frame =
        static_cast<std::uint8_t>(bytes[1]) * 256U + static_cast<std::uint8_t>(bytes[2]);
    changes.byte = static_cast<std::uint8_t>(bytes[3]) * 256U + static_cast<std::uint8_t>(bytes[4]);
    return changes;
}

// The lengths of the stretches that the stream is sealed in.
std::vector<std::size_t> Stretches(std::size_t length, std::uint8_t cut) {
    std::uint32_t state = cut;
    std::vector<std::size_t> stretches;
    while (length > 0) {
        std::size_t stretch = SealedStretchLimit;
        if (cut != 0 && stretches.size() < MostSealedFrames) {
            state = state * 1103515245U + 12345U;
            const std::size_t most = cut < 48 ? 2U * cut : std::size_t{8192} * (cut - 47U);
            stretch = 1 + (state >> 16U) % most;
        }
        stretches.push_back(std::min(stretch, length));
        length -= stretches.back();
    }
    return stretches;
}

// The messages that a Sealed frame of this many bytes of the stream goes in.
std::size_t MessagesOf(std::size_t stretch) {
    const std::size_t frame = FrameHeaderSize + stretch + SealTagSize;
    return (frame + LargestPiece - 1) / LargestPiece;
}

// A real client's session, as the model and the server see it.
struct RealSession {
    Hello hello;
    // The Hello as the model takes it, and then the stream within the Sealed frames.
    std::string stream;
    std::size_t helloSize = 0;
    std::vector<std::size_t> stretches;
    // The Sealed frames that open, and the number of the one changed (as many as there are, for
    // none).
    std::size_t opening = 0;
    std::size_t changed = 0;
    Changes changes;
};

RealSession RealSessionOf(const SessionInput& input, std::uint8_t cut) {
    RealSession session;
    std::string_view stream = input.stream;
    FrameDecoder decoder;
    std::string_view rest = stream;
    const FrameDecoder::Result first = decoder.Feed(rest);
    if (first.frame && std::holds_alternative<Hello>(*first.frame)) {
        session.hello = std::get<Hello>(*first.frame);
        stream = rest;
    }
    Hello modelled = session.hello;
    modelled.features &= ~Feature::SharedSecret;
    session.hello.features |= Feature::SharedSecret;
    session.stream = FrameBytes(modelled);
    session.helloSize = session.stream.size();
    session.stream += stream;
    session.stretches = Stretches(stream.size(), cut);
    session.changed = session.stretches.size();
    session.opening = session.changed;
    return session;
}

// Aims the change at one Sealed frame of all the sessions', counted across them (the frame sent
// in the clear may also come after the last of a session).
void Aim(std::vector<RealSession>& sessions, const Changes& changes) {
    if (changes.change == Change::None) {
        return;
    }
    const bool after = changes.change == Change::Clear;
    std::size_t total = 0;
    for (const RealSession& session : sessions) {
        total += session.stretches.size() + (after ? 1 : 0);
    }
    if (total == 0) {
        return;
    }
    std::size_t aimed = changes.frame % total;
    for (RealSession& session : sessions) {
        const std::size_t count = session.stretches.size();
        if (aimed >= count + (after ? 1 : 0)) {
            aimed -= count + (after ? 1 : 0);
            continue;
        }
        // A frame swapped with none after it is sent as it is.
        if (changes.change == Change::Swap && aimed + 1 == count) {
            return;
        }
        session.changes = changes;
        session.changed = aimed;
        // A frame sent twice opens the first time.
        session.opening = aimed + (changes.change == Change::Twice ? 1 : 0);
        return;
    }
}

// The pieces the model takes: the Hello, then what each message that the server receives brings
// of the stream, up to the first Sealed frame that does not open.
std::vector<std::string_view> ModelPieces(const RealSession& session) {
    const std::string_view stream = session.stream;
    std::vector<std::string_view> pieces{stream.substr(0, session.helloSize)};
    std::size_t at = session.helloSize;
    for (std::size_t frame = 0; frame < session.opening; ++frame) {
        const std::size_t stretch = session.stretches[frame];
        pieces.insert(pieces.end(), MessagesOf(stretch) - 1, std::string_view());
        pieces.push_back(stream.substr(at, stretch));
        at += stretch;
    }
    return pieces;
}

// The messages the client sends after the handshake: its Sealed frames, as changed.
std::vector<std::string> SealedMessages(const RealSession& session, Sealer& sealer) {
    std::vector<std::string> frames;
    std::vector<std::string_view> stretches;
    std::size_t at = session.helloSize;
    for (const std::size_t stretch : session.stretches) {
        const std::string_view plain = std::string_view(session.stream).substr(at, stretch);
        at += stretch;
        std::string_view frame;
        if (!sealer.Seal(plain, frame)) {
            Fail("the client's nonces are used up");
        }
        frames.emplace_back(frame);
        stretches.push_back(plain);
    }
    const Changes& changes = session.changes;
    const std::size_t changed = session.changed;
    if (changed < frames.size()) {
        std::string& frame = frames[changed];
        switch (changes.change) {
        case Change::Flip:
            frame[changes.byte % frame.size()] ^= static_cast<char>(1U << changes.bit);
            break;
        case Change::Drop:
            frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(changed));
            break;
        case Change::Twice:
            frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(changed), frame);
            break;
        case Change::Swap:
            std::swap(frame, frames[changed + 1]);
            break;
        case Change::None:
        case Change::Clear:
            break;
        }
    }
    if (changes.change == Change::Clear && changed <= frames.size()) {
        const std::string clear = changes.clearStretch && changed < stretches.size()
                                      ? std::string(stretches[changed])
                                      : FrameBytes(End{});
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(changed), clear);
    }
    std::vector<std::string> messages;
    for (const std::string& frame : frames) {
        for (std::size_t from = 0; from < frame.size(); from += LargestPiece) {
            messages.push_back(frame.substr(from, LargestPiece));
        }
    }
    return messages;
}

// A real client's session: the server must answer its handshake, open what it seals up to the
// first change, and answer and store what the model does with that.
// False when the session is not played, as the server could not hold the descriptors it needs.
bool PlayReal(Scene& scene, Tree& tree, const SessionInput& input, RealSession& session,
              std::size_t inputSize) {
    const std::vector<std::string_view> pieces = ModelPieces(session);
    {
        Tree before = tree;
        const Played client =
            PlaySession(before, input.keep, inputSize, nullptr, session.stream, pieces);
        if (2 * client.mostHeld + 64 > OpenFileLimit()) {
            return false;
        }
    }
    const bool welcomed = Welcomed(session.hello);
    std::unique_ptr<Opener> opener;
    std::size_t opened = 0;
    const std::string answers = scene.Serve(
        [&](int end, std::string& received) {
            ClearFrames clear;
            const auto& frames = clear.frames;
            // Frames in the clear until so many have come whole, or the server has gone.
            const auto until = [&](std::size_t count) {
                for (;;) {
                    clear = Decode(received);
                    if (frames.size() >= count || !ReceiveMessage(end, received)) {
                        return frames.size() >= count;
                    }
                }
            };
            if (!until(1)) {
                Fail("the server sent no Welcome");
            }
            const auto* welcome = std::get_if<Welcome>(&frames[0].first);
            if (welcome == nullptr || !(*welcome == Welcome{SessionVersion, SealedFeatures})) {
                Fail(
                    "the server's first frame is no Welcome that offers its features and "
                    "SharedSecret");
            }
            NnPsk0Handshake handshake(
                NnPsk0Handshake::Role::Initiator, CodeKey(),
                SealedSessionPrologue(SessionVersion, *welcome, session.hello));
            std::string first = FrameBytes(session.hello);
            first += FrameBytes(Handshake{handshake.WriteMessage({})});
            if (!SendMessage(end, first) || !until(2)) {
                if (welcomed) {
                    Fail("the server did not answer the handshake of a client with its code");
                }
                return std::vector<std::string>{};
            }
            const auto* answer = std::get_if<Handshake>(&frames[1].first);
            if (!welcomed) {
                Fail("the server answered a Hello it does not take with a frame of type %d",
                     static_cast<int>(TypeOf(frames[1].first)));
            }
            std::string payload;
            if (answer == nullptr || !handshake.ReadMessage(answer->message, payload) ||
                !handshake.Finished() || !payload.empty()) {
                Fail("the server's answer to the handshake is no Handshake that finishes it");
            }
            opened = frames[1].second;
            NnPsk0Handshake::Ciphers ciphers = handshake.Split();
            opener = std::make_unique<Opener>(std::move(ciphers.receive));
            Sealer sealer(std::move(ciphers.send));
            return SealedMessages(session, sealer);
        },
        SealedSettings(input.keep), Serve);
    // The Welcome, and then what the Sealed frames after the Handshake hold.
    std::string within = answers;
    if (opener) {
        within = FrameBytes(Decode(std::string_view(answers).substr(0, opened)).frames[0].first);
        within += OpenAll(std::string_view(answers).substr(opened), *opener);
    }
    const Answers answered = ReadAnswers(within, SealedFeatures);
    const Answers expected =
        PlaySession(tree, input.keep, inputSize, &answered, session.stream, pieces).answers;
    CheckAnswers(answered, expected);
    CheckTree(scene.Entries(), tree);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool keep = (data[0] & 0x80U) != 0;
    const bool real = (data[0] & 0x40U) != 0;
    const auto cut = static_cast<std::uint8_t>(data[0] & 0x3FU);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Changes changes;
    if (real) {
        if (rest.size() < ChangeBytes) {
            return 0;
        }
        changes = ChangesOf(rest);
        rest.remove_prefix(ChangeBytes);
    }
    const std::vector<SessionInput> sessions = Sessions(rest, keep);
    std::size_t inputSize = 0;
    for (const SessionInput& session : sessions) {
        inputSize += session.stream.size();
    }

    Scene scene;
    if (!real) {
        for (const SessionInput& session : sessions) {
            PlayHostile(scene, session, cut);
        }
        return 0;
    }
    std::vector<RealSession> played;
    for (const SessionInput& session : sessions) {
        played.push_back(RealSessionOf(session, cut));
    }
    Aim(played, changes);
    Tree tree = PlantedTree();
    for (std::size_t at = 0; at < sessions.size(); ++at) {
        if (sessions[at].agePartials) {
            AgePartials(scene, tree);
        }
        if (!PlayReal(scene, tree, sessions[at], played[at], inputSize)) {
            return 0;
        }
    }
    return 0;
}
