// Start, stop, the PLC thread and the scan cycle, on the sim backend with the
// cycle's hooks replaced by recorders.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "recording_hooks.h"

namespace {

using strings = std::vector<std::string>;

// Log entries of one scan cycle, in the order they are made. The tick is the count after the cycle
// has advanced it, so the first cycle from 0 logs config_run__(1).
const strings cycle_calls(uint32_t tick) {
    return {"__retrieve_py_ext", "config_run__(" + std::to_string(tick) + ")", "__publish_debug",
            "__publish_py_ext"};
}

strings concat(std::initializer_list<strings> parts) {
    strings all;
    for (const strings &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// There is no TearDown that stops the PLC, so a test that starts it must also call stopPLC, which
// adds a final cycle to the log and to __tick.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        plc::sim::reset();
        hooks::clear();
    }
    // ASSERT_EQ returns from the function it stands in, so this helper has to be void, and after a
    // failure here the calling test still goes on.
    void start() { ASSERT_EQ(startPLC(0, nullptr), 0); }
};

TEST_F(Lifecycle, StartRunsTheInitChainArmsTheTimerAndRunsNoCycleYet) {
    start();
    EXPECT_EQ(hooks::calls(), (strings{"config_init__", "__init_debug", "__init_py_ext"}));
    auto arms = plc::sim::arm_calls();
    ASSERT_EQ(arms.size(), 1u);
    // The due time counts 100 ns units: 20'000'000 ns / 100 = 200'000. The first cycle is thus due
    // a full period after the start, not at once.
    EXPECT_EQ(arms[0].due_100ns, 200'000);  // one tick period, 20 ms
    EXPECT_EQ(arms[0].period_ms, 20);
    EXPECT_EQ(__tick, 0u);
    stopPLC();
}

TEST_F(Lifecycle, EachCycleRunsItsStepsInOrderAndStopRunsOneFinalCycleThenCleanup) {
    start();
    // Drops the entries of the init chain, so that the comparison below begins with the first
    // cycle.
    hooks::clear();
    plc::sim::cycle();
    plc::sim::cycle();
    stopPLC();
    // Two fired cycles log ticks 1 and 2, and stopPLC itself runs the one with tick 3. Cleanup
    // goes in the reverse order of the init chain, Python before debug.
    EXPECT_EQ(hooks::calls(),
              concat({cycle_calls(1), cycle_calls(2), cycle_calls(3), {"__cleanup_py_ext", "__cleanup_debug"}}));
}

TEST_F(Lifecycle, ExactlyOneFinalCycleSeesTheShutdownFlag) {
    start();
    plc::sim::cycle();
    plc::sim::cycle();
    plc::sim::cycle();
    stopPLC();
    auto runs = hooks::runs();
    ASSERT_EQ(runs.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].shutdown, 0) << "cycle " << i + 1;
        EXPECT_EQ(runs[i].force_save, 0) << "cycle " << i + 1;
    }
    // Index 3 is the cycle run by stopPLC. Both flags must already be up when its config_run__
    // executes, since that is the moment the recorder samples them.
    EXPECT_EQ(runs[3].shutdown, 1);
    EXPECT_EQ(runs[3].force_save, 1);
    EXPECT_EQ(ForceSaveRetainReq(), 1) << "the flag stays set after the stop";
}

TEST_F(Lifecycle, CleanupSkipsThePythonSideUntilTheInitChainHasRun) {
    __cleanup();
    EXPECT_EQ(hooks::calls(), (strings{"__cleanup_debug"}));
    hooks::clear();
    // __init is called directly, without startPLC, so the log holds the init chain and the cleanup
    // but no cycle.
    ASSERT_EQ(__init(0, nullptr), 0);
    __cleanup();
    EXPECT_EQ(hooks::calls(),
              (strings{"config_init__", "__init_debug", "__init_py_ext", "__cleanup_py_ext", "__cleanup_debug"}));
}

TEST_F(Lifecycle, AFailingPythonInitFailsTheStartWithoutArmingOrAThread) {
    hooks::set_init_py_ext_result(7);
    // startPLC answers with its own 1 and does not pass on the hook's 7.
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_TRUE(plc::sim::arm_calls().empty());
    // The thread would be the sixth creation, so a count of 5 shows that the start gave up before
    // reaching it.
    EXPECT_EQ(plc::sim::creations(), 5) << "four gates and the timer, no thread";
}

