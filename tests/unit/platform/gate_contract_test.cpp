// The gate contract of the seam (platform.h) on the real backend of this
// system (posix_sync.cpp on Linux, win32_sync.cpp under Wine): counts, a take
// that waits for a release, a release just before the close, and handles of
// closed gates after their slot was given to a new gate. Races between many
// takers, releasers and a close are in tests/unit/gate_contention_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/platform.h"

namespace {

namespace platform = plc::platform;
using namespace std::chrono_literals;

template <class T>
bool still_blocked(std::future<T> &f) {
    return f.wait_for(100ms) == std::future_status::timeout;
}

// Gates a test made, closed at its end whatever happened.
struct Gates {
    std::vector<platform::gate *> made;
    platform::gate *make(int initial) {
        platform::gate *g = platform::gate_create(initial);
        if (g) made.push_back(g);
        return g;
    }
    ~Gates() {
        for (platform::gate *g : made) platform::gate_close(g);
    }
};

TEST(GateContract, CountsWithoutWaitingTable) {
    // t: try-take, expect taken (1) or not (0); r: release; c: close.
    struct Case {
        int initial;
        const char *steps;
    };
    const Case cases[] = {
        {1, "t1 t0 r t1 t0"},        // take at 1 only
        {0, "t0 r r t1 t0"},         // a release at 1 changes nothing
        {1, "r t1 t0"},              // release of a gate at 1: still one take
        {1, "c t0 r t0"},            // closed: no take, a release changes nothing
        {0, "r c t0"},               // a pending release is not taken after the close
    };
    for (const Case &c : cases) {
        Gates gates;
        platform::gate *g = gates.make(c.initial);
        ASSERT_NE(g, nullptr);
        std::string steps = c.steps;
        for (size_t i = 0; i < steps.size(); ++i) {
            switch (steps[i]) {
            case 't': {
                bool want = steps[++i] == '1';
                EXPECT_EQ(platform::gate_try_take(g), want) << "initial " << c.initial << ", steps " << c.steps
                                                            << ", at " << i;
                break;
            }
            case 'r': platform::gate_release(g); break;
            case 'c': platform::gate_close(g); break;
            default: break;
            }
        }
    }
}

TEST(GateContract, NullHandleFindsNoGate) {
    EXPECT_FALSE(platform::gate_try_take(nullptr));
    EXPECT_FALSE(platform::gate_take(nullptr));
    platform::gate_release(nullptr);
    platform::gate_close(nullptr);
}

TEST(GateContract, TakeAtCountOneReturnsAtOnceAndAtZeroWaitsForARelease) {
    Gates gates;
    platform::gate *g = gates.make(1);
    ASSERT_TRUE(platform::gate_take(g));
    auto waiter = std::async(std::launch::async, [g] { return platform::gate_take(g); });
    EXPECT_TRUE(still_blocked(waiter));
    platform::gate_release(g);  // from a thread other than the taker's
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(platform::gate_try_take(g)) << "the waiter consumed the release";
}

TEST(GateContract, AReleaseJustBeforeTheCloseBelongsToAWaiter) {
    // As the stop does: a transfer, then at once the close. The one release
    // goes to exactly one of the waiters; the others fail.
    Gates gates;
    platform::gate *g = gates.make(0);
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [g] { return platform::gate_take(g); }));
    for (auto &w : waiters) ASSERT_TRUE(still_blocked(w));
    platform::gate_release(g);
    platform::gate_close(g);
    int taken = 0;
    for (auto &w : waiters) taken += w.get() ? 1 : 0;
    EXPECT_EQ(taken, 1);
}

// A handle kept from a gate that has been closed, used after its slot was
// given to a new gate (a stop and a new start): it finds a closed gate, and
// the new gate's count is untouched by it.
TEST(GateContract, AStaleHandleNeverReachesTheGateThatReusedItsSlot) {
    struct Case {
        const char *what;
        int new_initial;
        void (*stale_op)(platform::gate *);
        bool new_gate_at_one;  // the new gate's count afterwards
    };
    const Case cases[] = {
        {"release", 0, [](platform::gate *s) { platform::gate_release(s); }, false},
        {"try-take", 1, [](platform::gate *s) { EXPECT_FALSE(platform::gate_try_take(s)); }, true},
        {"take", 1, [](platform::gate *s) { EXPECT_FALSE(platform::gate_take(s)); }, true},
        {"close", 1, [](platform::gate *s) { platform::gate_close(s); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        platform::gate *stale = platform::gate_create(0);
        ASSERT_NE(stale, nullptr);
        platform::gate_close(stale);
        Gates gates;
        platform::gate *fresh = gates.make(c.new_initial);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(platform::gate_token_slot(fresh), platform::gate_token_slot(stale)) << "the slot was reused";
        ASSERT_NE(fresh, stale);
        c.stale_op(stale);
        EXPECT_EQ(platform::gate_try_take(fresh), c.new_gate_at_one);
        // The new gate still works as a gate.
        platform::gate_release(fresh);
        EXPECT_TRUE(platform::gate_try_take(fresh));
    }
}

TEST(GateContract, AWaiterOnAClosedGateFailsAndLeavesTheSlotsNextGateAlone) {
    platform::gate *old_gate = platform::gate_create(0);
    ASSERT_NE(old_gate, nullptr);
    auto waiter = std::async(std::launch::async, [old_gate] { return platform::gate_take(old_gate); });
    ASSERT_TRUE(still_blocked(waiter));
    platform::gate_close(old_gate);
    EXPECT_FALSE(waiter.get());
    Gates gates;
    platform::gate *fresh = gates.make(1);
    ASSERT_NE(fresh, nullptr);
    platform::gate_release(old_gate);
    EXPECT_TRUE(platform::gate_try_take(fresh));
    platform::gate_release(old_gate);
    EXPECT_FALSE(platform::gate_try_take(fresh)) << "the stale release reached the new gate";
}

}  // namespace
