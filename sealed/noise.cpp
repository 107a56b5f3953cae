/*
 * Runs the two-message handshake as a state machine and then yields a cipher for each direction.
 * What is sent or agreed goes into a running hash h, a chaining key ck or both, and each change of
 * ck also gives the cipher a new key. Payloads are sealed with h as associated data, so both ends
 * must mix the same values in the same order, and WriteMessage and ReadMessage mirror each other
 * for that reason. The step field holds whose turn it is. Split comes last and works once.
 */
#include "sealed/noise.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

constexpr std::string_view ProtocolName = "Noise_NNpsk0_25519_AESGCM_SHA256";
static_assert(ProtocolName.size() <= crypto::HashSize, "the name stands as h, padded, unhashed");

std::string_view View(const std::uint8_t* data, std::size_t length) {
    return {reinterpret_cast<const char*>(data), length};
}

template <std::size_t N>
std::string_view View(const std::array<std::uint8_t, N>& bytes) {
    return View(bytes.data(), bytes.size());
}

// The counter fills the last eight bytes, lowest byte last: n = 258 gives ten zero bytes, then 1
// and 2.
std::array<std::uint8_t, crypto::NonceSize> NonceOf(std::uint64_t n) {
    std::array<std::uint8_t, crypto::NonceSize> nonce{};
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[crypto::NonceSize - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    return nonce;
}

// The largest n is reserved, so a cipher whose counter stands there has no nonce left.
constexpr std::uint64_t NonceLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void NoiseCipher::InitializeKey(const crypto::Key& key) {
    hasKey = aead.SetKey(key);
    // A key the library would not take must not leave messages going out in the clear.
    broken = !hasKey;
    // A nonce must be unique only under its own key, so a new key starts again from 0.
    n = 0;
}

bool NoiseCipher::EncryptWithAd(std::string_view ad, const std::uint8_t* plain, std::size_t length,
                                std::uint8_t* out) {
    if (broken) {
        return false;
    }
    if (!hasKey) {
        // memmove, since out may be the very buffer that plain points to.
        std::memmove(out, plain, length);
        return true;
    }
    if (n == NonceLimit) {
        return false;
    }
    // The counter moves on with every sealed message, because AES-GCM loses its protection if a
    // nonce repeats under one key.
    aead.Seal(NonceOf(n).data(), ad, plain, length, out);
    ++n;
    return true;
}

bool NoiseCipher::DecryptWithAd(std::string_view ad, const std::uint8_t* sealed,
                                std::size_t lengthWithTag, std::uint8_t* out) {
    if (broken) {
        return false;
    }
    if (!hasKey) {
        std::memmove(out, sealed, lengthWithTag);
        return true;
    }
    // The length is checked before the subtraction below, which would wrap round for fewer than 16
    // bytes.
    if (n == NonceLimit || lengthWithTag < crypto::TagSize) {
        return false;
    }
    const std::size_t length = lengthWithTag - crypto::TagSize;
    // A failed message leaves n where it was, so the genuine message with that number can still be
    // opened.
    if (!aead.Open(NonceOf(n).data(), ad, sealed, length, sealed + length, out)) {
        return false;
    }
    ++n;
    return true;
}

NnPsk0Handshake::NnPsk0Handshake(Role role, const crypto::Key& psk, std::string_view prologue)
    : role(role), step(role == Role::Initiator ? Step::Write : Step::Read), psk(psk) {
    // InitializeSymmetric: a name no longer than a hash is h itself, padded with zeros.
    std::copy(ProtocolName.begin(), ProtocolName.end(), h.begin());
    // ck takes the padded name before the prologue is mixed in; the prologue reaches h alone.
    ck = h;
    MixHash(prologue);
}

NnPsk0Handshake::~NnPsk0Handshake() {
    WipeEphemeral();
    crypto::Wipe(ck.data(), ck.size());
}

void NnPsk0Handshake::UseEphemeral(const crypto::Key& secret) {
    ephemeral = secret;
    haveEphemeral = true;
}

// h becomes SHA-256 of the old h followed by data, so it depends on every earlier input and on
// their order.
void NnPsk0Handshake::MixHash(std::string_view data) {
    std::string joined(View(h));
    joined.append(data);
    h = crypto::Sha256(joined);
}

// HKDF stretches ck and the input to 64 bytes: the first 32 replace ck, the last 32 become the
// cipher's key, with its counter back at 0.
void NnPsk0Handshake::MixKey(std::string_view ikm) {
    std::array<std::uint8_t, 2 * crypto::HashSize> output{};
    crypto::Hkdf(View(ck), ikm, {}, output.data(), output.size());
    crypto::Key key{};
    std::copy_n(output.begin(), crypto::HashSize, ck.begin());
    std::copy_n(output.begin() + crypto::HashSize, crypto::KeySize, key.begin());
    cipher.InitializeKey(key);
    crypto::Wipe(output.data(), output.size());
    crypto::Wipe(key.data(), key.size());
}

// As MixKey, but with 96 bytes, whose middle 32 go into h. That ties the hash to the pre-shared
// key as well.
void NnPsk0Handshake::MixKeyAndHash(std::string_view ikm) {
    std::array<std::uint8_t, 3 * crypto::HashSize> output{};
    crypto::Hkdf(View(ck), ikm, {}, output.data(), output.size());
    crypto::Key key{};
    std::copy_n(output.begin(), crypto::HashSize, ck.begin());
    MixHash(View(output.data() + crypto::HashSize, crypto::HashSize));
    std::copy_n(output.begin() + 2 * crypto::HashSize, crypto::KeySize, key.begin());
    cipher.InitializeKey(key);
    crypto::Wipe(output.data(), output.size());
    crypto::Wipe(key.data(), key.size());
}

// The token "e" of a psk handshake: the public key sent, hashed and mixed into the key.
void NnPsk0Handshake::WriteEphemeral(std::string& message) {
    // A responder already has its secret from ReadMessage; drawing another here would send a
    // public key that does not match shared.
    if (!haveEphemeral) {
        crypto::Random(ephemeral.data(), ephemeral.size());
        haveEphemeral = true;
    }
    const crypto::Key pub = crypto::X25519Public(ephemeral);
    message.append(View(pub));
    MixHash(View(pub));
    MixKey(View(pub));
}

// ck is left alone, because Finish calls this and Split still has to derive the final keys from
// ck.
void NnPsk0Handshake::WipeEphemeral() {
    crypto::Wipe(ephemeral.data(), ephemeral.size());
    crypto::Wipe(shared.data(), shared.size());
    crypto::Wipe(psk.data(), psk.size());
}

void NnPsk0Handshake::Finish() {
    step = Step::Finished;
    WipeEphemeral();
}

bool NnPsk0Handshake::Fail() {
    step = Step::Dead;
    WipeEphemeral();
    crypto::Wipe(ck.data(), ck.size());
    return false;
}

std::string NnPsk0Handshake::WriteMessage(std::string_view payload) {
    // Writing out of turn changes nothing, whereas reading out of turn ends the handshake.
    if (step != Step::Write) {
        return {};
    }
    std::string message;
    if (role == Role::Initiator) {
        MixKeyAndHash(View(psk));
        WriteEphemeral(message);
    } else {
        // "ee" with the secret found sound when message 1 was read.
        WriteEphemeral(message);
        MixKey(View(shared));
    }
    // EncryptAndHash: sealed in place behind the key, then the ciphertext hashed.
    const std::size_t start = message.size();
    message.append(payload);
    message.append(cipher.HasKey() ? crypto::TagSize : 0, '\0');
    // Taken only after the last append, which may move the string's buffer.
    auto* body = reinterpret_cast<std::uint8_t*>(message.data() + start);
    if (!cipher.EncryptWithAd(View(h), body, payload.size())) {
        Fail();
        return {};
    }
    // The hash covers the ciphertext and tag, not the plaintext, so that the reader can mix the
    // same bytes.
    MixHash(std::string_view(message).substr(start));
    if (role == Role::Initiator) {
        step = Step::Read;
    } else {
        Finish();
    }
    return message;
}

bool NnPsk0Handshake::ReadMessage(std::string_view message, std::string& payload) {
    // At least 48 bytes, 32 of key and 16 of tag, so the copy and substr below stay in range. A
    // call after the handshake has finished also lands here and wipes ck, so Split must come
    // before it.
    if (step != Step::Read || message.size() < MessageOverhead) {
        return Fail();
    }
    std::copy_n(message.begin(), crypto::KeySize, peerEphemeral.begin());
    if (role == Role::Responder) {
        MixKeyAndHash(View(psk));
    }
    MixHash(View(peerEphemeral));
    MixKey(View(peerEphemeral));
    // The responder's "ee" comes only in its reply, but a low-order point is refused here, with
    // the message that brought it.
    if (!haveEphemeral) {
        // Only a responder gets here without a secret; it needs one now to compute shared, and
        // WriteEphemeral sends the matching public key later.
        crypto::Random(ephemeral.data(), ephemeral.size());
        haveEphemeral = true;
    }
    if (!crypto::X25519(ephemeral, peerEphemeral, shared)) {
        return Fail();
    }
    if (role == Role::Initiator) {
        MixKey(View(shared));
    }
    // DecryptAndHash: h before this message is the AD, and the ciphertext is hashed after.
    const std::string_view sealed = message.substr(crypto::KeySize);
    // Decryption works on a copy, since the untouched ciphertext is still needed for MixHash.
    std::string body(sealed);
    if (!cipher.DecryptWithAd(View(h), reinterpret_cast<std::uint8_t*>(body.data()), body.size())) {
        crypto::Wipe(body.data(), body.size());
        return Fail();
    }
    body.resize(body.size() - (cipher.HasKey() ? crypto::TagSize : 0));
    MixHash(sealed);
    payload = std::move(body);
    if (role == Role::Responder) {
        step = Step::Write;
    } else {
        Finish();
    }
    return true;
}

NnPsk0Handshake::Ciphers NnPsk0Handshake::Split() {
    Ciphers ciphers;
    // Called too early or a second time, this returns ciphers without a key, which pass bytes
    // through unchanged; check Finished() first.
    if (step != Step::Finished || split) {
        return ciphers;
    }
    std::array<std::uint8_t, 2 * crypto::HashSize> output{};
    crypto::Hkdf(View(ck), {}, {}, output.data(), output.size());
    crypto::Key first{};
    crypto::Key second{};
    std::copy_n(output.begin(), crypto::KeySize, first.begin());
    std::copy_n(output.begin() + crypto::HashSize, crypto::KeySize, second.begin());
    // The first key serves initiator to responder and the second the way back, so one end's send
    // key is the other's receive key.
    const bool initiator = role == Role::Initiator;
    ciphers.send.InitializeKey(initiator ? first : second);
    ciphers.receive.InitializeKey(initiator ? second : first);
    crypto::Wipe(output.data(), output.size());
    crypto::Wipe(first.data(), first.size());
    crypto::Wipe(second.data(), second.size());
    // With ck gone the keys cannot be derived again, hence the split flag that turns a second call
    // away.
    crypto::Wipe(ck.data(), ck.size());
    split = true;
    return ciphers;
}
