// The one timer rule (consume_expiry, platform.h) on the sim backend: which
// expiry a wake-up serves, how many it collapses and where the schedule goes
// on, for wakes on time, late, very late and early, periodic and one-shot.
// The sim's monotonic clock is the test's, so every figure is exact.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "platform/sim.h"

namespace {

namespace platform = plc::platform;

constexpr int64_t ms = 1'000'000;

struct Wake {
    int64_t at_ns;         // the monotonic time of the wake-up
    int64_t due_ns;        // the expiry it must serve
    uint32_t collapsed;    // the expiries it must fold into it
};

struct Case {
    const char *what;
    int64_t due_100ns;  // the arm call, at monotonic 0
    int32_t period_ms;
    std::vector<Wake> wakes;
};

TEST(TimerRule, Table) {
    const Case cases[] = {
        {"on time", 200'000, 20, {{20 * ms, 20 * ms, 0}, {40 * ms, 40 * ms, 0}}},
        {"late within a period", 200'000, 20, {{25 * ms, 20 * ms, 0}, {41 * ms, 40 * ms, 0}}},
        {"late by three periods: the latest fallen, two collapsed, the rate kept",
         200'000, 20, {{75 * ms, 60 * ms, 2}, {80 * ms, 80 * ms, 0}}},
        {"early: serves the next expiry with no latency, the schedule moves on one period",
         200'000, 20, {{5 * ms, 5 * ms, 0}, {40 * ms, 40 * ms, 0}, {60 * ms, 60 * ms, 0}}},
        {"early twice: each takes one expiry", 200'000, 20,
         {{1 * ms, 1 * ms, 0}, {2 * ms, 2 * ms, 0}, {65 * ms, 60 * ms, 0}}},
        {"first expiry at once", 0, 20, {{0, 0, 0}, {20 * ms, 20 * ms, 0}}},
        {"a period of 1 ms, 10.5 ms late", 10'000, 1, {{11'500'000, 11 * ms, 10}}},
        {"one-shot: one expiry, then nothing is due", 100'000, 0, {{15 * ms, 10 * ms, 0}, {30 * ms, 30 * ms, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plc::sim::reset();
        platform::cycle_timer *t = platform::timer_create();
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(platform::timer_arm(t, c.due_100ns, c.period_ms));
        for (const Wake &w : c.wakes) {
            plc::sim::advance_monotonic_ns(w.at_ns - plc::sim::monotonic_now_ns());
            ASSERT_TRUE(plc::sim::fire());
            platform::timer_wake wake;
            ASSERT_EQ(platform::timer_wait(t, &wake), platform::wait_result::expired);
            EXPECT_EQ(wake.woke_ns, w.at_ns);
            EXPECT_EQ(wake.due_ns, w.due_ns) << "wake at " << w.at_ns;
            EXPECT_EQ(wake.collapsed, w.collapsed) << "wake at " << w.at_ns;
        }
        platform::timer_close(t);
    }
}

// The rule itself, for the edges no backend reaches through its clock.
TEST(TimerRule, FarSchedulesSaturateInsteadOfWrapping) {
    platform::timer_schedule s{INT64_MAX - 5, 20 * ms};
    platform::timer_wake w = platform::consume_expiry(s, INT64_MAX - 1);
    EXPECT_EQ(w.due_ns, INT64_MAX - 5);
    EXPECT_EQ(s.next_ns, INT64_MAX) << "nothing due rather than an expiry in the past";
    platform::timer_schedule none{};
    w = platform::consume_expiry(none, 7);
    EXPECT_EQ(w.due_ns, 7);
    EXPECT_EQ(none.next_ns, INT64_MAX);
}

}  // namespace
