/*
 * Turns plain bytes into Sealed frames and back, and builds a sealed session's prologue. Seal
 * encrypts each stretch in place with its frame header as associated data. Open rebuilds that
 * header from the payload's length, so the length in it must count the tag on both sides.
 */
#include "transfer/sealing.h"

#include <algorithm>
#include <cstring>

#include "transfer/session.h"

namespace {

constexpr std::string_view PrologueLabel = "ferry sealed session 1";

// A Sealed frame's header, which is also what its tag covers besides the payload.
std::string SealedHeader(std::size_t payloadLength) {
    std::string header;
    AppendFrameHeader(header, FrameType::Sealed, static_cast<std::uint32_t>(payloadLength));
    return header;
}

}  // namespace

std::string SealedSessionPrologue(int helloVersion, const Welcome& welcome, const Hello& hello) {
    std::string prologue(PrologueLabel);
    prologue += HelloText(helloVersion);
    prologue += ExtendedAnswer;
    // Both frames were decoded within their bounds, so they encode again as they came.
    (void)AppendFrame(prologue, welcome);
    (void)AppendFrame(prologue, hello);
    return prologue;
}

bool Sealer::Seal(std::string_view plain, std::string& out) {
    // Input one byte over the limit makes two frames, the second holding one byte; empty input
    // adds none and succeeds.
    while (!plain.empty()) {
        const std::size_t length = std::min(plain.size(), SealedStretchLimit);
        const std::string header = SealedHeader(length + SealTagSize);
        const std::size_t start = out.size();
        out += header;
        out.append(plain.data(), length);
        out.resize(out.size() + SealTagSize);
        // Taken only once out has grown, since growth can move its storage.
        auto* const data = reinterpret_cast<std::uint8_t*>(out.data() + start + header.size());
        if (!cipher.EncryptWithAd(header, data, length)) {
            // Drops the failed frame only; those sealed earlier in this call stay in out.
            out.resize(start);
            return false;
        }
        plain.remove_prefix(length);
    }
    return true;
}

bool Opener::Open(std::string_view payload, std::string_view& plain) {
    // A bare tag is refused too: Seal never makes an empty stretch.
    if (payload.size() <= SealTagSize || payload.size() > SealedLimit) {
        return false;
    }
    buffer.resize(payload.size());
    std::memcpy(buffer.data(), payload.data(), payload.size());
    if (!cipher.DecryptWithAd(SealedHeader(payload.size()), buffer.data(), buffer.size())) {
        return false;
    }
    // Points into buffer, so it holds only until the next Open.
    plain = std::string_view(reinterpret_cast<const char*>(buffer.data()),
                             payload.size() - SealTagSize);
    return true;
}
