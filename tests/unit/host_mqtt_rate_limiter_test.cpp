// The MQTT rate limiter: at most one message per row and window, the latest
// change always sent in a later window, every row again after a reconnect,
// and marks from another thread never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mqtt_rate_limiter.h"

namespace {

using host::mqtt::RateLimiter;
using namespace std::chrono_literals;

std::vector<uint32_t> due(RateLimiter &r, RateLimiter::Clock::time_point now, std::size_t limit = 84) {
    std::vector<uint32_t> out(limit);
    out.resize(r.take_due(now, out));
    return out;
}

TEST(MqttRateLimiter, OneMessagePerWindowAndTheLastChangeFollows) {
    RateLimiter r(10);  // 100 ms windows
    const auto t0 = RateLimiter::Clock::time_point{} + 1h;
    EXPECT_TRUE(due(r, t0).empty());
    r.mark(0);
    EXPECT_EQ(due(r, t0), std::vector<uint32_t>{0});
    // Five changes inside the window: nothing until it has passed, then one.
    for (int i = 1; i <= 5; ++i) {
        r.mark(0);
        EXPECT_TRUE(due(r, t0 + i * 10ms).empty());
    }
    EXPECT_TRUE(r.pending());
    EXPECT_EQ(due(r, t0 + 100ms), std::vector<uint32_t>{0});
    EXPECT_FALSE(r.pending());
    EXPECT_TRUE(due(r, t0 + 500ms).empty());  // no change, no message
    // Rows have windows of their own.
    r.mark(std::vector<uint32_t>{3, 1});
    EXPECT_EQ(due(r, t0 + 510ms), (std::vector<uint32_t>{1, 3}));
}

TEST(MqttRateLimiter, ReconnectSendsEveryRowAtOnceAndALimitLeavesTheRestMarked) {
    RateLimiter r(1);
    const auto t0 = RateLimiter::Clock::time_point{} + 1h;
    r.mark(5);
    EXPECT_EQ(due(r, t0).size(), 1u);
    r.mark_all();
    auto first = due(r, t0 + 1ms, 50);  // room for 50 only
    EXPECT_EQ(first.size(), 50u);
    EXPECT_EQ(first.front(), 0u);
    auto rest = due(r, t0 + 2ms);
    ASSERT_EQ(rest.size(), 34u);
    EXPECT_EQ(rest.front(), 50u);
    EXPECT_FALSE(r.pending());
}

TEST(MqttRateLimiter, MarksFromAnotherThreadAreNeverLost) {
    RateLimiter r(1000);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> last_marked{0};
    // The writer marks row 7 after each "publication" of a new value; the
    // reader's last taken round must see the last value.
    std::thread writer([&] {
        for (uint32_t v = 1; v <= 20000; ++v) {
            last_marked.store(v, std::memory_order_relaxed);
            r.mark(7);
        }
        done.store(true);
    });
    uint32_t seen = 0;
    auto now = RateLimiter::Clock::time_point{} + 1h;
    for (;;) {
        bool finished = done.load();
        now += 1ms;
        if (!due(r, now).empty()) seen = last_marked.load(std::memory_order_relaxed);
        if (finished && !r.pending()) break;
    }
    writer.join();
    EXPECT_EQ(seen, 20000u);
}

}  // namespace
