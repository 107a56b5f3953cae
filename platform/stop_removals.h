// The names that a stop request removes, copied into slots of the stop handler's own: the handler
// may interrupt any instruction of any thread (or run on a thread of its own), so it never reads
// a string that its owner may free meanwhile, nor a slot that is half written. Only lock-free
// atomics pass between a slot's writer and the handler.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/process.h"

namespace platform {

template <typename Char>
class StopRemovalSlots {
public:
    // Makes count slots, once, before the handler is installed or any thread adds a name. The
    // names' room is left unwritten, so that slots never used take address space alone.
    void Reserve(std::size_t count) {
        states = std::make_unique<std::atomic<State>[]>(count);
        names = std::unique_ptr<Char[]>(new Char[count * NameRoom]);
        capacity = count;
    }

    // Claims a free slot, copies the name of length characters into it and only then shows it to
    // the handler; the slot's number, or none when every slot is held, the name is too long, or
    // the handler has begun.
    std::optional<int> Add(const Char* name, std::size_t length) {
        if (length > StopRemovalLongestName) {
            return std::nullopt;
        }
        for (std::size_t index = 0; index < capacity; ++index) {
            std::atomic<State>& state = states[index];
            State expected = State::Free;
            if (!state.compare_exchange_strong(expected, State::Writing,
                                               std::memory_order_acquire)) {
                continue;
            }
            Char* room = NameOf(index);
            std::copy_n(name, length, room);
            room[length] = Char{};
            expected = State::Writing;
            // The handler closes a slot that it finds half written: nothing is held then.
            if (state.compare_exchange_strong(expected, State::Ready, std::memory_order_release)) {
                return static_cast<int>(index);
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Frees the slot that Add gave, unless the handler has taken it already (it keeps that one).
    void Forget(int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= capacity) {
            return;
        }
        State expected = State::Ready;
        states[static_cast<std::size_t>(index)].compare_exchange_strong(expected, State::Free,
                                                                        std::memory_order_acq_rel);
    }

    // For the handler alone, async-signal-safe: takes every slot, so that none changes or is
    // claimed from now on, and calls remove with the name of each that was whole.
    template <typename Remove>
    void TakeAll(Remove remove) {
        for (std::size_t index = 0; index < capacity; ++index) {
            if (states[index].exchange(State::Taken, std::memory_order_acquire) == State::Ready) {
                remove(NameOf(index));
            }
        }
    }

private:
    enum class State : unsigned char { Free, Writing, Ready, Taken };
    static_assert(std::atomic<State>::is_always_lock_free);
    static constexpr std::size_t NameRoom = StopRemovalLongestName + 1;

    Char* NameOf(std::size_t index) const { return names.get() + index * NameRoom; }

    // Set once by Reserve, before the handler or any other thread reads them.
    std::unique_ptr<std::atomic<State>[]> states;
    std::unique_ptr<Char[]> names;
    std::size_t capacity = 0;
};

}  // namespace platform
