/*
 * Turns plain bytes into a run of Sealed frames and one frame's payload back into bytes. Seal cuts
 * its input into stretches, writes each one's header, ciphertext and tag one after another into a
 * reused buffer, and hands out a view of it. Open rebuilds the header from the payload's length,
 * since the tag covers it too. Each side's cipher moves on by a nonce per frame, so frames must be
 * opened in the order they were sealed.
 */
#include "sealed/sealing.h"

#include <algorithm>

#include "session/frames.h"

namespace {

constexpr std::string_view PrologueLabel = "ferry sealed session 1";

// A Sealed frame's header, which is also what its tag covers besides the payload.
std::string SealedHeader(std::size_t payloadLength) {
    std::string header;
    AppendFrameHeader(header, FrameType::Sealed, static_cast<std::uint32_t>(payloadLength));
    return header;
}

}  // namespace

// Both ends must append the same parts in the same order: one byte of difference gives them
// different prologues, and the handshake fails.
std::string SealedSessionPrologue(int helloVersion, const Welcome& welcome, const Hello& hello) {
    std::string prologue(PrologueLabel);
    prologue += HelloText(helloVersion);
    prologue += ExtendedAnswer;
    // Both frames were decoded within their bounds, so they encode again as they came.
    (void)AppendFrame(prologue, welcome);
    (void)AppendFrame(prologue, hello);
    return prologue;
}

bool Sealer::Seal(std::string_view plain, std::string_view& sealed) {
    // Rounds up, so one byte past SealedStretchLimit makes two stretches. Empty input makes none:
    // the loop is skipped and sealed comes out empty.
    const std::size_t stretches = (plain.size() + SealedStretchLimit - 1) / SealedStretchLimit;
    // Exactly what the loop writes, which is why it advances without checking bounds.
    const std::size_t needed = plain.size() + stretches * (FrameHeaderSize + SealTagSize);
    if (needed > capacity) {
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
        capacity = needed;
    }
    std::uint8_t* at = buffer.get();
    while (!plain.empty()) {
        const std::size_t length = std::min(plain.size(), SealedStretchLimit);
        const std::string header = SealedHeader(length + SealTagSize);
        std::copy(header.begin(), header.end(), at);
        at += header.size();
        if (!cipher.EncryptWithAd(header, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                  length, at)) {
            return false;
        }
        at += length + SealTagSize;
        plain.remove_prefix(length);
    }
    sealed = std::string_view(reinterpret_cast<const char*>(buffer.get()),
                              static_cast<std::size_t>(at - buffer.get()));
    return true;
}

bool Opener::Open(std::string_view payload, std::vector<std::uint8_t>& plain) {
    // A payload of a tag alone is refused as well, since Seal never makes an empty stretch; the
    // subtraction below therefore leaves at least one byte.
    if (payload.size() <= SealTagSize || payload.size() > SealedLimit) {
        return false;
    }
    // Done before the tag is checked, so on failure plain has already lost its old content and
    // must not be used.
    plain.resize(payload.size() - SealTagSize);
    return cipher.DecryptWithAd(SealedHeader(payload.size()),
                                reinterpret_cast<const std::uint8_t*>(payload.data()),
                                payload.size(), plain.data());
}

bool Opener::Open(std::string_view payload, std::string_view& plain) {
    if (!Open(payload, buffer)) {
        return false;
    }
    plain = std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    return true;
}
