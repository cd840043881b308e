// Alignment of the cycle to a master tick, on the sim backend: the wall clock
// is set by the test, cycles are fired one at a time, and the timer's arm
// calls are read back (first delay in 100 ns units, period in ms). The tick
// period is 20 ms. Each test runs in a process of its own, so align_tick's
// state starts not calibrated and __tick starts at 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "recording_hooks.h"
#include "temp_workdir.h"

namespace {

// One arm call: first delay in 100 ns units, period in ms.
using setting = std::pair<int64_t, int32_t>;
using settings = std::vector<setting>;

constexpr int64_t base_ms = 1'700'000'000'000;  // some instant in 2023

// A started PLC on the sim clock; times are ms after base_ms.
class TickAlign : public ::testing::Test {
protected:
    void SetUp() override {
        plc::sim::reset();
        hooks::clear();
        at(0);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        plc::sim::clear_arm_calls();
    }
    void TearDown() override { stopPLC(); }

    static void at(int64_t ms) {
        int64_t t = base_ms + ms;
        plc::sim::set_wall_clock(t / 1000, static_cast<int32_t>(t % 1000));
    }
    // One cycle whose stamp is `ms`.
    static void cycle_at(int64_t ms) {
        at(ms);
        ASSERT_TRUE(plc::sim::fire());
        plc::sim::wait_idle();
    }
    static void call_at(int64_t ms, int phase_percent) {
        at(ms);
        align_tick(phase_percent);
    }
    // Calibration calls at each of `times`.
    static void calibrate(const std::vector<int64_t> &times) {
        for (int64_t t : times) call_at(t, -1);
    }
    static settings arms() {
        settings all;
        for (const plc::sim::arm_call &a : plc::sim::arm_calls()) all.emplace_back(a.due_100ns, a.period_ms);
        return all;
    }

