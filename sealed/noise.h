// Noise_NNpsk0_25519_AESGCM_SHA256 of the Noise Protocol Framework (revision 34): two messages
// that give both ends fresh keys known only to holders of the same pre-shared key who saw the
// same prologue.
//
//   initiator                 responder
//   psk, e, payload    ->                  48 bytes with an empty payload
//                      <-     e, ee, payload
//
// Its CipherState, SymmetricState and HandshakeState follow the framework's own steps, with the
// rule of psk handshakes that every "e" also mixes the ephemeral key into the chaining key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sealed/crypto.h"

// CipherState: one direction's key and its message counter, the nonce being 4 zero bytes then the
// counter big-endian.
class NoiseCipher {
public:
    void InitializeKey(const crypto::Key& key);
    bool HasKey() const { return hasKey; }
    // Encrypts length bytes at data in place and appends the tag (data has TagSize more bytes of
    // room); without a key it leaves them as they are and appends nothing. False when the nonces
    // are used up (n == 2^64 - 1) or the key could not be set.
    [[nodiscard]] bool EncryptWithAd(std::string_view ad, std::uint8_t* data, std::size_t length) {
        return EncryptWithAd(ad, data, length, data);
    }
    // The same from plain to out, which has room for length bytes and the tag.
    [[nodiscard]] bool EncryptWithAd(std::string_view ad, const std::uint8_t* plain,
                                     std::size_t length, std::uint8_t* out);
    // Decrypts lengthWithTag bytes at data in place, the plaintext being lengthWithTag - TagSize
    // bytes (without a key, all of them as they are); false when the tag fails or the nonces are
    // used up. n grows only on success.
    [[nodiscard]] bool DecryptWithAd(std::string_view ad, std::uint8_t* data,
                                     std::size_t lengthWithTag) {
        return DecryptWithAd(ad, data, lengthWithTag, data);
    }
    // The same from sealed to out, which has room for the plaintext.
    [[nodiscard]] bool DecryptWithAd(std::string_view ad, const std::uint8_t* sealed,
                                     std::size_t lengthWithTag, std::uint8_t* out);
    std::uint64_t Nonce() const { return n; }

private:
    crypto::Aead aead;
    bool hasKey = false;
    bool broken = false;
    std::uint64_t n = 0;
};

class NnPsk0Handshake {
public:
    enum class Role { Initiator, Responder };
    // The size of either message with an empty payload.
    static constexpr std::size_t MessageOverhead = crypto::KeySize + crypto::TagSize;

    NnPsk0Handshake(Role role, const crypto::Key& psk, std::string_view prologue);
    ~NnPsk0Handshake();
    NnPsk0Handshake(const NnPsk0Handshake&) = delete;
    NnPsk0Handshake& operator=(const NnPsk0Handshake&) = delete;

    // Tests only: the ephemeral secret key this end uses in place of a random one; call before its
    // first message.
    void UseEphemeral(const crypto::Key& secret);
    // This end's next message with the payload (initiator: message 1, responder: message 2); empty
    // when it is not this end's turn or the handshake is dead.
    std::string WriteMessage(std::string_view payload);
    // The peer's next message; false when it fails (out of turn, too short, a failed tag, a
    // low-order point), after which the handshake is dead.
    [[nodiscard]] bool ReadMessage(std::string_view message, std::string& payload);
    bool Finished() const { return step == Step::Finished; }

    // Once finished: the cipher this end sends with and the one it receives with (both without a
    // key before).
    struct Ciphers {
        NoiseCipher send;
        NoiseCipher receive;
    };
    Ciphers Split();
    crypto::Digest HandshakeHash() const { return h; }

private:
    enum class Step { Write, Read, Finished, Dead };

    void MixHash(std::string_view data);
    void MixKey(std::string_view ikm);
    void MixKeyAndHash(std::string_view ikm);
    void WriteEphemeral(std::string& message);
    // The secrets of the handshake itself, which no later step needs.
    void WipeEphemeral();
    void Finish();
    bool Fail();

    Role role;
    Step step;
    crypto::Key psk;
    crypto::Digest ck{};
    crypto::Digest h{};
    NoiseCipher cipher;
    bool haveEphemeral = false;
    crypto::Key ephemeral{};
    crypto::Key peerEphemeral{};
    crypto::Key shared{};
    bool split = false;
};
