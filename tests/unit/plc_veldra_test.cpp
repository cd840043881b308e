// PLC_VELDRA through the real cycle: startPLC, the sim clock advancing a fixed
// step per timer expiry, the values of OUT_A, PAUSE, OUT_B and FLIP read at
// the end of every cycle and compared with the expected schedule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Res0.h"
#include "cell_access.h"
#include "sim_plc.h"

using plc_test::force;
using plc_test::release;
using plc_test::set;

namespace {

PLC_VELDRA &P = RES0__INSTANCE0;

// One character per cycle ('0' or '1'), cycle 1 first.
struct Trace {
    std::string out_a, pause, out_b, flip;
};

// A stretch of cycles in which one output (or none) is TRUE:
// 'A' OUT_A, 'P' PAUSE, 'B' OUT_B, '-' none.
struct Segment {
    char what;
    int cycles;
};

// The first `n` cycles of `segments`, repeated from the start of `period`
// (an index into segments) once they run out.
Trace schedule(const std::vector<Segment> &segments, int n, size_t period = 0) {
    Trace t;
    for (size_t i = 0; static_cast<int>(t.out_a.size()) < n; i = i + 1 < segments.size() ? i + 1 : period) {
        for (int k = 0; k < segments[i].cycles && static_cast<int>(t.out_a.size()) < n; ++k) {
            t.out_a += segments[i].what == 'A' ? '1' : '0';
            t.pause += segments[i].what == 'P' ? '1' : '0';
            t.out_b += segments[i].what == 'B' ? '1' : '0';
        }
    }
    return t;
}

// FLIP at the end of cycle k without forcing: FALSE after odd cycles.
std::string alternating_flip(int n) {
    std::string s;
    for (int k = 1; k <= n; ++k) s += k % 2 ? '0' : '1';
    return s;
}

void mark(std::string &s, int from, int to, char v) {
    for (int k = from; k <= to; ++k) s[k - 1] = v;
}

// Runs `n` cycles of `step_ms` each; `before_cycle(k)` runs before cycle k.
Trace run(plc_test::SimPlc &plc, int n, int64_t step_ms = 20, const std::function<void(int)> &before_cycle = {}) {
    Trace t;
    for (int k = 1; k <= n; ++k) {
        if (before_cycle) before_cycle(k);
        plc.cycles(1, step_ms);
        t.out_a += iec::read(P.OUT_A) ? '1' : '0';
        t.pause += iec::read(P.PAUSE) ? '1' : '0';
        t.out_b += iec::read(P.OUT_B) ? '1' : '0';
        t.flip += iec::read(P.FLIP) ? '1' : '0';
    }
    return t;
}

// Empty when equal, otherwise the first cycle that differs.
std::string first_difference(const char *name, const std::string &expected, const std::string &actual) {
    if (expected.size() != actual.size())
        return std::string(name) + ": " + std::to_string(actual.size()) + " cycles, expected " +
               std::to_string(expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != actual[i])
            return std::string(name) + " at the end of cycle " + std::to_string(i + 1) + " is " + actual[i] +
                   ", expected " + expected[i];
    return "";
}

void expect_outputs(const Trace &expected, const Trace &actual) {
    EXPECT_EQ(first_difference("OUT_A", expected.out_a, actual.out_a), "");
    EXPECT_EQ(first_difference("PAUSE", expected.pause, actual.pause), "");
    EXPECT_EQ(first_difference("OUT_B", expected.out_b, actual.out_b), "");
}

// Exactly 20 ms per cycle: each half period is 151 + 51 + 1 = 203 cycles,
// odd, so the outputs take turns.
const std::vector<Segment> kTable = {{'A', 151}, {'P', 51}, {'-', 1}, {'B', 151}, {'P', 51}, {'-', 1}};

TEST(PlcVeldraSchedule, ThreePeriodsAtExactly20ms) {
    constexpr int kCycles = 3 * 406 + 2;
    plc_test::SimPlc plc;
    const Trace actual = run(plc, kCycles);
    expect_outputs(schedule(kTable, kCycles), actual);
    EXPECT_EQ(first_difference("FLIP", alternating_flip(kCycles), actual.flip), "");
}

// 21 ms per cycle: OUT_A lasts 144 cycles, PAUSE 49, then one idle cycle; the
// half period has an even number of cycles, so OUT_A follows every pause.
TEST(PlcVeldraSchedule, At21msEveryHalfPeriodIsEvenAndOutAFollowsEveryPause) {
    constexpr int kCycles = 4 * 194;
    plc_test::SimPlc plc;
    const Trace actual = run(plc, kCycles, 21);
    expect_outputs(schedule({{'A', 144}, {'P', 49}, {'-', 1}}, kCycles), actual);
    EXPECT_EQ(actual.out_b.find('1'), std::string::npos);
}

TEST(PlcVeldraSchedule, StartAtASecondBoundaryAndOddMillisecondsGivesTheSameTable) {
    constexpr int kCycles = 406 + 10;
    for (int64_t start_ms : {int64_t{1'700'000'000'000}, int64_t{1'700'000'000'987}, int64_t{1'000}}) {
        plc_test::SimPlc plc(start_ms);
        const Trace actual = run(plc, kCycles);
        SCOPED_TRACE("start at " + std::to_string(start_ms) + " ms");
        expect_outputs(schedule(kTable, kCycles), actual);
    }
}

// ---- restarts with restored edge memories ------------------------------------------------

struct RestartCase {
    const char *name;
    int f_trig1, f_trig2, f_trig3;  // restored WAS_LOW
    std::vector<Segment> segments;
    size_t period;  // index of the first repeating segment
};

class PlcVeldraRestart : public testing::TestWithParam<RestartCase> {};

TEST_P(PlcVeldraRestart, RestoredEdgeMemoriesGiveTheirStart) {
    const RestartCase &c = GetParam();
    {
        // A first run that leaves the instance in mid-schedule.
        plc_test::SimPlc first;
        first.cycles(250);
    }
    constexpr int kCycles = 52 + 2 * 406;
    plc_test::SimPlc plc;
    // As the retain store would restore them: after start, before cycle 1.
    set(P.F_TRIG1.WAS_LOW, c.f_trig1);
    set(P.F_TRIG2.WAS_LOW, c.f_trig2);
    set(P.F_TRIG3.WAS_LOW, c.f_trig3);
    expect_outputs(schedule(c.segments, kCycles, c.period), run(plc, kCycles));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlcVeldraRestart,
    testing::Values(
        // Saved during an interlude: as a fresh start.
        RestartCase{"saved_in_pause", 0, 1, 0, kTable, 0},
        // Saved during an output: F_TRIG2 fires in cycle 1, a pause first.
        RestartCase{"saved_in_output", 1, 0, 1,
                    {{'P', 51}, {'-', 1}, {'A', 151}, {'P', 51}, {'-', 1}, {'B', 151}, {'P', 51}, {'-', 1}},
                    2},
        // Saved in the cycle an output dropped: nothing ever fires.
        RestartCase{"saved_at_drop", 1, 1, 1, {{'-', 1}}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- forcing -------------------------------------------------------------------------------

TEST(PlcVeldraForcing, FlipForcedTrueGivesOutAAfterEveryPause) {
    constexpr int kCycles = 3 * 203;
    plc_test::SimPlc plc;
    force(P.FLIP, 1);
    const Trace actual = run(plc, kCycles);
    expect_outputs(schedule({{'A', 151}, {'P', 51}, {'-', 1}}, kCycles), actual);
    EXPECT_EQ(actual.flip, std::string(kCycles, '1'));
}

TEST(PlcVeldraForcing, FlipForcedFalseGivesOutBAfterEveryPause) {
    constexpr int kCycles = 3 * 203;
    plc_test::SimPlc plc;
    force(P.FLIP, 0);
    const Trace actual = run(plc, kCycles);
    expect_outputs(schedule({{'B', 151}, {'P', 51}, {'-', 1}}, kCycles), actual);
    EXPECT_EQ(actual.flip, std::string(kCycles, '0'));
}

// PAUSE held TRUE from cycle 11 to 300: OUT_A runs out, the pause runs inside
// TOF2 without reaching PAUSE, and nothing starts; after the release cycle 301
// writes PAUSE FALSE and cycle 302 (even) starts OUT_B.
TEST(PlcVeldraForcing, PauseForcedTrueHoldsTheNetworkUntilReleased) {
    constexpr int kCycles = 700;
    plc_test::SimPlc plc;
    int tof2_q_cycles = 0;
    const Trace actual = run(plc, kCycles, 20, [&](int k) {
        if (k == 11) force(P.PAUSE, 1);
        if (k == 301) release(P.PAUSE);
        if (k > 1 && k <= 301) tof2_q_cycles += iec::read(P.TOF2.Q);
    });
    Trace expected =
        schedule({{'A', 151}, {'-', 150}, {'B', 151}, {'P', 51}, {'-', 1}, {'A', 151}, {'P', 51}, {'-', 1}}, kCycles);
    mark(expected.pause, 11, 300, '1');
    expect_outputs(expected, actual);
    EXPECT_EQ(tof2_q_cycles, 51);  // the pause ran inside TOF2, cycles 152-202
}

// OUT_A held TRUE from cycle 6 to 500: OUT_ANY stays TRUE, so no pause starts;
// after the release OUT_A follows TOF1 (long elapsed) and the pause begins.
TEST(PlcVeldraForcing, OutAForcedTrueBlocksThePauseUntilReleased) {
    constexpr int kCycles = 1000;
    plc_test::SimPlc plc;
    const Trace actual = run(plc, kCycles, 20, [&](int k) {
        if (k == 6) force(P.OUT_A, 1);
        if (k == 501) release(P.OUT_A);
    });
    expect_outputs(schedule({{'A', 500}, {'P', 51}, {'-', 1}, {'A', 151}, {'P', 51}, {'-', 1}, {'B', 151},
                             {'P', 51}, {'-', 1}},
                            kCycles, 3),
                   actual);
}

// OUT_ANY forced TRUE: the OR is not called, F_TRIG2 never sees a fall, and
// after the first output the network stays idle.
TEST(PlcVeldraForcing, OutAnyForcedTrueSuppressesEveryPause) {
    constexpr int kCycles = 600;
    plc_test::SimPlc plc;
    force(P.OUT_ANY, 1);
    int out_any_false = 0;
    const Trace actual = run(plc, kCycles, 20, [&](int k) {
        if (k > 1) out_any_false += iec::read(P.OUT_ANY) ? 0 : 1;
    });
    expect_outputs(schedule({{'A', 151}, {'-', kCycles}}, kCycles), actual);
    EXPECT_EQ(out_any_false, 0);
}

// TOF1.PT forced T#5s: OUT_A lasts 5 s plus one cycle; OUT_B stays 3 s.
TEST(PlcVeldraForcing, Tof1PtForcedTo5sLengthensOutA) {
    constexpr int kCycles = 2 * (253 + 203) + 5;
    plc_test::SimPlc plc;
    force(P.TOF1.PT, iec::seconds(5));
    const Trace actual = run(plc, kCycles);
    expect_outputs(schedule({{'A', 251}, {'P', 51}, {'-', 1}, {'B', 151}, {'P', 51}, {'-', 1}}, kCycles), actual);
    EXPECT_EQ(iec::read(P.TOF1.PT).tv_sec, 5);
    EXPECT_EQ(iec::read(P.TOF3.PT).tv_sec, 3);
}

}  // namespace
