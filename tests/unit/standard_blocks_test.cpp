// Standard blocks: F_TRIG, TOF and the extensible functions, driven directly
// (no PLC thread): the test sets __CURRENT_TIME before each TOF execution.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Res0.h"
#include "cell_access.h"
#include "standard_functions.h"

using plc_test::force;
using plc_test::ms;
using plc_test::release;
using plc_test::set;

namespace {

constexpr int64_t kStartMs = 1'700'000'000'990;  // just before a second boundary

// Widening tv_sec before the multiplication matters: 1'700'000'000 * 1000 does not fit in 32 bits.
// Anything below a millisecond is cut off.
int64_t to_ms(plc_timespec t) { return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000; }

// Stores seconds and nanoseconds as one atomic value. Relaxed order is enough because no other
// data is published through this store.
void set_current_time_ms(int64_t at) {
    std::atomic_ref<plc_timespec>(__CURRENT_TIME).store(ms(at), std::memory_order_relaxed);
}

// ---- F_TRIG -----------------------------------------------------------------------

struct FTrigCase {
    // Also the suffix of the generated test name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char *name;
    // Starts the sequence with WAS_LOW already 1, as if the retained edge memory had come back
    // from an earlier run.
    bool restored_was_low;
    // CLK before each execution; q holds the expected Q after the same execution, so both lists
    // need the same length.
    std::vector<int> clk;
    std::vector<int> q;
};

class FTrigSequence : public testing::TestWithParam<FTrigCase> {};

// Q is TRUE for the one execution where CLK is low and WAS_LOW was still 0. Afterwards WAS_LOW is
// the inverse of CLK, ready for the next comparison. For CLK 1, 0, 0, 1, 0 this gives Q 0, 1, 0,
// 0, 1.
TEST_P(FTrigSequence, QFollowsFallingEdges) {
    const FTrigCase &c = GetParam();
    F_TRIG f{};
    F_TRIG_init__(&f, 0);
    // Must come after the init call, which resets the value.
    if (c.restored_was_low) set(f.WAS_LOW, 1);
    ASSERT_EQ(c.clk.size(), c.q.size());
    for (size_t i = 0; i < c.clk.size(); ++i) {
        set(f.CLK, c.clk[i]);
        F_TRIG_body__(&f);
        EXPECT_EQ(iec::read(f.Q), c.q[i]) << c.name << ", execution " << i + 1;
        EXPECT_EQ(iec::read(f.WAS_LOW), c.clk[i] ? 0 : 1) << c.name << ", execution " << i + 1;
        EXPECT_EQ(iec::read(f.ENO), 1);
    }
}

// A fresh block has WAS_LOW 0, so a CLK that is low from the start counts as a fall in execution
// 1. With WAS_LOW restored as 1 the same input gives no pulse until CLK has been high once.
INSTANTIATE_TEST_SUITE_P(
    Cases, FTrigSequence,
    testing::Values(FTrigCase{"fresh_clk_low", false, {0, 0, 0}, {1, 0, 0}},
                    FTrigCase{"fresh_clk_high", false, {1, 1, 0, 0}, {0, 0, 1, 0}},
                    FTrigCase{"two_falls", false, {1, 0, 0, 1, 0}, {0, 1, 0, 0, 1}},
                    FTrigCase{"restored_was_low", true, {0, 0, 1, 0}, {0, 0, 0, 1}},
                    FTrigCase{"restored_was_low_clk_high", true, {1, 0}, {0, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

// WAS_LOW carries the retain flag even when retain is 0, so that a restart with CLK low need not
// look like a new fall. The blocks start zeroed, which lets the flags be compared exactly.
TEST(FTrig, InitMarksEdgeMemoryRetainedAlwaysAndTheRestOnlyOnRequest) {
    F_TRIG f{};
    F_TRIG_init__(&f, 0);
    EXPECT_EQ(f.WAS_LOW.flags, VAR_FLAG_RETAIN);
    for (auto *cell : {&f.EN, &f.ENO, &f.CLK, &f.Q}) EXPECT_EQ(cell->flags, 0);
    EXPECT_EQ(iec::read(f.EN), 1);
    EXPECT_EQ(iec::read(f.ENO), 1);

    F_TRIG g{};
    F_TRIG_init__(&g, 1);
    for (auto *cell : {&g.EN, &g.ENO, &g.CLK, &g.Q, &g.WAS_LOW}) EXPECT_EQ(cell->flags, VAR_FLAG_RETAIN);
}

// Init overwrites the value of a forced cell but leaves the force bit set, so the cell is
// afterwards held at the initial 0 rather than at the 1 it was forced to.
TEST(FTrig, InitResetsValuesButKeepsForceBit) {
    F_TRIG f{};
    F_TRIG_init__(&f, 0);
    force(f.Q, 1);
    F_TRIG_init__(&f, 0);
    EXPECT_EQ(iec::read(f.Q), 0);
    EXPECT_TRUE(f.Q.flags & VAR_FLAG_FORCE);
    set(f.CLK, 0);
    // CLK is low and WAS_LOW is 0 here, a fall for an unforced Q; the surviving force bit blocks
    // the write.
    F_TRIG_body__(&f);  // would give Q TRUE
    EXPECT_EQ(iec::read(f.Q), 0);
}

// While EN is FALSE the body leaves WAS_LOW alone, so a fall that happens in the meantime is not
// lost: it is reported by the first enabled execution, provided CLK is still low.
TEST(FTrig, EnForcedFalseKeepsEdgeMemory) {
    F_TRIG f{};
    F_TRIG_init__(&f, 0);
    set(f.CLK, 1);
    F_TRIG_body__(&f);
    ASSERT_EQ(iec::read(f.WAS_LOW), 0);

    force(f.EN, 0);
    set(f.CLK, 0);
    F_TRIG_body__(&f);
    EXPECT_EQ(iec::read(f.ENO), 0);
    EXPECT_EQ(iec::read(f.Q), 0);
    EXPECT_EQ(iec::read(f.WAS_LOW), 0);

    // Nothing writes EN, so it keeps a forced value after release: force TRUE first.
    force(f.EN, 1);
    release(f.EN);
    F_TRIG_body__(&f);  // the fall is seen now
    EXPECT_EQ(iec::read(f.ENO), 1);
    EXPECT_EQ(iec::read(f.Q), 1);
}

// Unforced, this CLK sequence would give Q 0, 0, 1, 0, 0, so four of the five executions would
// show a write that got past the force.
TEST(FTrig, ForcedQKeepsItsValue) {
    F_TRIG f{};
    F_TRIG_init__(&f, 0);
    force(f.Q, 1);
    for (int clk : {1, 1, 0, 0, 1}) {
        set(f.CLK, clk);
        F_TRIG_body__(&f);
        EXPECT_EQ(iec::read(f.Q), 1);
    }
}

// ---- TOF ----------------------------------------------------------------------------

// One TOF with executions 20 ms apart.
class TofDriver {
public:
    // PT is set after init because init zeroes it.
    explicit TofDriver(plc_timespec pt) {
        TOF_init__(&tof, 0);
        set(tof.PT, pt);
    }
    // Execution k (1-based) at kStartMs + 20 (k - 1).
    void execute(int in) {
        // The time has to be in place before the body runs, since the body copies it into NOW. The
        // counter is still zero-based at this point, so execution 1 falls exactly on kStartMs.
        set_current_time_ms(kStartMs + 20 * executions_);
        ++executions_;
        set(tof.IN, in);
        TOF_body__(&tof);
    }
    int executions() const { return executions_; }
    // Public so that tests can force, release and read single cells between executions.
    TOF tof{};

private:
    // Executions so far, which is also the driver's clock: each one moves the time on by 20 ms,
    // even when EN is FALSE or NOW is forced.
    int executions_ = 0;
};

struct PulseCase {
    const char *name;
    int32_t pt_ms;
    // Counts the pulse's own execution too. The fall is seen in execution 2, so execution k is 20
    // (k - 2) ms after it.
    int q_executions;  // Q TRUE in executions 1..q_executions
};

class TofPulse : public testing::TestWithParam<PulseCase> {};

// A one-execution pulse on IN: Q TRUE in the pulse's execution and while NOW is
// before the fall's time + PT; ET 0 in the first two executions, then the
// elapsed time, then PT from the execution where Q falls.
TEST_P(TofPulse, QAndElapsedTimeFollowTheDelay) {
    const PulseCase &c = GetParam();
    TofDriver d(ms(c.pt_ms));
    // The 60 extra executions check that Q stays FALSE and ET stays at PT once the delay has run
    // out.
    for (int k = 1; k <= c.q_executions + 60; ++k) {
        d.execute(k == 1 ? 1 : 0);
        const bool q_expected = k <= c.q_executions;
        // With PT 30 ms, ET reads 0, 0, 20 and then 30 in execution 4, although 40 ms have passed:
        // it is capped at PT.
        const int64_t et_expected = k <= 2 ? 0 : q_expected ? 20 * (k - 2) : c.pt_ms;
        // PHASE is 0 while IN is TRUE, 1 while the delay runs and 2 once it has run out.
        const int phase_expected = k == 1 ? 0 : q_expected ? 1 : 2;
        ASSERT_EQ(iec::read(d.tof.Q), q_expected ? 1 : 0) << c.name << ", execution " << k;
        ASSERT_EQ(to_ms(iec::read(d.tof.ET)), et_expected) << c.name << ", execution " << k;
        ASSERT_EQ(iec::read(d.tof.PHASE), phase_expected) << c.name << ", execution " << k;
        ASSERT_EQ(to_ms(iec::read(d.tof.NOW)), kStartMs + 20 * (k - 1));
    }
    // The fall's time is taken in execution 2, the first with IN low, and later low executions
    // must not move it.
    EXPECT_EQ(to_ms(iec::read(d.tof.FALL_TIME)), kStartMs + 20);
}

// For 3 s, execution 151 is 2980 ms after the fall and execution 152 reaches 3000, so Q lasts 151
// executions. A PT of 30 ms lies between two executions and runs until the next one, at 40 ms.
// With PT 0 Q still holds through execution 2, where the fall is seen.
INSTANTIATE_TEST_SUITE_P(Cases, TofPulse,
                         testing::Values(PulseCase{"pt_3s", 3000, 151}, PulseCase{"pt_1s", 1000, 51},
                                         PulseCase{"pt_0s", 0, 2}, PulseCase{"pt_30ms", 30, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// Unlike F_TRIG, a fresh TOF does not take a low input as a fall: LAST_IN starts at 0, so IN must
// have been TRUE first. The loop spans 5.98 s, well past PT.
TEST(Tof, InFalseFromTheStartNeverRuns) {
    TofDriver d(iec::seconds(3));
    for (int k = 0; k < 300; ++k) {
        d.execute(0);
        ASSERT_EQ(iec::read(d.tof.Q), 0);
        ASSERT_EQ(to_ms(iec::read(d.tof.ET)), 0);
        ASSERT_EQ(iec::read(d.tof.PHASE), 0);
    }
}

TEST(Tof, InHeldTrueKeepsQTrueAndElapsedZero) {
    TofDriver d(iec::seconds(1));
    for (int k = 0; k < 200; ++k) {
        d.execute(1);
        ASSERT_EQ(iec::read(d.tof.Q), 1);
        ASSERT_EQ(to_ms(iec::read(d.tof.ET)), 0);
        ASSERT_EQ(iec::read(d.tof.PHASE), 0);
    }
}

// The second rise drops the running delay and clears ET. Execution 201 is 2980 ms after the new
// fall in execution 52; had the first fall still counted, Q would have ended after execution 151.
TEST(Tof, RetriggerWhileRunningRestartsTheDelayAtTheNextFall) {
    TofDriver d(iec::seconds(3));
    d.execute(1);
    for (int k = 2; k <= 50; ++k) d.execute(0);
    ASSERT_EQ(iec::read(d.tof.PHASE), 1);
    ASSERT_EQ(to_ms(iec::read(d.tof.ET)), 20 * 48);

    d.execute(1);  // execution 51
    EXPECT_EQ(iec::read(d.tof.Q), 1);
    EXPECT_EQ(to_ms(iec::read(d.tof.ET)), 0);
    EXPECT_EQ(iec::read(d.tof.PHASE), 0);

    // Fall in execution 52: Q lasts 151 executions counted from execution 51.
    for (int k = 52; k <= 260; ++k) {
        d.execute(0);
        ASSERT_EQ(iec::read(d.tof.Q), k <= 201 ? 1 : 0) << "execution " << k;
    }
    EXPECT_EQ(to_ms(iec::read(d.tof.FALL_TIME)), kStartMs + 20 * 51);
}

// The delay is measured against the NOW cell, not a count of executions, so a forced NOW stops it:
// ET stays at 1000 - 20 = 980 ms while the clock runs on for almost 8 s. The body writes NOW
// itself, so a plain release is enough to bring back the real time.
TEST(Tof, ForcedNowHoldsTheDelayUntilReleased) {
    TofDriver d(iec::seconds(3));
    d.execute(1);
    for (int k = 2; k <= 10; ++k) d.execute(0);
    force(d.tof.NOW, ms(kStartMs + 1000));  // 2.02 s before the deadline
    for (int k = 11; k <= 400; ++k) {
        d.execute(0);
        ASSERT_EQ(iec::read(d.tof.Q), 1) << "execution " << k;
        ASSERT_EQ(to_ms(iec::read(d.tof.NOW)), kStartMs + 1000);
        ASSERT_EQ(to_ms(iec::read(d.tof.ET)), 980);
    }
    release(d.tof.NOW);
    d.execute(0);  // the real time is long past the deadline
    EXPECT_EQ(iec::read(d.tof.Q), 0);
    EXPECT_EQ(to_ms(iec::read(d.tof.ET)), 3000);
    EXPECT_EQ(iec::read(d.tof.PHASE), 2);
}

// PT is read in each execution rather than captured at the fall. The fall is at 20 ms, so the
// deadline moves from 3020 to 5020 ms after the start; execution 251 runs at 5000 ms and is the
// last with Q TRUE.
TEST(Tof, PtChangedWhileRunningMovesTheDeadline) {
    TofDriver d(iec::seconds(3));
    d.execute(1);
    for (int k = 2; k <= 100; ++k) d.execute(0);
    set(d.tof.PT, iec::seconds(5));
    for (int k = 101; k <= 300; ++k) {
        d.execute(0);
        ASSERT_EQ(iec::read(d.tof.Q), k <= 251 ? 1 : 0) << "execution " << k;
    }
    EXPECT_EQ(to_ms(iec::read(d.tof.ET)), 5000);
}

// Disabling freezes the outputs and NOW, but not the passing of time. The first enabled execution,
// number 301, runs 6000 ms after the start, past the deadline at 3020 ms, so Q drops at once and
// ET jumps from 360 to 3000.
TEST(Tof, EnForcedFalseFreezesARunningDelay) {
    TofDriver d(iec::seconds(3));
    d.execute(1);
    for (int k = 2; k <= 20; ++k) d.execute(0);
    const int64_t et = to_ms(iec::read(d.tof.ET));
    ASSERT_EQ(et, 20 * 18);

    force(d.tof.EN, 0);
    for (int k = 21; k <= 300; ++k) {
        d.execute(0);
        ASSERT_EQ(iec::read(d.tof.ENO), 0);
        ASSERT_EQ(iec::read(d.tof.Q), 1);
        ASSERT_EQ(to_ms(iec::read(d.tof.ET)), et);
        ASSERT_EQ(to_ms(iec::read(d.tof.NOW)), kStartMs + 20 * 19);
    }
    // Nothing writes EN, so it keeps a forced value after release: force TRUE first.
    force(d.tof.EN, 1);
    release(d.tof.EN);
    d.execute(0);
    EXPECT_EQ(iec::read(d.tof.ENO), 1);
    EXPECT_EQ(iec::read(d.tof.Q), 0);
    EXPECT_EQ(to_ms(iec::read(d.tof.ET)), 3000);
}

TEST(Tof, InitSetsEveryCellAndRetainsAllOnlyOnRequest) {
    TOF t{};
    // A nonzero fill makes any cell that init leaves out show up; a zeroed block would hide it.
    std::memset(&t, 0x5a, sizeof t);
    t.Q.flags = VAR_FLAG_FORCE | VAR_FLAG_DEBUG;
    TOF_init__(&t, 0);
    EXPECT_EQ(iec::read(t.EN), 1);
    EXPECT_EQ(iec::read(t.ENO), 1);
    EXPECT_EQ(iec::read(t.IN), 0);
    EXPECT_EQ(iec::read(t.Q), 0);
    EXPECT_EQ(iec::read(t.PHASE), 0);
    EXPECT_EQ(iec::read(t.LAST_IN), 0);
    for (auto *cell : {&t.PT, &t.ET, &t.NOW, &t.FALL_TIME}) {
        EXPECT_EQ(cell->value.tv_sec, 0);
        EXPECT_EQ(cell->value.tv_nsec, 0);
    }
    EXPECT_EQ(t.Q.flags, VAR_FLAG_FORCE | VAR_FLAG_DEBUG);  // flags untouched without retain

    TOF r{};
    TOF_init__(&r, 1);
    // The flags are copied out because the cells differ in value type and cannot share one list of
    // pointers.
    for (uint8_t flags : {r.EN.flags, r.ENO.flags, r.IN.flags, r.PT.flags, r.Q.flags, r.ET.flags, r.PHASE.flags,
                          r.LAST_IN.flags, r.NOW.flags, r.FALL_TIME.flags})
        EXPECT_EQ(flags, VAR_FLAG_RETAIN);
}

// ---- extensible functions -------------------------------------------------------------

struct FunctionCase {
    const char *name;
    // Wraps calls with different argument types and counts in one signature; int holds both the
    // BOOL and the UINT results.
    std::function<int(iec::BOOL en, iec::BOOL *eno)> call;
    // The result with EN TRUE; with EN FALSE each case must give 0.
    int expected;
};

// Does not normalize, so T(0, 1'000'000'000) stays distinct from T(1, 0). The le_seconds_decide
// cases rely on this: seconds are compared first and nanoseconds settle ties, so the two compare
// as unequal although they last equally long.
constexpr plc_timespec T(int32_t s, int32_t ns) { return {s, ns}; }

// A function-local static is built on first call, so the table is ready when the suite is
// instantiated during static initialization, whatever the order of the other globals.
const std::vector<FunctionCase> &function_cases() {
    using iec::BOOL;
    // The number after eno is how many operands follow and must match them. Sums wrap modulo
    // 65536: 40000 + 30000 = 70000 gives 4464. AND of 1 and 2 is 1 because operands count as truth
    // values; a bitwise AND would give 0. LE checks each neighbouring pair, so 1, 3, 2 fails at 3
    // <= 2.
    static const std::vector<FunctionCase> cases = {
        {"or_false_true", [](BOOL en, BOOL *eno) { return OR__BOOL__BOOL(en, eno, 2, 0, 1); }, 1},
        {"or_false_false", [](BOOL en, BOOL *eno) { return OR__BOOL__BOOL(en, eno, 2, 0, 0); }, 0},
        {"or_three_last_true", [](BOOL en, BOOL *eno) { return OR__BOOL__BOOL(en, eno, 3, 0, 0, 1); }, 1},
        {"or_one_true", [](BOOL en, BOOL *eno) { return OR__BOOL__BOOL(en, eno, 1, 1); }, 1},
        {"or_one_false", [](BOOL en, BOOL *eno) { return OR__BOOL__BOOL(en, eno, 1, 0); }, 0},
        {"and_true_false", [](BOOL en, BOOL *eno) { return AND__BOOL__BOOL(en, eno, 2, 1, 0); }, 0},
        {"and_true_true", [](BOOL en, BOOL *eno) { return AND__BOOL__BOOL(en, eno, 2, 1, 1); }, 1},
        {"and_three_last_false", [](BOOL en, BOOL *eno) { return AND__BOOL__BOOL(en, eno, 3, 1, 1, 0); }, 0},
        {"and_nonzero_is_true", [](BOOL en, BOOL *eno) { return AND__BOOL__BOOL(en, eno, 2, 1, 2); }, 1},
        {"and_one_true", [](BOOL en, BOOL *eno) { return AND__BOOL__BOOL(en, eno, 1, 1); }, 1},
        {"and_one_false", [](BOOL en, BOOL *eno) { return AND__BOOL__BOOL(en, eno, 1, 0); }, 0},
        {"add_wraps", [](BOOL en, BOOL *eno) { return ADD__UINT__UINT(en, eno, 2, 65535, 1); }, 0},
        {"add_wraps_large", [](BOOL en, BOOL *eno) { return ADD__UINT__UINT(en, eno, 2, 40000, 30000); }, 4464},
        {"add_three", [](BOOL en, BOOL *eno) { return ADD__UINT__UINT(en, eno, 3, 1, 2, 3); }, 6},
        {"add_one", [](BOOL en, BOOL *eno) { return ADD__UINT__UINT(en, eno, 1, 7); }, 7},
        {"eq_5_5_6", [](BOOL en, BOOL *eno) { return EQ__BOOL__UINT(en, eno, 3, 5, 5, 6); }, 0},
        {"eq_5_5_5", [](BOOL en, BOOL *eno) { return EQ__BOOL__UINT(en, eno, 3, 5, 5, 5); }, 1},
        {"eq_6_5", [](BOOL en, BOOL *eno) { return EQ__BOOL__UINT(en, eno, 2, 6, 5); }, 0},
        {"eq_one", [](BOOL en, BOOL *eno) { return EQ__BOOL__UINT(en, eno, 1, 5); }, 1},
        {"le_second_pair_fails",
         [](BOOL en, BOOL *eno) { return LE_TIME(en, eno, 3, T(1, 0), T(3, 0), T(2, 0)); }, 0},
        {"le_rising", [](BOOL en, BOOL *eno) { return LE_TIME(en, eno, 3, T(1, 0), T(2, 0), T(3, 0)); }, 1},
        {"le_equal", [](BOOL en, BOOL *eno) { return LE_TIME(en, eno, 2, T(1, 5), T(1, 5)); }, 1},
        {"le_nanoseconds", [](BOOL en, BOOL *eno) { return LE_TIME(en, eno, 2, T(1, 6), T(1, 5)); }, 0},
        {"le_seconds_decide",
         [](BOOL en, BOOL *eno) { return LE_TIME(en, eno, 2, T(0, 1'000'000'000), T(1, 0)); }, 1},
        {"le_seconds_decide_reverse",
         [](BOOL en, BOOL *eno) { return LE_TIME(en, eno, 2, T(1, 0), T(0, 1'000'000'000)); }, 0},
        {"le_one", [](BOOL en, BOOL *eno) { return LE_TIME(en, eno, 1, T(9, 0)); }, 1},
    };
    return cases;
}

class ExtensibleFunction : public testing::TestWithParam<size_t> {};

TEST_P(ExtensibleFunction, ResultAndEnoForEnTrueAndFalse) {
    const FunctionCase &c = function_cases()[GetParam()];
    // Neither 0 nor 1, so the check on eno passes only if the function wrote it. It is seeded
    // again below so that the 1 from the first call cannot linger.
    iec::BOOL eno = 0x55;
    EXPECT_EQ(c.call(1, &eno), c.expected) << c.name;
    EXPECT_EQ(eno, 1) << c.name;
    EXPECT_EQ(c.call(1, nullptr), c.expected) << c.name << " with a null ENO";

    eno = 0x55;
    EXPECT_EQ(c.call(0, &eno), 0) << c.name << " with EN FALSE";
    EXPECT_EQ(eno, 0) << c.name << " with EN FALSE";
    EXPECT_EQ(c.call(0, nullptr), 0) << c.name << " with EN FALSE and a null ENO";
}

// The parameter is an index into the table, so a case added there is picked up without a change
// here.
INSTANTIATE_TEST_SUITE_P(Cases, ExtensibleFunction, testing::Range<size_t>(0, function_cases().size()),
                         [](const auto &info) { return std::string(function_cases()[info.param].name); });

}  // namespace
