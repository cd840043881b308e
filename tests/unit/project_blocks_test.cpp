// The project's six function blocks: thresholds, selections, their
// constants as forcible cells, EN forced FALSE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Res0.h"
#include "cell_access.h"

using plc_test::force;
using plc_test::release;
using plc_test::set;

namespace {

// ---- W_TO_B_OFF / W_TO_B_ON ---------------------------------------------------------

struct WordCase {
    iec::WORD w_in;
    int off;  // W_TO_B_OFF.B_OUT
    int on;   // W_TO_B_ON.B_OUT
};

// The block type is a template parameter because W_TO_B_OFF and W_TO_B_ON are unrelated types with
// matching cell names. The limit is forced after init and before the body, so the comparison
// already uses it. The checks inside also tie SEL_RESULT to B_OUT, since the body passes its
// selection through that working cell.
template <class Block>
int run_word_to_bool(void (*init)(Block *, iec::BOOL), void (*body)(Block *), iec::WORD w_in, int forced_limit) {
    Block b{};
    init(&b, 0);
    // A negative forced_limit leaves the limit that init stored. Zero cannot play that role,
    // because LimitForcedToZero forces a real limit of 0.
    if (forced_limit >= 0) force(b.LIMIT, forced_limit);
    set(b.W_IN, w_in);
    body(&b);
    EXPECT_EQ(iec::read(b.ENO), 1);
    EXPECT_EQ(iec::read(b.SEL_RESULT), iec::read(b.B_OUT));
    return iec::read(b.B_OUT);
}

// The two blocks are not complements: W_TO_B_OFF is TRUE strictly below the limit and W_TO_B_ON
// strictly above it, so at 32753 both give FALSE. The 65535 row also pins the comparison as
// unsigned; read as a signed 16-bit value it would be -1 and fall below the limit.
TEST(WordToBool, ThresholdAt32753) {
    const std::vector<WordCase> cases = {
        {0, 1, 0}, {1, 1, 0}, {32752, 1, 0}, {32753, 0, 0}, {32754, 0, 1}, {65535, 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_word_to_bool(W_TO_B_OFF_init__, W_TO_B_OFF_body__, c.w_in, -1), c.off) << "W_IN " << c.w_in;
        EXPECT_EQ(run_word_to_bool(W_TO_B_ON_init__, W_TO_B_ON_body__, c.w_in, -1), c.on) << "W_IN " << c.w_in;
    }
}

// With a limit of 0 no unsigned word lies below it, so W_TO_B_OFF stays FALSE for each input,
// while W_TO_B_ON is TRUE for any word except 0.
TEST(WordToBool, LimitForcedToZero) {
    const std::vector<WordCase> cases = {{0, 0, 0}, {1, 0, 1}, {32753, 0, 1}, {65535, 0, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(run_word_to_bool(W_TO_B_OFF_init__, W_TO_B_OFF_body__, c.w_in, 0), c.off) << "W_IN " << c.w_in;
        EXPECT_EQ(run_word_to_bool(W_TO_B_ON_init__, W_TO_B_ON_body__, c.w_in, 0), c.on) << "W_IN " << c.w_in;
    }
}

TEST(WordToBool, InitInDeclarationOrderWithConstants) {
    W_TO_B_OFF b{};
    W_TO_B_OFF_init__(&b, 1);
    EXPECT_EQ(iec::read(b.LIMIT), 32753);
    EXPECT_EQ(iec::read(b.K_TRUE), 1);
    EXPECT_EQ(iec::read(b.K_FALSE), 0);
    // The block starts zeroed, so with the retain argument set each flag byte must equal the
    // retain bit exactly; a stray extra bit fails too.
    for (uint8_t f : {b.EN.flags, b.ENO.flags, b.W_IN.flags, b.B_OUT.flags, b.LIMIT.flags, b.SEL_RESULT.flags,
                      b.K_FALSE.flags, b.K_TRUE.flags})
        EXPECT_EQ(f, VAR_FLAG_RETAIN);
}

TEST(WordToBool, ForcedConstantsDecideTheOutput) {
    W_TO_B_ON b{};
    W_TO_B_ON_init__(&b, 0);
    // 40000 lies above 32753 and selects K_TRUE, which now holds 0. Later 0 selects K_FALSE,
    // forced to 1, so the output is inverted. A body that returned literals instead of reading the
    // cells would fail both steps.
    force(b.K_TRUE, 0);  // the TRUE branch now yields FALSE
    set(b.W_IN, 40000);
    W_TO_B_ON_body__(&b);
    EXPECT_EQ(iec::read(b.B_OUT), 0);
    force(b.K_FALSE, 1);
    set(b.W_IN, 0);
    W_TO_B_ON_body__(&b);
    EXPECT_EQ(iec::read(b.B_OUT), 1);
}

// ---- B_TO_W_ON ------------------------------------------------------------------------

TEST(BoolToWord, TrueGivesAllOnesFalseGivesZero) {
    B_TO_W_ON b{};
    B_TO_W_ON_init__(&b, 0);
    EXPECT_EQ(iec::read(b.K_ONES), 65535);
    // One instance runs the whole sequence without a new init, so a result left over from the
    // previous execution would show up at a change of input.
    for (int in : {1, 0, 1, 1, 0}) {
        set(b.B_IN, in);
        B_TO_W_ON_body__(&b);
        EXPECT_EQ(iec::read(b.W_OUT), in ? 65535 : 0);
        EXPECT_EQ(iec::read(b.SEL_RESULT), in ? 65535 : 0);
    }
    force(b.K_ONES, 0x1234);
    set(b.B_IN, 1);
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(iec::read(b.W_OUT), 0x1234);
}

// ---- B_TO_W_ON_OFF -----------------------------------------------------------------------

TEST(PassAndInvert, OutputsForEveryInputPair) {
    struct Case {
        int in1, in2, out1, out2;
    };
    // B_OUT1 repeats B_IN1 and B_OUT2 is the inverse of B_IN2; neither output depends on the other
    // input.
    const std::vector<Case> cases = {{0, 0, 0, 1}, {0, 1, 0, 0}, {1, 0, 1, 1}, {1, 1, 1, 0}};
    B_TO_W_ON_OFF b{};
    B_TO_W_ON_OFF_init__(&b, 0);
    for (const auto &c : cases) {
        set(b.B_IN1, c.in1);
        set(b.B_IN2, c.in2);
        B_TO_W_ON_OFF_body__(&b);
        EXPECT_EQ(iec::read(b.B_OUT1), c.out1) << c.in1 << "," << c.in2;
        EXPECT_EQ(iec::read(b.B_OUT2), c.out2) << c.in1 << "," << c.in2;
        EXPECT_EQ(iec::read(b.SEL_RESULT1), c.out1);
        EXPECT_EQ(iec::read(b.SEL_RESULT2), c.out2);
    }
}

TEST(PassAndInvert, InitValuesInDeclarationOrder) {
    B_TO_W_ON_OFF b{};
    B_TO_W_ON_OFF_init__(&b, 0);
    EXPECT_EQ(iec::read(b.K_TRUE1), 1);
    EXPECT_EQ(iec::read(b.K_TRUE2), 1);
    EXPECT_EQ(iec::read(b.K_FALSE1), 0);
    EXPECT_EQ(iec::read(b.K_FALSE2), 0);
    // Init does not run the body: B_OUT2 starts FALSE, although an execution with B_IN2 FALSE
    // makes it TRUE.
    EXPECT_EQ(iec::read(b.B_OUT2), 0);
}

// ---- AND_VAR_T / AND_VAR_F ---------------------------------------------------------------

struct AndCase {
    const char *name;
    bool is_and_var_t;
    int forced_match1;  // -1: not forced
    int forced_match2;
    // The index is B_IN1 * 2 + B_IN2, so i = 2 sets B_IN1 to 1 and B_IN2 to 0.
    int expected[4];  // B_OUT for (F,F), (F,T), (T,F), (T,T)
};

class AndVar : public testing::TestWithParam<AndCase> {};

template <class Block>
void check_and_var(const AndCase &c, void (*init)(Block *, iec::BOOL), void (*body)(Block *)) {
    Block b{};
    init(&b, 0);
    // Forcing is skipped for -1, which keeps the constant from init; 0 and 1 are both real values
    // to force.
    if (c.forced_match1 >= 0) force(b.K_MATCH1, c.forced_match1);
    if (c.forced_match2 >= 0) force(b.K_MATCH2, c.forced_match2);
    for (int i = 0; i < 4; ++i) {
        set(b.B_IN1, i >> 1);
        set(b.B_IN2, i & 1);
        body(&b);
        EXPECT_EQ(iec::read(b.B_OUT), c.expected[i]) << c.name << " inputs " << (i >> 1) << "," << (i & 1);
        EXPECT_EQ(iec::read(b.SEL_RESULT), c.expected[i]);
        EXPECT_EQ(iec::read(b.AUX), 0);  // declared, never used
    }
}

TEST_P(AndVar, OutputForEveryInputPair) {
    const AndCase &c = GetParam();
    if (c.is_and_var_t)
        check_and_var(c, AND_VAR_T_init__, AND_VAR_T_body__);
    else
        check_and_var(c, AND_VAR_F_init__, AND_VAR_F_body__);
}

// AND_VAR_T compares both inputs with K_MATCH1: forcing it FALSE moves the TRUE result from (T,T)
// to (F,F), and K_MATCH2 has no effect. AND_VAR_F compares B_IN1 with K_MATCH1 and B_IN2 with
// K_MATCH2, initially 1 and 0, so (T,F) matches; forcing K_MATCH2 to 1 moves the match to (T,T).
INSTANTIATE_TEST_SUITE_P(Cases, AndVar,
                         testing::Values(AndCase{"and_var_t", true, -1, -1, {0, 0, 0, 1}},
                                         AndCase{"and_var_t_match1_forced_false", true, 0, -1, {1, 0, 0, 0}},
                                         AndCase{"and_var_t_ignores_match2", true, -1, 1, {0, 0, 0, 1}},
                                         AndCase{"and_var_f", false, -1, -1, {0, 0, 1, 0}},
                                         AndCase{"and_var_f_match2_forced_true", false, -1, 1, {0, 0, 0, 1}},
                                         AndCase{"and_var_f_match1_forced_false", false, 0, -1, {1, 0, 0, 0}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AndVar, InitValuesAndRetainFlags) {
    AND_VAR_F b{};
    AND_VAR_F_init__(&b, 0);
    EXPECT_EQ(iec::read(b.K_MATCH1), 1);
    EXPECT_EQ(iec::read(b.K_MATCH2), 0);
    EXPECT_EQ(iec::read(b.K_TRUE), 1);
    EXPECT_EQ(iec::read(b.K_FALSE), 0);
    // With the retain argument 0, init adds no flag to the zeroed cell.
    EXPECT_EQ(b.K_TRUE.flags, 0);

    AND_VAR_T t{};
    AND_VAR_T_init__(&t, 1);
    for (uint8_t f : {t.EN.flags, t.ENO.flags, t.B_IN1.flags, t.B_IN2.flags, t.B_OUT.flags, t.AUX.flags,
                      t.SEL_RESULT.flags, t.K_MATCH1.flags, t.K_MATCH2.flags, t.K_FALSE.flags, t.K_TRUE.flags})
        EXPECT_EQ(f, VAR_FLAG_RETAIN);
}

// ---- forcing of working cells, outputs and EN ----------------------------------------------

TEST(ProjectBlockForcing, ForcedSelResultIsCopiedToTheOutput) {
    AND_VAR_T b{};
    AND_VAR_T_init__(&b, 0);
    // The body's write to a forced cell has no effect, and the output is then copied from the cell
    // rather than from the computed value. So B_OUT is TRUE even for the three input pairs whose
    // AND is FALSE.
    force(b.SEL_RESULT, 1);
    for (int i = 0; i < 4; ++i) {
        set(b.B_IN1, i >> 1);
        set(b.B_IN2, i & 1);
        AND_VAR_T_body__(&b);
        EXPECT_EQ(iec::read(b.B_OUT), 1);
    }
    W_TO_B_OFF w{};
    W_TO_B_OFF_init__(&w, 0);
    // W_IN 0 would normally give TRUE here, so the FALSE output can only come from the forced
    // cell.
    force(w.SEL_RESULT, 0);
    set(w.W_IN, 0);
    W_TO_B_OFF_body__(&w);
    EXPECT_EQ(iec::read(w.B_OUT), 0);
}

TEST(ProjectBlockForcing, ForcedOutputKeepsItsValue) {
    B_TO_W_ON_OFF b{};
    B_TO_W_ON_OFF_init__(&b, 0);
    force(b.B_OUT2, 0);
    for (int in2 : {0, 1, 0}) {
        set(b.B_IN2, in2);
        B_TO_W_ON_OFF_body__(&b);
        EXPECT_EQ(iec::read(b.B_OUT2), 0);
        EXPECT_EQ(iec::read(b.SEL_RESULT2), in2 ? 0 : 1);  // the working cell still follows
    }
    // After the release the next execution writes B_OUT2 again, and B_IN2 FALSE gives TRUE.
    release(b.B_OUT2);
    set(b.B_IN2, 0);
    B_TO_W_ON_OFF_body__(&b);
    EXPECT_EQ(iec::read(b.B_OUT2), 1);
}

TEST(ProjectBlockForcing, EnForcedFalseFreezesOutputs) {
    B_TO_W_ON b{};
    B_TO_W_ON_init__(&b, 0);
    set(b.B_IN, 1);
    B_TO_W_ON_body__(&b);
    // The freeze below is only meaningful from a nonzero output, so the test stops here if that is
    // not reached.
    ASSERT_EQ(iec::read(b.W_OUT), 65535);

    // B_IN FALSE would give 0 in an enabled execution. Both W_OUT and SEL_RESULT keeping 65535
    // shows that the disabled body changes neither, and only ENO reports it.
    force(b.EN, 0);
    set(b.B_IN, 0);
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(iec::read(b.ENO), 0);
    EXPECT_EQ(iec::read(b.W_OUT), 65535);
    EXPECT_EQ(iec::read(b.SEL_RESULT), 65535);

    // Nothing writes EN, so it keeps a forced value after release: force TRUE first.
    force(b.EN, 1);
    release(b.EN);
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(iec::read(b.ENO), 1);
    EXPECT_EQ(iec::read(b.W_OUT), 0);

    AND_VAR_F f{};
    AND_VAR_F_init__(&f, 0);
    // B_IN1 TRUE with B_IN2 FALSE is the pair that makes AND_VAR_F TRUE, so a body that ignored EN
    // would raise B_OUT.
    force(f.EN, 0);
    set(f.B_IN1, 1);
    AND_VAR_F_body__(&f);
    EXPECT_EQ(iec::read(f.ENO), 0);
    EXPECT_EQ(iec::read(f.B_OUT), 0);
}

}  // namespace
