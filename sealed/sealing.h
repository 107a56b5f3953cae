// The sealed stream of frames after the handshake: each direction's frames, as bytes, cut into
// Sealed frames that its own cipher seals with the next nonce, so that a changed, dropped,
// reordered or forged one does not open.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sealed/noise.h"
#include "session/frames.h"

// What the handshake binds the session's keys to: the hello, its answer, and the Welcome and
// Hello frames as their encoding has them, so that neither end can be led to features the other
// did not offer.
std::string SealedSessionPrologue(int helloVersion, const Welcome& welcome, const Hello& hello);

class Sealer {
public:
    explicit Sealer(NoiseCipher cipher) : cipher(std::move(cipher)) {}

    // The bytes (frames, whole or not) as Sealed frames, valid until the next call; false when the
    // direction's nonces are used up, after which nothing more may be sent.
    [[nodiscard]] bool Seal(std::string_view plain, std::string_view& sealed);

private:
    NoiseCipher cipher;
    // Written whole by each call, so never cleared first.
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
};

class Opener {
public:
    explicit Opener(NoiseCipher cipher) : cipher(std::move(cipher)) {}

    // The bytes within a Sealed frame's payload; false when it does not open. They stay valid
    // until the next call.
    [[nodiscard]] bool Open(std::string_view payload, std::string_view& plain);
    // The same into plain, which takes their length.
    [[nodiscard]] bool Open(std::string_view payload, std::vector<std::uint8_t>& plain);

private:
    NoiseCipher cipher;
    std::vector<std::uint8_t> buffer;
};
