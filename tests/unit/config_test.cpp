// The configuration: the tick values, TASK0, and one program body per run.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Res0.h"
#include "cell_access.h"
#include "sim_plc.h"

namespace {

PLC_VELDRA &P = RES0__INSTANCE0;

TEST(Config, TickValuesInTheImage) {
    EXPECT_EQ(common_ticktime__, 20'000'000u);
    EXPECT_EQ(greatest_tick_count__, 0u);
}

TEST(Config, TimerArmedWithThe20msTick) {
    plc_test::SimPlc plc;
    const auto arms = plc::sim::arm_calls();
    ASSERT_FALSE(arms.empty());
    EXPECT_EQ(arms.front().period_ms, 20);
    EXPECT_EQ(arms.front().due_100ns, 200'000);
}

TEST(Config, Task0FalseUntilTheFirstCycleThenTrue) {
    plc_test::SimPlc plc;
    EXPECT_EQ(iec::load(TASK0), 0);
    EXPECT_EQ(iec::read(P.FLIP), 1);  // initialised, body not yet run
    plc.cycles(1);
    EXPECT_EQ(iec::load(TASK0), 1);
    EXPECT_EQ(__tick, 1u);
    EXPECT_EQ(iec::read(P.OUT_A), 1);
    EXPECT_EQ(iec::read(P.FLIP), 0);
    plc.cycles(1);
    EXPECT_EQ(iec::load(TASK0), 1);
}

TEST(Config, RestartInitialisesTheInstanceAndTask0Again) {
    {
        plc_test::SimPlc plc;
        plc.cycles(160);  // in the pause after OUT_A
        ASSERT_EQ(iec::read(P.PAUSE), 1);
    }
    plc_test::SimPlc plc;
    EXPECT_EQ(iec::load(TASK0), 0);
    EXPECT_EQ(iec::read(P.FLIP), 1);
    EXPECT_EQ(iec::read(P.PAUSE), 0);
    EXPECT_EQ(iec::read(P.TOF2.Q), 0);
    EXPECT_EQ(iec::read(P.TOF2.PHASE), 0);
    EXPECT_EQ(iec::read(P.F_TRIG2.WAS_LOW), 0);
    plc.cycles(1);
    EXPECT_EQ(iec::read(P.OUT_A), 1);
}

// The task runs at every tick: each run executes the body exactly once,
// which shows as one inversion of FLIP.
TEST(Config, EveryRunExecutesTheBodyOnceWhateverTheTick) {
    config_init__();
    EXPECT_EQ(TASK0, 0);
    const std::vector<uint32_t> ticks = {0, 0, 1, 7, 0xffffffffu, 0};
    iec::BOOL flip = iec::read(P.FLIP);
    for (uint32_t tick : ticks) {
        config_run__(tick);
        EXPECT_EQ(TASK0, 1) << "tick " << tick;
        EXPECT_EQ(iec::read(P.FLIP), !flip) << "tick " << tick;
        flip = iec::read(P.FLIP);
    }
    EXPECT_EQ(iec::read(P.OUT_A), 1);  // the first run started OUT_A
}

TEST(Config, InitPassesRetainFalse) {
    config_init__();
    EXPECT_EQ(P.FLIP.flags, 0);
    EXPECT_EQ(P.TOF1.PT.flags, 0);
    EXPECT_EQ(P.F_TRIG1.WAS_LOW.flags, VAR_FLAG_RETAIN);
    EXPECT_EQ(P.AND_VAR_T1.K_TRUE.flags, 0);
}

}  // namespace
