// The task monitor's figures on the sim backend, where the monotonic clock is
// the test's: the timer's expiries fall every 20 ms from the start, and a wake
// (or the end of a stalled cycle) happens at whatever time the test sets.
#include <atomic>
#include <thread>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "sim_plc.h"

namespace {

constexpr int64_t period_ns = 20'000'000;

plc_cycle_statistics statistics() {
    plc_cycle_statistics s;
    GetCycleStatistics(&s);
    return s;
}

// Moves the monotonic clock to `at_ns` (never back) and lets one cycle run.
void wake_at(int64_t at_ns) {
    plc::sim::advance_monotonic_ns(at_ns - plc::sim::monotonic_now_ns());
    ASSERT_TRUE(plc::sim::fire());
    plc::sim::wait_idle();
}

// The n-th expiry after the start (the timer is armed at monotonic 0).
int64_t due(int n) { return n * period_ns; }

TEST(TaskMonitor, LatencyIsWakeMinusTheExpiryItServes) {
    plc_test::SimPlc plc;
    const int64_t late[] = {150'000, 30'000, 900'000, 0};
    for (int i = 0; i < 4; ++i) wake_at(due(i + 1) + late[i]);

    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 4u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.latency_last_ns, 0);
    EXPECT_EQ(s.latency_min_ns, 0);
    EXPECT_EQ(s.latency_max_ns, 900'000);
    EXPECT_EQ(s.latency_mean_ns, (150'000 + 30'000 + 900'000 + 0) / 4);
}

TEST(TaskMonitor, OverrunsCountTheExpiriesAWakeCollapsed) {
    struct Case {
        int64_t wake_after_previous_ns;  // the previous wake served due(1) on time
        uint64_t overruns;
        int64_t latency_ns;
    };
    const Case cases[] = {
        {period_ns, 0, 0},                    // on time
        {period_ns + 19'999'999, 0, 19'999'999},  // late, but before the next expiry
        {2 * period_ns, 1, 0},                // one expiry passed unserved
        {3 * period_ns, 2, 0},                // fired 3 periods late: 2 overruns
        {3 * period_ns + 500'000, 2, 500'000},
        {10 * period_ns + 1, 9, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wake_after_previous_ns);
        plc_test::SimPlc plc;
        wake_at(due(1));
        wake_at(due(1) + c.wake_after_previous_ns);
        plc_cycle_statistics s = statistics();
        EXPECT_EQ(s.cycles, 2u);
        EXPECT_EQ(s.overruns, c.overruns);
        EXPECT_EQ(s.latency_last_ns, c.latency_ns);
        EXPECT_EQ(s.latency_max_ns, c.latency_ns);
    }
}

TEST(TaskMonitor, StalledCycleShowsItsExecutionTimeAndTheExpiriesItOverran) {
    plc_test::SimPlc plc;
    wake_at(due(1));  // a cycle of no time at all

    plc::sim::stall_next_wake();
    plc::sim::advance_monotonic_ns(due(2) - plc::sim::monotonic_now_ns());
    ASSERT_TRUE(plc::sim::fire());
    plc::sim::wait_stalled();
    plc::sim::advance_monotonic_ns(70'000'000);  // the cycle takes 70 ms
    plc::sim::release_stall();
    plc::sim::wait_idle();

    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 2u);
    EXPECT_EQ(s.execution_last_ns, 70'000'000);
    EXPECT_EQ(s.execution_max_ns, 70'000'000);
    EXPECT_EQ(s.execution_min_ns, 0);
    EXPECT_EQ(s.execution_mean_ns, 35'000'000);
    EXPECT_EQ(s.overruns, 0u);  // not yet: the next wake finds them

    // The cycle ended at 110 ms: the expiries of 60, 80 and 100 ms have
    // fallen; the wake serves 100 ms (10 ms late) and collapses two.
    wake_at(plc::sim::monotonic_now_ns());
    s = statistics();
    EXPECT_EQ(s.cycles, 3u);
    EXPECT_EQ(s.overruns, 2u);
    EXPECT_EQ(s.latency_last_ns, 10'000'000);
}

TEST(TaskMonitor, ResetShowsZerosAtOnceAndCountsOnlyLaterCycles) {
    plc_test::SimPlc plc;
    wake_at(due(1) + 800'000);
    wake_at(due(4));  // two overruns
    ASSERT_EQ(statistics().cycles, 2u);

    ResetCycleStatistics();
    plc_cycle_statistics s = statistics();
    EXPECT_EQ(s.cycles, 0u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.latency_max_ns, 0);
    EXPECT_EQ(s.latency_last_ns, 0);

    wake_at(due(5) + 40'000);
    s = statistics();
    EXPECT_EQ(s.cycles, 1u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.latency_min_ns, 40'000);
    EXPECT_EQ(s.latency_max_ns, 40'000);
    EXPECT_EQ(s.latency_mean_ns, 40'000);

    GetCycleStatistics(nullptr);  // accepted, does nothing
}

TEST(TaskMonitor, FinalCycleCountsWithoutLatencyAndAStartCountsAfresh) {
    {
        plc_test::SimPlc plc;
        wake_at(due(1) + 200'000);
        wake_at(due(2) + 400'000);
        plc.stop();
        plc_cycle_statistics s = statistics();
        EXPECT_EQ(s.cycles, 3u);  // the final cycle after the stop
        EXPECT_EQ(s.latency_mean_ns, 300'000);
        EXPECT_EQ(s.latency_last_ns, 400'000);
    }
    plc_test::SimPlc again;  // the new PLC thread starts from zero
    EXPECT_EQ(statistics().cycles, 0u);
    wake_at(due(1) + 5'000);
    EXPECT_EQ(statistics().cycles, 1u);
    EXPECT_EQ(statistics().latency_max_ns, 5'000);
}

// Cycle k wakes k us late, so every consistent snapshot satisfies
// last = cycles us, max = last, min = 1 us and mean = (cycles + 1) / 2 us.
// A snapshot mixed from two publications breaks one of them.
TEST(TaskMonitor, ConcurrentReaderAlwaysSeesOneConsistentSnapshot) {
    plc_test::SimPlc plc;
    std::atomic<bool> done{false};
    std::atomic<long> snapshots{0}, torn{0};
    std::thread reader([&] {
        uint64_t previous = 0;
        while (!done.load()) {
            plc_cycle_statistics s = statistics();
            snapshots.fetch_add(1);
            if (s.cycles < previous) torn.fetch_add(1);
            previous = s.cycles;
            if (s.cycles == 0) continue;
            auto n = static_cast<int64_t>(s.cycles);
            bool consistent = s.latency_last_ns == n * 1'000 && s.latency_max_ns == n * 1'000 &&
                              s.latency_min_ns == 1'000 && s.latency_mean_ns == (n + 1) * 1'000 / 2 &&
                              s.overruns == 0 && s.execution_max_ns == 0;
            if (!consistent) torn.fetch_add(1);
        }
    });
    constexpr int cycles = 1000;
    for (int k = 1; k <= cycles; ++k) wake_at(due(k) + k * 1'000);
    // Let the reader see the final figures at least once.
    long seen = snapshots.load();
    for (int i = 0; i < 10'000'000 && snapshots.load() < seen + 2; ++i) std::this_thread::yield();
    done.store(true);
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(snapshots.load(), 0);
    EXPECT_EQ(statistics().cycles, static_cast<uint64_t>(cycles));
}

}  // namespace

// The debug sample's hand-off counts apart from the program's time: here the
// clock moves only while the debug thread is being woken (3 ms) and while a
// stalled cycle runs (5 ms), so each figure is exact.
namespace {
std::atomic<int64_t> hand_off_advance_ns{0};
void advance_during_hand_off(plc::schedule_point point) {
    if (point == plc::schedule_point::debug_sample_handed_off)
        plc::sim::advance_monotonic_ns(hand_off_advance_ns.load());
}
}  // namespace

TEST(TaskMonitor, HandOffToAWaitingDebugThreadCountsApartFromTheProgram) {
    plc_test::SimPlc plc;
    hand_off_advance_ns = 3'000'000;
    plc::sim::set_schedule_hook(advance_during_hand_off);
    suspendDebug(0);
    RegisterDebugVariable(0, nullptr);
    resumeDebug();

    // One sample handed to a waiting debug thread, then one while that thread
    // still holds it (no hand-off: the retain pass runs instead).
    std::thread host([] {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    });
    wake_at(due(1));
    host.join();
    wake_at(due(2));
    plc_cycle_cost c{};
    GetCycleCost(&c);
    EXPECT_EQ(c.cycles, 2u);
    EXPECT_EQ(c.hand_offs, 1u);
    EXPECT_EQ(c.hand_off_last_ns, 3'000'000);
    EXPECT_EQ(c.program_max_ns, 0);
    EXPECT_EQ(statistics().execution_max_ns, 3'000'000);

    // A 5 ms cycle that hands a sample over: execution 8 ms, program 5 ms.
    FreeDebugData();
    std::thread again([] {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    });
    plc::sim::stall_next_wake();
    plc::sim::advance_monotonic_ns(due(3) - plc::sim::monotonic_now_ns());
    ASSERT_TRUE(plc::sim::fire());
    plc::sim::wait_stalled();
    plc::sim::advance_monotonic_ns(5'000'000);
    plc::sim::release_stall();
    plc::sim::wait_idle();
    again.join();
    FreeDebugData();

    plc_cycle_statistics s = statistics();
    GetCycleCost(&c);
    EXPECT_EQ(s.execution_last_ns, 8'000'000);
    EXPECT_EQ(c.cycles, 3u);
    EXPECT_EQ(c.program_last_ns, 5'000'000);
    EXPECT_EQ(c.program_mean_ns, 5'000'000 / 3);
    EXPECT_EQ(c.hand_offs, 2u);
    EXPECT_EQ(c.hand_off_min_ns, 3'000'000);
    EXPECT_EQ(c.hand_off_mean_ns, 3'000'000);

    // A reset clears both views together.
    ResetCycleStatistics();
    GetCycleCost(&c);
    EXPECT_EQ(c.cycles, 0u);
    EXPECT_EQ(c.hand_offs, 0u);
    EXPECT_EQ(c.hand_off_max_ns, 0);
    plc::sim::set_schedule_hook(nullptr);
    GetCycleCost(nullptr);  // accepted, does nothing
}
