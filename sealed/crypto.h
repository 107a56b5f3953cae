// The primitives a sealed session is built from, each one libgcrypt's own: X25519, AES-256-GCM,
// SHA-256 and HMAC-SHA256, with HKDF (RFC 5869) made of the HMAC. Only crypto.cpp sees gcrypt.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t TagSize = 16;
inline constexpr std::size_t HashSize = 32;
inline constexpr std::size_t NonceSize = 12;

using Key = std::array<std::uint8_t, KeySize>;
using Digest = std::array<std::uint8_t, HashSize>;

// Sets the library up once per process; later calls, from any thread, return what the first found.
// False, with the problem, when the library is older than the one built against or fails its
// self-tests.
bool Start(std::string& problem);

// From the library's strong random pool.
void Random(std::uint8_t* out, std::size_t length);

// The public key of an X25519 secret, the secret clamped as RFC 7748 does.
Key X25519Public(const Key& secret);
// The shared secret with a peer's public key; false when it is all zeros, as it is for a
// low-order point, which would leave the key to whoever chose that point.
[[nodiscard]] bool X25519(const Key& secret, const Key& peerPublic, Key& shared);

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);
// RFC 5869 extract-and-expand with SHA-256; length is at most 255 * HashSize.
void Hkdf(std::string_view salt, std::string_view ikm, std::string_view info, std::uint8_t* out,
          std::size_t length);

// Clears secrets with stores that the compiler may not drop as dead.
void Wipe(void* data, std::size_t length);

// AES-256-GCM under one key, whose schedule is kept across the many messages it seals or opens.
class Aead {
public:
    Aead();
    ~Aead();
    Aead(Aead&& other) noexcept;
    Aead& operator=(Aead&& other) noexcept;
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // False when the library cannot take the key.
    bool SetKey(const Key& key);
    // Seals length bytes at data in place and writes TagSize bytes of tag right after them.
    void Seal(const std::uint8_t nonce[NonceSize], std::string_view ad, std::uint8_t* data,
              std::size_t length) {
        Seal(nonce, ad, data, length, data);
    }
    // The same from plain to sealed, which has room for length bytes and the tag: the copy is
    // made by the cipher's own pass.
    void Seal(const std::uint8_t nonce[NonceSize], std::string_view ad, const std::uint8_t* plain,
              std::size_t length, std::uint8_t* sealed);
    // Opens length bytes of ciphertext at data in place against the tag; false when the tag fails
    // (data then holds nothing to use).
    [[nodiscard]] bool Open(const std::uint8_t nonce[NonceSize], std::string_view ad,
                            std::uint8_t* data, std::size_t length, const std::uint8_t* tag) {
        return Open(nonce, ad, data, length, tag, data);
    }
    // The same from sealed to plain, which has room for length bytes.
    [[nodiscard]] bool Open(const std::uint8_t nonce[NonceSize], std::string_view ad,
                            const std::uint8_t* sealed, std::size_t length, const std::uint8_t* tag,
                            std::uint8_t* plain);

private:
    void* handle = nullptr;
};

}  // namespace crypto
