#include "sealed/crypto.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include <gcrypt.h>

namespace crypto {
namespace {

struct Setup {
    bool ready = false;
    std::string problem;
};

// The library's notes (on Windows its random pool asks for disk statistics) are not ferry's to
// print; its warnings and errors are.
void Log(void* /*opaque*/, int level, const char* format, va_list arguments) {
    if (level >= GCRY_LOG_WARN && level != GCRY_LOG_DEBUG) {
        std::fputs("ferry: libgcrypt: ", stderr);
        std::vfprintf(stderr, format, arguments);
    }
}

const Setup& Once() {
    // A function-local static is made once even when threads race to it.
    static const Setup setup = [] {
        Setup made;
        gcry_set_log_handler(Log, nullptr);
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            made.problem = std::string("libgcrypt ") + gcry_check_version(nullptr) +
                           " is older than " + GCRYPT_VERSION + ", which ferry was built with";
            return made;
        }
        // No secret is kept in the library's own allocations, so none needs locked memory, whose
        // absence would only bring warnings.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        made.ready = gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0;
        if (!made.ready) {
            made.problem = "libgcrypt could not be set up";
        }
        return made;
    }();
    return setup;
}

// A call that cannot fail on a working library with sound arguments; carrying on after one would
// leave secrets unset or messages unsealed.
void Must(gcry_error_t error, const char* what) {
    if (error != 0) {
        std::fprintf(stderr, "ferry: %s failed: %s\n", what, gcry_strerror(error));
        std::abort();
    }
}

void Ready() {
    if (!Once().ready) {
        std::fprintf(stderr, "ferry: %s\n", Once().problem.c_str());
        std::abort();
    }
}

// X25519 as RFC 7748 defines it: the scalar clamped and the top bit of the point ignored, so that
// every peer computes the same from the same bytes whatever this version of the library does
// itself. False when the library refuses the point,
// which a peer chooses: it must end the handshake, not the process.
bool Multiply(const Key& secret, const Key* point, Key& result) {
    Ready();
    Key scalar = secret;
    scalar[0] &= 248U;
    scalar[31] &= 127U;
    scalar[31] |= 64U;
    Key u{};
    if (point != nullptr) {
        u = *point;
        u[31] &= 127U;
    }
    const bool done = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, result.data(), scalar.data(),
                                         point != nullptr ? u.data() : nullptr) == 0;
    Wipe(scalar.data(), scalar.size());
    if (!done) {
        Wipe(result.data(), result.size());
    }
    return done;
}

}  // namespace

bool Start(std::string& problem) {
    const Setup& setup = Once();
    if (!setup.ready) {
        problem = setup.problem;
    }
    return setup.ready;
}

void Random(std::uint8_t* out, std::size_t length) {
    Ready();
    gcry_randomize(out, length, GCRY_STRONG_RANDOM);
}

Key X25519Public(const Key& secret) {
    Key result{};
    if (!Multiply(secret, nullptr, result)) {
        Must(gcry_error(GPG_ERR_INTERNAL), "X25519 with the base point");
    }
    return result;
}

bool X25519(const Key& secret, const Key& peerPublic, Key& shared) {
    if (!Multiply(secret, &peerPublic, shared)) {
        return false;
    }
    // Every byte is looked at, so that the time taken tells nothing of where the result differs.
    return std::accumulate(shared.begin(), shared.end(), 0U,
                           [](unsigned any, std::uint8_t byte) { return any | byte; }) != 0;
}

