// Feeds the extended session's frame decoder arbitrary bytes in arbitrary pieces and checks what
// it makes of them.
//
// The input's first byte says how the rest is cut: 0 feeds it whole, any other value seeds the
// lengths of its pieces, from 1 to twice that value. It fails on a crash or sanitizer report, on
// an allocation within a feed beyond the one frame that a decoder may hold, on pieces that make
// other frames or another error than the whole stream does, and on a decoded frame that does not
// encode to bytes that decode to that same frame.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/frames.h"

namespace {

// A feed takes one frame at most: its payload, and the name and reason copied out of it.
constexpr std::size_t LargestAllocation = LargestPayload + 1;
constexpr std::size_t MostAllocatedInAFeed = LargestPayload + 4 * (NameLimit + ReasonLimit);

bool watching = false;
std::size_t largestAllocation = 0;
std::size_t allocatedInFeed = 0;

void OnAllocation(const volatile void* /*pointer*/, std::size_t size) {
    if (watching) {
        largestAllocation = std::max(largestAllocation, size);
        allocatedInFeed += size;
    }
}

void OnFree(const volatile void* /*pointer*/) {}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

FrameDecoder::Result WatchedFeed(FrameDecoder& decoder, std::string_view& input) {
    largestAllocation = 0;
    allocatedInFeed = 0;
    watching = true;
    FrameDecoder::Result result = decoder.Feed(input);
    watching = false;
    if (largestAllocation > LargestAllocation) {
        Fail("a feed allocated more at once than the largest payload");
    }
    if (allocatedInFeed > MostAllocatedInAFeed) {
        Fail("a feed allocated more than one frame needs");
    }
    return result;
}

// The frame's encoding, which must decode, whole, to the frame again.
std::string Reencoded(const Frame& frame) {
    std::string bytes;
    if (!AppendFrame(bytes, frame)) {
        Fail("a decoded frame cannot be encoded");
    }
    std::string_view input = bytes;
    FrameDecoder decoder;
    const FrameDecoder::Result again = decoder.Feed(input);
    if (again.error != FrameError::None || !again.frame || !input.empty() || decoder.MidFrame()) {
        Fail("a decoded frame's encoding does not decode as one frame");
    }
    if (!(*again.frame == frame)) {
        Fail("a decoded frame's encoding decodes to another frame");
    }
    return bytes;
}

struct Decoding {
    std::vector<std::string> frames;
    FrameError error = FrameError::None;
    bool midFrame = false;

    friend bool operator==(const Decoding&, const Decoding&) = default;
};

Decoding Decode(std::string_view stream, std::uint8_t cut) {
    std::uint32_t state = cut;
    auto nextPiece = [&]() -> std::size_t {
        if (cut == 0) {
            return stream.size();
        }
        state = state * 1103515245U + 12345U;
        return 1 + (state >> 16) % (2U * cut);
    };
    FrameDecoder decoder;
    Decoding decoding;
    while (!stream.empty() && decoding.error == FrameError::None) {
        std::string_view piece = stream.substr(0, nextPiece());
        stream.remove_prefix(piece.size());
        while (!piece.empty()) {
            FrameDecoder::Result result = WatchedFeed(decoder, piece);
            if (result.frame) {
                decoding.frames.push_back(Reencoded(*result.frame));
            }
            if (result.error != FrameError::None) {
                decoding.error = result.error;
                // Refused for good: the rest is never taken.
                std::string_view rest = piece;
                if (decoder.Feed(rest).error != result.error || rest.size() != piece.size()) {
                    Fail("a decoder took bytes after its error");
                }
                break;
            }
            if (!result.frame && !piece.empty()) {
                Fail("a feed that yielded nothing left bytes untaken");
            }
        }
    }
    decoding.midFrame = decoder.MidFrame();
    return decoding;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (__sanitizer_install_malloc_and_free_hooks(OnAllocation, OnFree) == 0) {
        Fail("cannot watch the decoder's allocations");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Decoding whole = Decode(stream, 0);
    if (data[0] != 0 && !(Decode(stream, data[0]) == whole)) {
        Fail("pieces decode to other frames than the whole stream");
    }
    return 0;
}
