#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "store/content_hash.h"

namespace {

// The pseudo-random bytes of xxHash's own sanity test: the top byte of a 64-bit value that starts
// at its 32-bit prime and is multiplied by its 64-bit prime after each byte.
std::string SanityBuffer(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t generator = 2654435761U;
    for (char& byte : bytes) {
        byte = static_cast<char>(generator >> 56);
        generator *= 11400714785074694797ULL;
    }
    return bytes;
}

std::string Hex(const Hash128& digest) {
    std::string text;
    for (std::uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// XXH3-128 with seed 0 of the buffer's first bytes, as `xxhsum -H2` of xxHash 0.8.1 (Debian's
// xxhash package, a build of its own) prints them. The lengths cross each of XXH3's ways of
// hashing (up to 3, 8, 16, 128 and 240 bytes, then stripes and 1 KiB blocks) and its 256-byte
// streaming buffer.
TEST(ContentHash, MatchesXxhsumAcrossEveryInputLength) {
    struct Case {
        std::size_t length;
        const char* digest;
    };
    const Case cases[] = {
        {0, "99aa06d3014798d86001c324468d497f"},    {1, "a6cd5e9392000f6ac44bdff4074eecdb"},
        {3, "20efc49ff02422ea54247382a8d6b94d"},    {4, "970d585ac632bf8e2e7d8d6876a39fe9"},
        {8, "47a7f080d82bb45664c69cab4bb21dc5"},    {9, "564ef6078950d457ed7ccbc501eb7501"},
        {16, "c68c368ecf8a9c05562980258a998629"},   {17, "955fa78643ed3669abbc12d11973d7db"},
        {128, "39992220e045260aebb15e34a7fb5ab1"},  {129, "03815fc91f1b30b686c9e3bc8f0a3b5c"},
        {240, "aa4202daa2769dc85c9aae94c8ebe5a0"},  {241, "99a80ecf0ecfc647c5a639ecd2030e5e"},
        {1024, "0d30d24071c64c57dd85c9b5c1109c5c"}, {2048, "f736557fd47073a5dd59e2c3a5f038e0"},
        {2367, "e89c0f6ff369b427cb37aeb9e5d361ed"}, {1048579, "6f7d288663edbfc7ad245841231eda94"},
    };
    for (const Case& c : cases) {
        ContentHash hash;
        hash.Add(SanityBuffer(c.length));
        EXPECT_EQ(Hex(hash.Digest()), c.digest) << c.length << " bytes";
    }
}

// A file is hashed as its blocks are read or received, in whatever pieces they come.
TEST(ContentHash, PiecesOfAnySizeHashLikeTheWhole) {
    const std::string bytes = SanityBuffer(300000);
    ContentHash whole;
    whole.Add(bytes);
    for (std::size_t piece : {1, 7, 255, 256, 1000, 65536}) {
        ContentHash pieces;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            pieces.Add(std::string_view(bytes).substr(at, piece));
        }
        EXPECT_EQ(pieces.Digest(), whole.Digest()) << "pieces of " << piece;
    }
}

TEST(ContentHash, ADigestTakenMidwayLeavesTheHashGoing) {
    const std::string bytes = SanityBuffer(5000);
    ContentHash hash;
    hash.Add(std::string_view(bytes).substr(0, 1234));
    ContentHash prefix;
    prefix.Add(std::string_view(bytes).substr(0, 1234));
    EXPECT_EQ(hash.Digest(), prefix.Digest());
    hash.Add(std::string_view(bytes).substr(1234));
    ContentHash whole;
    whole.Add(bytes);
    EXPECT_EQ(hash.Digest(), whole.Digest());
    EXPECT_NE(hash.Digest(), prefix.Digest());
}

}  // namespace
