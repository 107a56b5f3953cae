/*
 * Feeds bytes from memory or from an open stream into one running XXH3-128 state, and writes that
 * state out as 16 bytes on request. Both ways of adding go through Add, so they can be mixed.
 */
#include "store/content_hash.h"

#include <algorithm>
#include <vector>

// Header-only, so that every build, the Windows one too, needs no xxHash library.
namespace {

// A file is hashed in blocks of this many bytes.
constexpr std::size_t HashBlock = std::size_t{1024} * 1024;

}  // namespace

#define XXH_INLINE_ALL
#include <xxhash.h>

struct ContentHash::State {
    XXH3_state_t xxh;
};

ContentHash::ContentHash() : state(std::make_unique<State>()) { XXH3_128bits_reset(&state->xxh); }

ContentHash::~ContentHash() = default;
// The object moved from is left without a state, and must be assigned one before it hashes again.
ContentHash::ContentHash(ContentHash&&) noexcept = default;
ContentHash& ContentHash::operator=(ContentHash&&) noexcept = default;

void ContentHash::Add(std::string_view bytes) {
    XXH3_128bits_update(&state->xxh, bytes.data(), bytes.size());
}

std::optional<std::int64_t> ContentHash::AddFromFile(std::FILE* file,
                                                     std::optional<std::int64_t> limit) {
    std::vector<char> block(HashBlock);
    std::int64_t added = 0;
    while (!limit || added < *limit) {
        // A limit of 2.5 MiB is read as 1 MiB, 1 MiB and 512 KiB, leaving the stream just past the
        // last byte hashed.
        const std::size_t wanted =
            limit ? static_cast<std::size_t>(std::min<std::int64_t>(*limit - added, HashBlock))
                  : block.size();
        const std::size_t got = std::fread(block.data(), 1, wanted, file);
        Add({block.data(), got});
        added += static_cast<std::int64_t>(got);
        if (got < wanted) {
            break;
        }
    }
    // A short read is the end or a failure; after a failure, the bytes read before it are in the
    // hash already.
    if (std::ferror(file) != 0) {
        return std::nullopt;
    }
    return added;
}

Hash128 ContentHash::Digest() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state->xxh));
    Hash128 digest;
    std::copy(std::begin(canonical.digest), std::end(canonical.digest), digest.begin());
    return digest;
}
