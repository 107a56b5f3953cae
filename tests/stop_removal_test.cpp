// The names that a stop request removes are held in slots of the handler's own: as many as were
// reserved, each for a name up to a fixed length, and each given back by the token that took it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

// As many as the server makes room for when it starts, a few here.
constexpr int Capacity = 32;

class StopRemovalSlots : public testing::Test {
protected:
    static void SetUpTestSuite() { platform::ReserveStopRemovals(Capacity); }
};

using platform::StopRemoval;

// Holds as many names as are taken, and gives every slot back at the end.
struct Held {
    std::vector<StopRemoval> removals;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        for (const StopRemoval removal : removals) {
            platform::ForgetWhenStopped(removal);
        }
    }
    bool Take(const std::string& name) {
        const std::optional<StopRemoval> removal = platform::RemoveWhenStopped(name.c_str());
        if (removal) {
            removals.push_back(*removal);
        }
        return removal.has_value();
    }
};

TEST_F(StopRemovalSlots, EverySlotHoldsANameOfItsOwnAndOneMoreIsRefusedUntilOneIsForgotten) {
    Held held;
    for (int index = 0; index < Capacity; ++index) {
        ASSERT_TRUE(held.Take("ferry-" + std::to_string(index) + ".tmp")) << index;
    }
    for (std::size_t index = 1; index < held.removals.size(); ++index) {
        EXPECT_NE(held.removals[index], held.removals[0]) << index;
    }
    EXPECT_FALSE(held.Take("one-too-many.tmp"));

    // The slot forgotten is the one that comes free, whichever it was.
    const StopRemoval middle = held.removals[held.removals.size() / 2];
    platform::ForgetWhenStopped(middle);
    std::erase(held.removals, middle);
    ASSERT_TRUE(held.Take("in-its-place.tmp"));
    EXPECT_EQ(held.removals.back(), middle);
    EXPECT_FALSE(held.Take("again-one-too-many.tmp"));
}

TEST_F(StopRemovalSlots, ANameIsHeldUpToTheLongestThatCanBeRemoved) {
    struct Case {
        const char* name;
        std::size_t length;
        bool held;
    };
    const Case cases[] = {
        {"a short name", 12, true},
        {"the longest", platform::StopRemovalLongestName, true},
        {"a byte too long", platform::StopRemovalLongestName + 1, false},
        {"far too long", platform::StopRemovalLongestName * 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held held;
        EXPECT_EQ(held.Take(std::string(c.length, 'n')), c.held);
    }
}

}  // namespace
