// Where a frame's payload lands in memory: on a page boundary, so that the kernel's copy of file or
// socket bytes into it (and out of it) runs at full speed, where 5 bytes past one it runs at a
// fraction of that. The frames on the wire are the same either way; only their place in memory is
// chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

inline constexpr std::size_t PayloadAlignment = 4096;

// How far into a buffer at address the bytes of a batch begin so that a payload behind before
// bytes and a header of headerSize lands aligned: less than alignment, which is a power of two.
constexpr std::size_t AlignedStart(std::uintptr_t address, std::size_t before,
                                   std::size_t headerSize,
                                   std::size_t alignment = PayloadAlignment) {
    return (alignment - (address + before + headerSize) % alignment) % alignment;
}

// Bytes that begin on a PayloadAlignment boundary, released as they were made.
struct AlignedDelete {
    void operator()(char* bytes) const {
        ::operator delete[](bytes, std::align_val_t{PayloadAlignment});
    }
};
using AlignedBytes = std::unique_ptr<char[], AlignedDelete>;

inline AlignedBytes MakeAlignedBytes(std::size_t size) {
    return AlignedBytes(
        static_cast<char*>(::operator new[](size, std::align_val_t{PayloadAlignment})));
}
