// Gates under contention: a take that waits is never left asleep by a release
// that came just as it registered, a gate used as a lock excludes waiting and
// trying threads alike, and a close wakes every waiter for good. The
// gate's fast path (one compare-and-exchange when nobody waits) and its slow
// path (a sleep on the futex of the gate's word) meet here on real threads; in the TSan
// leg the unprotected counter shows any ordering the gate fails to give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

namespace platform = plc::platform;
using namespace std::chrono_literals;

// The time a run may take before it counts as hung: far beyond any run
// (seconds under Wine, where each gate call is a round trip to its server),
// so only a lost wake-up or a livelock reaches it.
constexpr auto hung_after = 120s;

// Rounds times PLC_GATE_STRESS (a whole number, default 1): a stress run
// outside CI, such as the Windows build under Wine on a machine of many cores.
int rounds_of(int rounds) {
    const char *factor = std::getenv("PLC_GATE_STRESS");
    const int f = factor ? std::atoi(factor) : 1;
    return f > 1 ? rounds * f : rounds;
}

// Closes the gates if `done` is not ready in time, so that a lost wake-up
// fails the test (every blocked take returns false, and the workers end on a
// closed gate) instead of hanging it. Workers that do not end even then are
// a hang of their own: the process ends with the failure said, since their
// threads cannot be joined.
bool finished_in_time(std::future<void> &done, std::initializer_list<platform::gate *> gates,
                      std::atomic<bool> *gave_up = nullptr) {
    if (done.wait_for(hung_after) == std::future_status::ready) return true;
    if (gave_up) gave_up->store(true);
    for (platform::gate *g : gates) platform::gate_close(g);
    if (done.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the workers did not end on the closed gate\n",
                     testing::UnitTest::GetInstance()->current_test_info()->name());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return false;
}

TEST(GateContention, PingPongLosesNoWakeUp) {
    platform::gate *ping = platform::gate_create(0);
    platform::gate *pong = platform::gate_create(0);
    ASSERT_TRUE(ping && pong);
    const int rounds = rounds_of(20'000);
    std::atomic<int> served{0};
    std::thread echo([&] {
        for (int i = 0; i < rounds; ++i) {
            if (!platform::gate_take(ping)) return;
            served.fetch_add(1, std::memory_order_relaxed);
            platform::gate_release(pong);
        }
    });
    std::future<void> done = std::async(std::launch::async, [&] {
        for (int i = 0; i < rounds; ++i) {
            platform::gate_release(ping);
            if (!platform::gate_take(pong)) return;
        }
    });
    EXPECT_TRUE(finished_in_time(done, {ping, pong})) << "a wake-up was lost after " << served.load() << " rounds";
    echo.join();
    EXPECT_EQ(served.load(), rounds);
    platform::gate_close(ping);
    platform::gate_close(pong);
}

TEST(GateContention, ALockGateExcludesWaitersAndTryTakers) {
    platform::gate *lock = platform::gate_create(1);
    ASSERT_NE(lock, nullptr);
    constexpr int threads = 4;
    const int per_thread = rounds_of(5'000);
    long counter = 0;  // plain: the gate alone orders the increments
    std::atomic<int> inside{0}, overlaps{0};
    auto critical = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
    };
    std::atomic<bool> gave_up{false};
    std::future<void> done = std::async(std::launch::async, [&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int i = 0; i < per_thread;) {
                    // Half the threads try (as the PLC thread does), half wait.
                    // A failed take is a closed gate: the time limit ended
                    // the run. A failed try is a busy gate, or the same.
                    const bool trying = t % 2 != 0;
                    if (!(trying ? platform::gate_try_take(lock) : platform::gate_take(lock))) {
                        if (!trying || gave_up.load()) return;
                        std::this_thread::yield();
                        continue;
                    }
                    critical();
                    platform::gate_release(lock);
                    ++i;
                }
            });
        for (std::thread &th : pool) th.join();
    });
    ASSERT_TRUE(finished_in_time(done, {lock}, &gave_up)) << "hung after " << counter << " rounds";
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{threads} * per_thread);
    // Still a binary gate: one take, then none.
    EXPECT_TRUE(platform::gate_try_take(lock));
    EXPECT_FALSE(platform::gate_try_take(lock));
    platform::gate_close(lock);
}

TEST(GateContention, CloseWakesEveryWaiterAndLaterCallsChangeNothing) {
    platform::gate *g = platform::gate_create(0);
    ASSERT_NE(g, nullptr);
    constexpr int waiters = 3;
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < waiters; ++i)
        pool.emplace_back([&] {
            if (!platform::gate_take(g)) failed.fetch_add(1);
        });
    std::this_thread::sleep_for(20ms);  // let them wait; the result holds either way
    platform::gate_close(g);
    for (std::thread &th : pool) th.join();
    EXPECT_EQ(failed.load(), waiters);
    platform::gate_release(g);
    EXPECT_FALSE(platform::gate_try_take(g)) << "a release after the close must not open the gate";
    EXPECT_FALSE(platform::gate_take(g));
}

}  // namespace