Digest Sha256(std::string_view data) {
    Ready();
    Digest digest{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
    return digest;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
    Ready();
    // HMAC pads its key with zeros, so an empty key is one zero byte, which the library takes.
    static constexpr char zero = 0;
    if (key.empty()) {
        key = {&zero, 1};
    }
    gcry_mac_hd_t mac = nullptr;
    Must(gcry_mac_open(&mac, GCRY_MAC_HMAC_SHA256, 0, nullptr), "HMAC-SHA256");
    Must(gcry_mac_setkey(mac, key.data(), key.size()), "HMAC-SHA256 key");
    Must(gcry_mac_write(mac, data.data(), data.size()), "HMAC-SHA256");
    Digest digest{};
    std::size_t length = digest.size();
    Must(gcry_mac_read(mac, digest.data(), &length), "HMAC-SHA256");
    gcry_mac_close(mac);
    return digest;
}

void Hkdf(std::string_view salt, std::string_view ikm, std::string_view info, std::uint8_t* out,
          std::size_t length) {
    if (length > 255 * HashSize) {
        std::fprintf(stderr, "ferry: HKDF asked for %zu bytes\n", length);
        std::abort();
    }
    auto view = [](const Digest& digest) {
        return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
    };
    Digest prk = HmacSha256(salt, ikm);
    std::string block;
    Digest t{};
    for (std::size_t done = 0, counter = 1; done < length; ++counter) {
        block.assign(counter == 1 ? std::string_view() : view(t));
        block.append(info);
        block.push_back(static_cast<char>(counter));
        t = HmacSha256(view(prk), block);
        const std::size_t take = std::min(HashSize, length - done);
        std::copy_n(t.begin(), take, out + done);
        done += take;
    }
    Wipe(prk.data(), prk.size());
    Wipe(t.data(), t.size());
    Wipe(block.data(), block.size());
}

void Wipe(void* data, std::size_t length) {
    auto* volatile bytes = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = 0;
    }
}

Aead::Aead() = default;

Aead::~Aead() {
    if (handle != nullptr) {
        gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle));
    }
}

Aead::Aead(Aead&& other) noexcept : handle(other.handle) { other.handle = nullptr; }

Aead& Aead::operator=(Aead&& other) noexcept {
    if (this != &other) {
        if (handle != nullptr) {
            gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle));
        }
        handle = other.handle;
        other.handle = nullptr;
    }
    return *this;
}

bool Aead::SetKey(const Key& key) {
    Ready();
    if (handle == nullptr) {
        gcry_cipher_hd_t opened = nullptr;
        if (gcry_cipher_open(&opened, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) {
            return false;
        }
        handle = opened;
    }
    return gcry_cipher_setkey(static_cast<gcry_cipher_hd_t>(handle), key.data(), key.size()) == 0;
}

void Aead::Seal(const std::uint8_t nonce[NonceSize], std::string_view ad, const std::uint8_t* plain,
                std::size_t length, std::uint8_t* sealed) {
    auto* cipher = static_cast<gcry_cipher_hd_t>(handle);
    Must(cipher == nullptr ? gcry_error(GPG_ERR_MISSING_KEY)
                           : gcry_cipher_setiv(cipher, nonce, NonceSize),
         "AES-GCM nonce");
    Must(gcry_cipher_authenticate(cipher, ad.data(), ad.size()), "AES-GCM data");
    // In place, the library takes no input of its own.
    Must(plain == sealed ? gcry_cipher_encrypt(cipher, sealed, length, nullptr, 0)
                         : gcry_cipher_encrypt(cipher, sealed, length, plain, length),
         "AES-GCM sealing");
    Must(gcry_cipher_gettag(cipher, sealed + length, TagSize), "AES-GCM tag");
}

bool Aead::Open(const std::uint8_t nonce[NonceSize], std::string_view ad,
                const std::uint8_t* sealed, std::size_t length, const std::uint8_t* tag,
                std::uint8_t* plain) {
    auto* cipher = static_cast<gcry_cipher_hd_t>(handle);
    const bool opened =
        cipher != nullptr && gcry_cipher_setiv(cipher, nonce, NonceSize) == 0 &&
        gcry_cipher_authenticate(cipher, ad.data(), ad.size()) == 0 &&
        (plain == sealed ? gcry_cipher_decrypt(cipher, plain, length, nullptr, 0)
                         : gcry_cipher_decrypt(cipher, plain, length, sealed, length)) == 0 &&
        gcry_cipher_checktag(cipher, tag, TagSize) == 0;
    if (!opened) {
        // What failed its tag is no one's plaintext.
        Wipe(plain, length);
    }
    return opened;
}

}  // namespace crypto
