// What is said of a run's entries, in the order they were begun, whatever order they are settled
// in: each entry takes a place when it is begun, and what is said of it waits until every place
// before it has been said. The one ledger of both ends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

class Ledger {
public:
    using Place = std::uint64_t;

    // A place after every one taken before.
    Place Take() {
        slots.emplace_back();
        return first + slots.size() - 1;
    }
    // What is to be said of the place's entry (nothing, when say is empty), said once every place
    // before it has been; then what waited for it.
    void Settle(Place place, std::function<void()> say) {
        Slot& slot = slots[place - first];
        slot.settled = true;
        slot.say = std::move(say);
        while (!slots.empty() && slots.front().settled) {
            const std::function<void()> next = std::move(slots.front().say);
            slots.pop_front();
            ++first;
            if (next) {
                next();
            }
        }
    }
    // Takes a place and settles it: said at once when nothing before it waits.
    void Say(std::function<void()> say) { Settle(Take(), std::move(say)); }
    // Every place not settled is settled with nothing, so that what waited behind them is said.
    void SettleRest() {
        while (!slots.empty()) {
            Slot slot = std::move(slots.front());
            slots.pop_front();
            ++first;
            if (slot.settled && slot.say) {
                slot.say();
            }
        }
    }
    bool Empty() const { return slots.empty(); }

private:
    struct Slot {
        bool settled = false;
        std::function<void()> say;
    };
    std::deque<Slot> slots;
    Place first = 0;
};