TEST_F(Lifecycle, ASecondStartContinuesTheTick) {
    start();
    plc::sim::cycle();
    plc::sim::cycle();
    stopPLC();  // final cycle: tick 3
    hooks::clear();
    start();
    plc::sim::cycle();
    stopPLC();
    auto calls = hooks::calls();
    ASSERT_GE(calls.size(), 5u);
    // Entries 0 to 2 are the init chain and entry 3 is __retrieve_py_ext. The earlier run ended at
    // tick 3, so this cycle carries 4 instead of starting over at 1.
    EXPECT_EQ(calls[4], "config_run__(4)") << "after the init chain and the retrieve step";
}

TEST_F(Lifecycle, ExpiriesDuringALongCycleCollapseIntoOneMoreCycle) {
    start();
    // Has to come before fire(), as it is the next wake-up that gets held. wait_stalled() then
    // makes sure the cycle is really held before the later expiries arrive.
    plc::sim::stall_next_wake();
    ASSERT_TRUE(plc::sim::fire());
    plc::sim::wait_stalled();
    // Three more periods pass while the first cycle is held up.
    plc::sim::fire();
    plc::sim::fire();
    plc::sim::fire();
    plc::sim::release_stall();
    plc::sim::wait_idle();
    // Four expiries give two cycles: expiries are not counted, so those that pass during a held
    // cycle leave just one pending wake-up.
    EXPECT_EQ(__tick, 2u) << "one cycle for the stalled wake-up and one for all later expiries";
    stopPLC();
}

