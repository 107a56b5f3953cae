// The words that a stop request says before it ends the process, kept in rooms of the handler's
// own: the main thread writes the spare room and only then shows it, so the handler, which may
// interrupt that thread (or, on Windows, run beside it), never reads a room half written.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>

namespace platform {

class StopWords {
public:
    // The longest words kept; longer ones are cut there.
    static constexpr std::size_t Room = 1024;

    void Set(std::string_view words) {
        const int spare = 1 - shown.load(std::memory_order_relaxed);
        writes.fetch_add(1, std::memory_order_acq_rel);
        const std::size_t length = std::min(words.size(), Room);
        std::copy_n(words.data(), length, rooms[spare]);
        lengths[spare].store(length, std::memory_order_relaxed);
        shown.store(spare, std::memory_order_release);
    }

    // Copies the words shown into out (Room bytes) and gives their length. A copy that two writes
    // overlapped (possible only beside the writer, on Windows) is taken again.
    std::size_t CopyInto(char* out) const {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const unsigned before = writes.load(std::memory_order_acquire);
            const int room = shown.load(std::memory_order_acquire);
            const std::size_t length = lengths[room].load(std::memory_order_relaxed);
            std::copy_n(rooms[room], length, out);
            if (writes.load(std::memory_order_acquire) - before < 2) {
                return length;
            }
        }
        return 0;
    }

private:
    char rooms[2][Room] = {};
    std::atomic<std::size_t> lengths[2] = {0, 0};
    std::atomic<int> shown{0};
    std::atomic<unsigned> writes{0};
    static_assert(std::atomic<std::size_t>::is_always_lock_free);
    static_assert(std::atomic<int>::is_always_lock_free);
};

}  // namespace platform
