// The hash that the extended session checks each file's bytes by: XXH3-128, fast enough not to
// show beside the network and the disk.
#pragma once

#include <memory>
#include <string_view>

#include "transfer/session.h"

class ContentHash {
public:
    ContentHash();
    ~ContentHash();
    ContentHash(ContentHash&& other) noexcept;
    ContentHash& operator=(ContentHash&& other) noexcept;

    void Add(std::string_view bytes);
    // The hash of all the bytes added so far, in XXH128's canonical (big-endian) form; more may
    // be added after.
    Hash128 Digest() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
