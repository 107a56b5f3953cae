// The hash that the extended session checks each file's bytes by: XXH3-128, fast enough not to
// show beside the network and the disk.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

// A file's hash in XXH128's canonical (big-endian) form.
using Hash128 = std::array<std::uint8_t, 16>;

class ContentHash {
public:
    ContentHash();
    ~ContentHash();
    ContentHash(ContentHash&& other) noexcept;
    ContentHash& operator=(ContentHash&& other) noexcept;

    void Add(std::string_view bytes);
    // Adds the file's bytes from where it stands, at most limit of them (to its end without one):
    // how many were added, or none when the file could not be read.
    std::optional<std::int64_t> AddFromFile(std::FILE* file,
                                            std::optional<std::int64_t> limit = std::nullopt);
    // The hash of all the bytes added so far, in XXH128's canonical (big-endian) form; more may
    // be added after.
    Hash128 Digest() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