TEST_F(Lifecycle, EveryCycleStampsTheWallClock) {
    plc::sim::set_wall_clock(1'766'404'800, 0);  // 2025-12-22 12:00:00 UTC
    start();
    plc::sim::cycle(250);
    // The stamp lies 250 ms past the clock set above, hence the same second and 250 * 1'000'000
    // ns.
    EXPECT_EQ(__CURRENT_TIME.tv_sec, 1'766'404'800);
    EXPECT_EQ(__CURRENT_TIME.tv_nsec, 250'000'000);
    // A step of the clock shows from the next cycle on, unsmoothed.
    plc::sim::set_wall_clock(1'000'000'000, 999);
    plc::sim::cycle(0);
    EXPECT_EQ(__CURRENT_TIME.tv_sec, 1'000'000'000);
    EXPECT_EQ(__CURRENT_TIME.tv_nsec, 999'000'000);
    stopPLC();
}

TEST(LifecycleTime, GetTimeHasMillisecondResolution) {
    plc::sim::reset();
    plc::sim::set_wall_clock(43'200, 250);  // 12:00:00.250 UTC
    // Starts from -1 in both fields, values no correct result has, so a field left unwritten would
    // show.
    plc_timespec now{-1, -1};
    PLC_GetTime(&now);
    EXPECT_EQ(now.tv_sec, 43'200);
    EXPECT_EQ(now.tv_nsec, 250'000'000);
}

// ---- the tick count -------------------------------------------------------------

struct TickCase {
    // Modulus applied to the tick; 0 means no reduction, and the count then runs through the full
    // 32 bits.
    uint32_t greatest;
    uint32_t start;
    // Ticks passed to config_run__, one per cycle; the length also sets how many cycles the test
    // fires.
    std::vector<uint32_t> expected;
};

class TickWrap : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickWrap, CyclesPassTheReducedTickToTheConfiguration) {
    const TickCase &c = GetParam();
    plc::sim::reset();
    hooks::clear();
    greatest_tick_count__ = c.greatest;
    // Set before startPLC, while no PLC thread exists that could advance the tick at the same
    // time.
    __tick = c.start;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    for (size_t i = 0; i < c.expected.size(); ++i) plc::sim::cycle();
    strings runs;
    for (const std::string &call : hooks::calls())
        if (call.rfind("config_run__", 0) == 0) runs.push_back(call);
    strings expected;
    for (uint32_t t : c.expected) expected.push_back("config_run__(" + std::to_string(t) + ")");
    // Compared before stopPLC, because the final cycle would add one more config_run__ entry than
    // the table lists.
    EXPECT_EQ(runs, expected);
    stopPLC();
}

// With modulus 3 the ticks go 1, 2, then 3 % 3 = 0. With modulus 1 each tick reduces to 0. In the
// last row 4'294'967'294 + 1 is the greatest uint32_t, and the next step wraps to 0.
INSTANTIATE_TEST_SUITE_P(Table, TickWrap,
                         ::testing::Values(TickCase{3, 0, {1, 2, 0, 1, 2, 0}}, TickCase{1, 0, {0, 0, 0}},
                                           TickCase{0, 0, {1, 2, 3}},
                                           TickCase{0, 4'294'967'294u, {4'294'967'295u, 0, 1}}));

// ---- timer arming ------------------------------------------------------------------

TEST(LifecycleTicktime, AZeroTickPeriodBecomesOneMillisecond) {
    plc::sim::reset();
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // The start writes the replacement back into the global, so code reading common_ticktime__
    // later sees 1'000'000 ns and not 0.
    EXPECT_EQ(common_ticktime__, 1'000'000u);
    auto arms = plc::sim::arm_calls();
    ASSERT_EQ(arms.size(), 1u);
    EXPECT_EQ(arms[0].due_100ns, 10'000);
    EXPECT_EQ(arms[0].period_ms, 1);
    stopPLC();
}

struct ArmCase {
    uint64_t delay_ns;
    uint64_t period_ns;
    int64_t due_100ns;
    int32_t period_ms;
};

class SetTimer : public ::testing::TestWithParam<ArmCase> {};

TEST_P(SetTimer, RoundsTheDelayTo100nsAndThePeriodToWholeMilliseconds) {
    const ArmCase &c = GetParam();
    plc::sim::reset();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // Forgets the arming done by startPLC, leaving the explicit PLC_SetTimer call as the only one
    // recorded.
    plc::sim::clear_arm_calls();
    PLC_SetTimer(c.delay_ns, c.period_ns);
    auto arms = plc::sim::arm_calls();
    ASSERT_EQ(arms.size(), 1u);
    EXPECT_EQ(arms[0].due_100ns, c.due_100ns);
    EXPECT_EQ(arms[0].period_ms, c.period_ms);
    stopPLC();
}

// Both values are cut off, not rounded to nearest: 1'999'999 ns gives 19'999 units and 1 ms. A
// period below 1 ms, 0 included, becomes 1. A delay that is negative when read as signed gives 0,
// the same as one too short for a single unit.
INSTANTIATE_TEST_SUITE_P(Table, SetTimer,
                         ::testing::Values(ArmCase{500'000, 500'000, 5'000, 1},
                                           ArmCase{1'999'999, 1'999'999, 19'999, 1},
                                           ArmCase{2'000'000, 2'000'000, 20'000, 2},
                                           ArmCase{99, 20'000'000, 0, 20},  // below 100 ns: at once
                                           ArmCase{static_cast<uint64_t>(-5'000'000), 20'000'000, 0, 20},
                                           ArmCase{20'000'000, 0, 200'000, 1}));

TEST(LifecycleArmFailure, ARefusedArmingIsReportedAndTheStartStillSucceeds) {
    plc::sim::reset();
    hooks::clear();
    // The refusal stays in force until fail_arm(0); 87 is the error code that appears in the
    // printed line.
    plc::sim::fail_arm(87);
    testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SetWaitableTimer failed (87)\n");
    EXPECT_FALSE(plc::sim::fire()) << "an unarmed timer does not expire";
    // Re-arming (as tick alignment does) lets the cycle start.
    plc::sim::fail_arm(0);
    PLC_SetTimer(20'000'000, 20'000'000);
    plc::sim::cycle();
    EXPECT_EQ(__tick, 1u);
    stopPLC();
    EXPECT_EQ(__tick, 2u) << "the final cycle still runs";
}

// ---- calls out of order ----------------------------------------------------------------

// A second start while the PLC runs and a stop with no PLC running are
// refused with a line each; the running PLC keeps its gates, its timer and
// its one thread, so it goes on at one cycle per expiry.
TEST_F(Lifecycle, ASecondStartWhileRunningIsRefusedAndThePlcCyclesOnUntouched) {
    start();
    plc::sim::cycle();
    // Handles are saved before the refused call, so the comparisons below would notice a gate,
    // timer or thread replaced by it.
    const plc_handle gate = debug_sem, timer = PLC_timer;
    const plc_thread_handle thread = PLC_thread;
    hooks::clear();
    testing::internal::CaptureStdout();
    EXPECT_NE(startPLC(0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "startPLC refused: the PLC is already started\n");
    EXPECT_TRUE(hooks::calls().empty()) << "the init chain ran again";
    EXPECT_EQ(plc::sim::arm_calls().size(), 1u) << "the timer was armed again";
    EXPECT_EQ(debug_sem, gate);
    EXPECT_EQ(PLC_timer, timer);
    EXPECT_EQ(PLC_thread, thread);
    for (int i = 0; i < 5; ++i) plc::sim::cycle();
    // One cycle before the refused start and five after it. A second thread or a second arming
    // could upset this count.
    EXPECT_EQ(__tick, 6u) << "one cycle per expiry, as before the refused call";
    stopPLC();
    EXPECT_EQ(__tick, 7u) << "one final cycle";
}

TEST_F(Lifecycle, AStopWithNoPlcRunningIsRefusedAndAStartAfterItWorks) {
    testing::internal::CaptureStdout();
    stopPLC();  // before any start
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "stopPLC refused: the PLC is not running\n");
    start();
    plc::sim::cycle();
    stopPLC();
    hooks::clear();
    testing::internal::CaptureStdout();
    stopPLC();  // twice
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "stopPLC refused: the PLC is not running\n");
    EXPECT_TRUE(hooks::calls().empty()) << "a refused stop ran a cycle or the cleanup";
    // The count carries over from the earlier run, so the check below is relative to it.
    const uint32_t tick = __tick;
    start();
    plc::sim::cycle();
    plc::sim::cycle();
    EXPECT_EQ(__tick, tick + 2);
    stopPLC();
}

// A start that failed leaves the PLC stopped: nothing to stop, and the next
// start may try again.
TEST_F(Lifecycle, AFailedStartLeavesNothingToStopAndCanBeTriedAgain) {
    // Creation 6 is the thread, so gates, timer and arming have already succeeded when this start
    // fails.
    plc::sim::fail_creation(6, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    stopPLC();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "startPLC CreateThread error: 8\nstopPLC refused: the PLC is not running\n");
    start();
    plc::sim::cycle();
    EXPECT_GE(__tick, 1u);
    stopPLC();
}

// Gates and timers live in small static pools: a failed start that kept its
// gates and timer open would use the pools up, and after a few failed starts
// (a thread limit reached for a while, say) no start could ever succeed again.
TEST_F(Lifecycle, FailedStartsGiveBackWhatTheyMadeSoALaterStartWorks) {
    testing::internal::CaptureStdout();
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Creation 2 fails with one gate made, 5 with four gates made, and 6 with the four gates
        // and the timer made. Each leaves a different set to give back.
        for (int nth : {2, 5, 6}) {  // after a gate, after the timer, at the thread
            plc::sim::reset();
            plc::sim::fail_creation(nth, 11);
            EXPECT_EQ(startPLC(0, nullptr), 1) << "creation " << nth << ", attempt " << attempt;
        }
    }
    testing::internal::GetCapturedStdout();
    plc::sim::reset();
    start();
    plc::sim::cycle();
    const uint32_t tick = __tick;
    plc::sim::cycle();
    EXPECT_EQ(__tick, tick + 1);
    stopPLC();
}

// ---- start-up failures ---------------------------------------------------------------

struct FailCase {
    // Position of the failing creation, counted from 1 since the last reset.
    int nth;
    const char *message;
};

class StartFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(StartFailure, PrintsOneLineReturnsOneAndCreatesNothingAfterTheFailingStep) {
    const FailCase &c = GetParam();
    plc::sim::reset();
    hooks::clear();
    plc::sim::fail_creation(c.nth, 1455);
    testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    std::string expected = c.message;
    // Each message in the table needs its %d: without one, find returns npos and replace throws.
    expected.replace(expected.find("%d"), 2, "1455");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(plc::sim::creations(), c.nth) << "no creation after the failing one";
    bool initialised = !hooks::calls().empty();
    EXPECT_EQ(initialised, c.nth == 6) << "the init chain runs only once gates and timer exist";
    // The timer is armed before the thread is created, so a failure at step 6 still leaves an arm
    // call on record.
    EXPECT_EQ(plc::sim::arm_calls().empty(), c.nth != 6);
}

// Rows follow the order in which startPLC creates things; a change of that order has to be made
// here too.
INSTANTIATE_TEST_SUITE_P(Table, StartFailure,
                         ::testing::Values(FailCase{1, "startPLC CreateSemaphore debug_sem error: %d\n"},
                                           FailCase{2, "startPLC CreateSemaphore debug_wait_sem error: %d\n"},
                                           FailCase{3, "startPLC CreateSemaphore python_sem error: %d\n"},
                                           FailCase{4, "startPLC CreateSemaphore python_wait_sem error: %d\n"},
                                           FailCase{5, "CreateWaitableTimer failed (%d)\n"},
                                           // A PLC thread that cannot be created fails the start.
                                           FailCase{6, "startPLC CreateThread error: %d\n"}));

}  // namespace
