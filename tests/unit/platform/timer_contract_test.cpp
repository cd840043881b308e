// The cycle timer contract of the seam (platform.h) on the real backend of
// this system (posix.cpp on Linux, win32.cpp under Wine): expiries, close
// while waiting, re-arming while another thread waits, collapsed expiries.
// Real time runs here, so nothing asserts how long anything took: only what
// a wait returned, in which order, and counts a sleep's length guarantees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "watchdog.h"

namespace {

namespace platform = plc::platform;
using namespace std::chrono_literals;

constexpr int64_t one_hour_100ns = 36'000'000'000;
constexpr int32_t one_hour_ms = 3'600'000;

template <class T>
bool still_blocked(std::future<T> &f) {
    return f.wait_for(100ms) == std::future_status::timeout;
}

// One timer per test, closed at its end; the watchdog closes it early when a
// wait that should end does not.
struct Timer {
    platform::cycle_timer *t = platform::timer_create();
    Watchdog watchdog{[this] { platform::timer_close(t); }};
    ~Timer() {
        watchdog.stop();
        platform::timer_close(t);
    }
};

platform::wait_result wait(platform::cycle_timer *t, platform::timer_wake *wake = nullptr) {
    platform::timer_wake ignored;
    return platform::timer_wait(t, wake ? wake : &ignored);
}

TEST(TimerContract, AnArmedTimerExpiresAndTheWakeServesAFallenExpiry) {
    Timer timer;
    ASSERT_NE(timer.t, nullptr);
    ASSERT_TRUE(platform::timer_arm(timer.t, 10'000, 1));  // 1 ms, then every 1 ms
    for (int i = 0; i < 3; ++i) {
        platform::timer_wake wake;
        ASSERT_EQ(wait(timer.t, &wake), platform::wait_result::expired);
        EXPECT_LE(wake.due_ns, wake.woke_ns) << "a wake-up never serves an expiry still to come";
    }
    EXPECT_FALSE(timer.watchdog.stop());
}

TEST(TimerContract, CloseEndsAPendingWaitWithClosed) {
    struct Case {
        const char *what;
        bool armed;
    };
    for (const Case c : {Case{"unarmed", false}, Case{"armed an hour ahead", true}}) {
        SCOPED_TRACE(c.what);
        Timer timer;
        ASSERT_NE(timer.t, nullptr);
        if (c.armed) {
            ASSERT_TRUE(platform::timer_arm(timer.t, one_hour_100ns, one_hour_ms));
        }
        auto waiter = std::async(std::launch::async, [&] {
            platform::timer_wake wake;
            platform::wait_result r = wait(timer.t, &wake);
            return std::pair{r, wake.collapsed};
        });
        EXPECT_TRUE(still_blocked(waiter));
        platform::timer_close(timer.t);
        auto [result, collapsed] = waiter.get();
        EXPECT_EQ(result, platform::wait_result::closed);
        EXPECT_EQ(collapsed, 0u);
        EXPECT_FALSE(timer.watchdog.stop());
    }
}

TEST(TimerContract, AClosedTimerEndsEveryLaterWaitAndRefusesArming) {
    Timer timer;
    ASSERT_NE(timer.t, nullptr);
    ASSERT_TRUE(platform::timer_arm(timer.t, 0, 1));
    platform::timer_close(timer.t);
    EXPECT_EQ(wait(timer.t), platform::wait_result::closed) << "a due expiry is not served after the close";
    EXPECT_EQ(wait(timer.t), platform::wait_result::closed);
    EXPECT_FALSE(platform::timer_arm(timer.t, 0, 1));
    EXPECT_EQ(wait(nullptr), platform::wait_result::closed);
}

TEST(TimerContract, ReArmingWhileAThreadWaitsGovernsThatWait) {
    Timer timer;
    ASSERT_NE(timer.t, nullptr);
    ASSERT_TRUE(platform::timer_arm(timer.t, one_hour_100ns, one_hour_ms));
    auto waiter = std::async(std::launch::async, [&] { return wait(timer.t); });
    ASSERT_TRUE(still_blocked(waiter));
    ASSERT_TRUE(platform::timer_arm(timer.t, 0, one_hour_ms));  // due at once
    EXPECT_EQ(waiter.get(), platform::wait_result::expired) << "the wait kept the old setting";
    EXPECT_FALSE(timer.watchdog.stop());
}

TEST(TimerContract, ArmingAnUnarmedTimerWhileAThreadWaitsEndsThatWait) {
    Timer timer;
    ASSERT_NE(timer.t, nullptr);
    auto waiter = std::async(std::launch::async, [&] { return wait(timer.t); });
    ASSERT_TRUE(still_blocked(waiter));
    ASSERT_TRUE(platform::timer_arm(timer.t, 10'000, 20));
    EXPECT_EQ(waiter.get(), platform::wait_result::expired);
    EXPECT_FALSE(timer.watchdog.stop());
}

TEST(TimerContract, APeriodOfZeroExpiresOnce) {
    Timer timer;
    ASSERT_NE(timer.t, nullptr);
    ASSERT_TRUE(platform::timer_arm(timer.t, 0, 0));
    EXPECT_EQ(wait(timer.t), platform::wait_result::expired);
    auto second = std::async(std::launch::async, [&] { return wait(timer.t); });
    EXPECT_TRUE(still_blocked(second)) << "a one-shot timer expired twice";
    platform::timer_close(timer.t);
    EXPECT_EQ(second.get(), platform::wait_result::closed);
}

TEST(TimerContract, ExpiriesThatFallWhileNobodyWaitsCollapseIntoOneWake) {
    Timer timer;
    ASSERT_NE(timer.t, nullptr);
    ASSERT_TRUE(platform::timer_arm(timer.t, 0, 1));
    ASSERT_EQ(wait(timer.t), platform::wait_result::expired);
    std::this_thread::sleep_for(30ms);  // some 30 expiries fall
    platform::timer_wake wake;
    ASSERT_EQ(wait(timer.t, &wake), platform::wait_result::expired);
    EXPECT_GE(wake.collapsed, 1u);
    EXPECT_LE(wake.due_ns, wake.woke_ns);
    EXPECT_FALSE(timer.watchdog.stop());
}

TEST(TimerContract, SlotsAreReusedAfterTheirClose) {
    for (int i = 0; i < 6; ++i) {
        platform::cycle_timer *t = platform::timer_create();
        ASSERT_NE(t, nullptr) << "creation " << i;
        ASSERT_TRUE(platform::timer_arm(t, 0, 1));
        EXPECT_EQ(wait(t), platform::wait_result::expired);
        platform::timer_close(t);
    }
}

// A waiter runs cycles on a 1 ms timer while another thread re-arms it again
// and again and a third closes it: every wait ends, the last with `closed`,
// and ThreadSanitizer sees the three meet only through the timer.
TEST(TimerContract, ArmsAndACloseRacingAWaiterEndItsLoopWithClosed) {
    Timer timer;
    ASSERT_NE(timer.t, nullptr);
    ASSERT_TRUE(platform::timer_arm(timer.t, 0, 1));
    std::atomic<int> expiries{0};
    std::atomic<bool> arming{true};
    auto waiter = std::async(std::launch::async, [&] {
        platform::timer_wake wake;
        while (platform::timer_wait(timer.t, &wake) == platform::wait_result::expired) {
            if (wake.due_ns > wake.woke_ns) return false;
            expiries.fetch_add(1);
        }
        return true;
    });
    std::thread armer([&] {
        for (int i = 0; arming.load(); ++i) {
            platform::timer_arm(timer.t, (i % 3) * 5'000, 1 + i % 2);
            std::this_thread::sleep_for(200us);
        }
    });
    // Until 50 expiries, or the waiter's early end (a fault), or a bound
    // only a hang reaches: the test then fails instead of waiting for ever.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (expiries.load() < 50 && waiter.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
    }
    EXPECT_GE(expiries.load(), 50) << "the waiter stopped seeing expiries";
    platform::timer_close(timer.t);
    EXPECT_TRUE(waiter.get()) << "a wake-up served an expiry still to come";
    arming.store(false);
    armer.join();
    EXPECT_FALSE(timer.watchdog.stop());
}

}  // namespace