    plc_test::TempWorkdir dir_;
};

// ---- the worked cases, one measurement each ------------------------------------------

struct AlignCase {
    const char *name;
    std::vector<int64_t> calibration_ms;  // negative calls
    int64_t cycle_ms;                     // start of the current cycle
    int64_t close_ms;                     // the call that closes and aligns
    int phase_percent;
    setting expected;
    bool second_call_rearms;  // a repeat call in the same cycle arms again (Nticks > 0)
};

void PrintTo(const AlignCase &c, std::ostream *os) { *os << c.name; }

const AlignCase align_cases[] = {
    // Tsync 100 ms: Nticks 5, FreqCorr 0; elapsed 5 ms, tick length 21 ms.
    {"FiveTicksPhase0", {0, 100, 200, 300}, 395, 400, 0, {160'000, 21}, true},
    // Phase offset 10 ms: tick length 19 ms.
    {"FiveTicksPhase50", {0, 100, 200, 300}, 395, 400, 50, {140'000, 19}, true},
    // Tsync 21 ms: Nticks 1, FreqCorr 1 ms; elapsed 3 ms, tick length 24 ms,
    // the repeat is the corrected period 21 ms.
    {"OneTickCorrected", {0}, 18, 21, 0, {210'000, 21}, true},
    // Tsync 8 ms: Nticks 0, FreqCorr 4 ms; elapsed 2 ms, phase 25: 2 - 2 + 4 + 20.
    {"ShorterThanOneTick", {0}, 6, 8, 25, {220'000, 24}, false},
    // Tsync 10 ms divides the tick period: FreqCorr 10 ms, so 30 ms, not 20.
    {"DividesTheTickPeriod", {0, 10, 20, 30}, 38, 40, 0, {300'000, 32}, false},
    // One negative call, the closing one 40 ms later: k 1, Tsync 40 ms, Nticks 2;
    // elapsed 4 ms: tick length 20 + 4 / 2 = 22 ms.
    {"SingleIntervalOf40", {0}, 36, 40, 0, {180'000, 22}, true},
    // Span 200 ms over 3 intervals: Tsync 66,666,666 ns, Nticks 3, FreqCorr
    // 6,666,666; elapsed 2 ms: tick length 20,000,000 + 8,666,666 / 3.
    {"UnevenMasterInterval", {0, 100, 150}, 198, 200, 0, {208'888, 22}, true},
    // Tsync 222 ms: Nticks 11, FreqCorr 2 ms, corrected 20,181,818; phase 50,
    // elapsed 4 ms: (4,000,000 - 10,090,909 + 2,000,000) / 11 = -371,900 when
    // truncated toward zero (-371,901 rounded down would give 156,280).
    {"NegativeCorrectionTruncatesTowardZero", {0}, 218, 222, 50, {156'281, 19}, true},
};

class AlignCases : public TickAlign, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(AlignCases, ClosingCallArmsTheComputedDelayAndPeriod) {
    const AlignCase &c = GetParam();
    calibrate(c.calibration_ms);
    cycle_at(c.cycle_ms);
    call_at(c.close_ms, c.phase_percent);
    ASSERT_EQ(arms(), (settings{c.expected}));

    // A second call before the next cycle starts: again the same setting
    // while the master interval spans whole ticks, nothing otherwise.
    call_at(c.close_ms, c.phase_percent);
    settings expected{c.expected};
    if (c.second_call_rearms) expected.push_back(c.expected);
    EXPECT_EQ(arms(), expected);
}

INSTANTIATE_TEST_SUITE_P(Examples, AlignCases, ::testing::ValuesIn(align_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the state machine -----------------------------------------------------------------

TEST_F(TickAlign, CallsWithZeroOrMoreBeforeAnyCalibrationChangeNothing) {
    cycle_at(20);
    for (int phase : {0, 50, 100}) call_at(25, phase);
    EXPECT_TRUE(arms().empty());
    // The state is still not calibrated: the next negative call opens the
    // measurement, and it closes exactly as a fresh one would.
    calibrate({100, 200, 300, 400});
    cycle_at(495);
    call_at(500, 0);
    EXPECT_EQ(arms(), (settings{{160'000, 21}}));
}

TEST_F(TickAlign, CalibratedAlignmentsUseTheLastMeasurement) {
    calibrate({0, 100, 200, 300});
    cycle_at(395);
    call_at(400, 0);
    // Later master events re-align against the same Tsync.
    cycle_at(480);
    call_at(500, 0);   // elapsed 20 ms: tick length 24 ms
    cycle_at(600);
    call_at(600, 50);  // elapsed 0, offset 10 ms: tick length 18 ms
    EXPECT_EQ(arms(), (settings{{160'000, 21}, {40'000, 24}, {180'000, 18}}));
}

TEST_F(TickAlign, NegativeCallAfterCalibrationRestartsTheMeasurementFromThatCall) {
    calibrate({0, 100, 200, 300});
    cycle_at(395);
    call_at(400, 0);
    ASSERT_EQ(arms().size(), 1u);
    // A new measurement opens at 1000; the call at 1040 closes it: k 1,
    // Tsync 40 ms (not 1040 / 5 counted from the old opening), Nticks 2.
    call_at(1000, -1);
    cycle_at(1036);
    call_at(1040, 0);
    EXPECT_EQ(arms(), (settings{{160'000, 21}, {180'000, 22}}));
}

TEST_F(TickAlign, StateSurvivesStopAndStart) {
    calibrate({0, 100, 200, 300});
    stopPLC();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    plc::sim::clear_arm_calls();
    cycle_at(395);
    call_at(400, 0);
    EXPECT_EQ(arms(), (settings{{160'000, 21}}));
}

// ---- at most one alignment per cycle while Nticks <= 0 ---------------------------------

TEST_F(TickAlign, NoAlignmentBeforeTheFirstCycleWhileTheMasterIsFaster) {
    ASSERT_EQ(__tick, 0u);
    calibrate({0});
    call_at(8, 25);  // closes: Tsync 8 ms, Nticks 0; __tick 0 is not past last_tick
    call_at(16, 25);
    EXPECT_TRUE(arms().empty());
    cycle_at(20);
    call_at(22, 25);  // the measurement stands: elapsed 2 ms, as in the worked case
    EXPECT_EQ(arms(), (settings{{220'000, 24}}));
}

TEST_F(TickAlign, OnceTheCycleCountWrapsNoAlignmentUntilItPassesTheLastAlignedCount) {
    stopPLC();
    __tick = 0xFFFF'FFFDu;  // no PLC thread yet
    ASSERT_EQ(startPLC(0, nullptr), 0);
    plc::sim::clear_arm_calls();
    calibrate({0});
    // Each step: one cycle (its __tick), then a call 2 ms into it.
    struct Step {
        uint32_t tick;
        bool arms;
    };
    const Step steps[] = {{0xFFFF'FFFEu, true}, {0xFFFF'FFFFu, true}, {0u, false}, {1u, false}, {2u, false}};
    int64_t t = 6;
    size_t expected_arms = 0;
    for (const Step &s : steps) {
        cycle_at(t);
        ASSERT_EQ(__tick, s.tick);
        call_at(t + 2, 25);
        if (s.arms) ++expected_arms;
        EXPECT_EQ(arms().size(), expected_arms) << "after the call in cycle " << s.tick;
        t += 20;
    }
}

// ---- measurements that are discarded ---------------------------------------------------

struct DiscardCase {
    const char *name;
    std::vector<int64_t> calibration_ms;
    int64_t close_ms;
};

void PrintTo(const DiscardCase &c, std::ostream *os) { *os << c.name; }

const DiscardCase discard_cases[] = {
    {"AllCallsInOneMillisecond", {100, 100, 100}, 100},
    {"SingleIntervalOfZero", {100}, 100},
    {"ClockSteppedBack", {100, 200, 300}, 50},
    {"ClockSteppedBackBySeconds", {5'000}, 1'000},
};

class DiscardCases : public TickAlign, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardCases, MeasurementWithoutPositiveIntervalIsDiscardedAndArmsNothing) {
    const DiscardCase &c = GetParam();
    cycle_at(0);
    calibrate(c.calibration_ms);
    call_at(c.close_ms, 0);
    EXPECT_TRUE(arms().empty());
    // Back to not calibrated: a call with 0 or more still does nothing ...
    call_at(c.close_ms + 1, 0);
    EXPECT_TRUE(arms().empty());
    // ... and a new measurement works as a fresh one.
    calibrate({10'000, 10'100, 10'200, 10'300});
    cycle_at(10'395);
    call_at(10'400, 0);
    EXPECT_EQ(arms(), (settings{{160'000, 21}}));
}

INSTANTIATE_TEST_SUITE_P(Mends, DiscardCases, ::testing::ValuesIn(discard_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TickAlign, DiscardedMeasurementAfterCalibrationLeavesTheTimerAsItIs) {
    calibrate({0, 100, 200, 300});
    cycle_at(395);
    call_at(400, 0);
    ASSERT_EQ(arms().size(), 1u);
    call_at(1000, -1);
    call_at(1000, 0);  // same millisecond: discarded
    call_at(1100, 0);  // not calibrated any more
    EXPECT_EQ(arms().size(), 1u);
}

// ---- long and odd delays ---------------------------------------------------------------

struct DelayCase {
    const char *name;
    int64_t cycle_ms;
    int64_t call_ms;
    int phase_percent;
    setting expected;
};

void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.name; }

// All after a measurement of Tsync 100 ms (Nticks 5, FreqCorr 0).
const DelayCase delay_cases[] = {
    // Elapsed 3 s, far beyond what 32 bits hold in ns: tick length
    // 20 + 3000 / 5 = 620 ms; the first delay is negative, so at once.
    {"ElapsedOfSecondsIsExact", 500, 3'500, 0, {0, 620}},
    // Elapsed 2.5 s.
    {"ElapsedJustPast32Bits", 500, 3'000, 0, {0, 520}},
    // A phase of ten periods: tick length 20 + (0 - 200) / 5 = -20 ms. The
    // negative repeat period gets the 1 ms floor instead of reading as huge.
    {"NegativeRepeatPeriodGetsTheFloor", 500, 500, 1000, {0, 1}},
    // The clock stepped back 200 ms since the cycle's start: tick length
    // 20 - 200 / 5 = -20 ms, a first delay of 180 ms.
    {"ClockSteppedBackSinceTheCycleStart", 500, 300, 0, {1'800'000, 1}},
};

class DelayCases : public TickAlign, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(DelayCases, ArmsTheComputedDelayAndPeriod) {
    const DelayCase &c = GetParam();
    calibrate({0, 100, 200, 300});
    cycle_at(395);
    call_at(400, 0);
    plc::sim::clear_arm_calls();
    cycle_at(c.cycle_ms);
    call_at(c.call_ms, c.phase_percent);
    EXPECT_EQ(arms(), (settings{c.expected}));
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayCases, ::testing::ValuesIn(delay_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
