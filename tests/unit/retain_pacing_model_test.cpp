// Save pacing against a model: RetainSaveNeeded decides in 32-bit fields
// with two normalisation steps and a floating-point test; the model says what
// that rule means, in plain integer nanoseconds: a save is due when more than
// one second has passed since the last one, the seconds counted with the
// 32-bit wrap-around of the stamps' seconds fields. At the clock's
// millisecond resolution the two must agree on every stamp, so a fault in
// the store's steps (a bound off by one, a step that runs twice or in the
// wrong order) shows as a disagreement. A long walk of the sim wall clock,
// with steps around the one-second boundary, backwards, and across the
// 32-bit wrap of the seconds, compares every answer with the model.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "sim_plc.h"

namespace {

struct stamp {
    int64_t seconds;
    int32_t millis;
};

// More than one second since the last save: exact, no normalisation steps.
bool model_save_due(stamp now, stamp last) {
    const auto seconds =
        static_cast<int32_t>(static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(last.seconds));
    const int64_t elapsed_ns =
        int64_t{seconds} * 1'000'000'000 + (int64_t{now.millis} - int64_t{last.millis}) * 1'000'000;
    return elapsed_ns > 1'000'000'000;
}

TEST(RetainPacingModel, IntegerDecisionEqualsTheFloatingPointRuleOnALongClockWalk) {
    constexpr int64_t start_ms = 1'700'000'000'000;
    plc_test::SimPlc plc(start_ms);
    // No cycle runs: this thread alone calls RetainSaveNeeded, whose last
    // save starts at zero in a fresh process.
    stamp last{0, 0};
    int64_t clock_ms = start_ms;
    const int64_t steps_ms[] = {-5000, -1001, -1000, -999, -1, 0, 1, 999, 1000, 1001, 1002, 1999, 2000, 2001, 20,
                                int64_t{1} << 31, -(int64_t{1} << 31) * 1000, 3'000'000'000'000};
    uint32_t rng = 12345;
    int saves = 0, checked = 0;
    for (int i = 0; i < 20'000; ++i) {
        rng = rng * 1664525u + 1013904223u;
        int64_t step = steps_ms[(rng >> 8) % (sizeof steps_ms / sizeof steps_ms[0])];
        clock_ms += step;
        if (clock_ms < 0) clock_ms = -clock_ms;  // the sim clock counts from 1970
        const stamp now{clock_ms / 1000, static_cast<int32_t>(clock_ms % 1000)};
        plc::sim::set_wall_clock(now.seconds, now.millis);
        const bool want = model_save_due(now, last);
        ASSERT_EQ(RetainSaveNeeded() == 1, want)
            << "step " << i << ": now " << now.seconds << "." << now.millis << ", last save " << last.seconds
            << "." << last.millis;
        if (want) {
            last = now;
            ++saves;
        }
        ++checked;
    }
    EXPECT_GT(saves, 1000) << "the walk should cross the boundary often";
    EXPECT_LT(saves, checked - 1000);
}

}  // namespace
