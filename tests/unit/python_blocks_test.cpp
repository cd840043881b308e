// The Python function blocks: PYTHON_EVAL's edge, PYTHON_POLL's stream,
// PYTHON_GEAR's counter and trigger, and their initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "python_bridge_fixture.h"

namespace {

using namespace python_test;
using iec::read;

// One row per cycle: the inputs before it, what follows it.
struct EvalRow {
    bool execute;
    const char *command;
    // The answer is released after this row's cycle, so the block can collect it in the next row
    // at the earliest.
    bool host_answers;  // the host answers before the next cycle
    bool done;
    // Running total since the start of the test, not the number made in this row.
    size_t requests;
    const char *answer;
};

// Each row sets the inputs, runs one cycle, optionally releases an answer and then checks the
// cells as that cycle left them. Callers put the host on hold first, so that answers arrive only
// where a row asks for one.
template <class Block>
void run_rows(PythonBridge &bridge, Block &block, std::initializer_list<EvalRow> rows) {
    int n = 0;
    for (const EvalRow &r : rows) {
        SCOPED_TRACE("cycle " + std::to_string(++n));
        set(block.EXECUTE, r.execute ? 1 : 0);
        set(block.COMMAND, r.command);
        bridge.cycle();
        if (r.host_answers) bridge.release_answer();
        EXPECT_EQ(read(block.DONE), r.done ? 1 : 0);
        EXPECT_EQ(bridge.host.requests().size(), r.requests);
        EXPECT_EQ(text(block.ANSWER), r.answer);
        EXPECT_EQ(read(block.ENO), 1);
    }
}

std::vector<std::string> request_texts(PythonHost &host) {
    std::vector<std::string> out;
    for (const Request &r : host.requests()) out.push_back(r.text);
    return out;
}

// ---- PYTHON_EVAL ------------------------------------------------------------------------

TEST(PythonEval, ExecuteHeldTrueMakesOneRequestAndHoldsDone) {
    // The first cycle sends the request and the second collects its answer. DONE then stays TRUE
    // while EXECUTE does, and falling EXECUTE clears DONE but leaves ANSWER. The old text even
    // survives the next request, until "echo d" is collected in the last row.
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    bridge.host.hold();
    run_rows(bridge, block,
             {
                 {true, "c", true, false, 1, ""},
                 {true, "c", false, true, 1, "echo c"},
                 {true, "c", false, true, 1, "echo c"},
                 {true, "c", false, true, 1, "echo c"},
                 {false, "c", false, false, 1, "echo c"},
                 {true, "d", true, false, 2, "echo c"},  // a new edge, a new request
                 {true, "d", false, true, 2, "echo d"},
             });
}

TEST(PythonEval, PulseOfOneCycleRaisesDoneForTheCollectingExecutionOnly) {
    // EXECUTE falls while the request is still pending, yet the answer is collected in row 3. With
    // EXECUTE already FALSE nothing holds DONE, so it lasts for that one execution while ANSWER
    // remains.
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    bridge.host.hold();
    run_rows(bridge, block,
             {
                 {true, "p", false, false, 1, ""},
                 {false, "p", true, false, 1, ""},
                 {false, "p", false, true, 1, "echo p"},
                 {false, "p", false, false, 1, "echo p"},
             });
}

TEST(PythonEval, SecondEdgeBeforeCollectionIsIgnored) {
    // The edge in row 3 is used up, not remembered: EXECUTE stays TRUE through the collection in
    // row 4 and no second request follows in row 5. A new one would need EXECUTE to fall and rise
    // again.
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    bridge.host.hold();
    run_rows(bridge, block,
             {
                 {true, "first", false, false, 1, ""},
                 {false, "second", false, false, 1, ""},
                 {true, "second", true, false, 1, ""},  // edge while pending
                 {true, "second", false, true, 1, "echo first"},
                 {true, "second", false, true, 1, "echo first"},
             });
    // The command is taken at the accepted edge, so changing COMMAND while the request is pending
    // does not alter it.
    EXPECT_EQ(text(block.CAPTURED), "first");
    EXPECT_EQ(request_texts(bridge.host), std::vector<std::string>{"first"});
}

// ---- PYTHON_POLL ----------------------------------------------------------------------------

TEST(PythonPoll, StreamsRequestsWithTheCurrentCommandAndDoneOnlyWhenCollecting) {
    // While EXECUTE is TRUE, one execution can collect an answer and send the next request, as row
    // 2 does with c1 and c2. Row 4 has no answer to collect, so DONE drops and the total stays at
    // 3. The command c4 taken there reaches the host in row 5, so c5 is never sent. EXECUTE FALSE
    // in row 6 still lets the outstanding answer be collected.
    PythonBridge bridge;
    PYTHON_POLL block{};
    bridge.run_each_cycle(&block);
    bridge.host.hold();
    run_rows(bridge, block,
             {
                 {true, "c1", true, false, 1, ""},
                 {true, "c2", true, true, 2, "echo c1"},
                 {true, "c3", false, true, 3, "echo c2"},  // the host keeps c3
                 // Nothing to collect; the next request starts here, with c4.
                 {true, "c4", true, false, 3, "echo c2"},
                 {true, "c5", true, true, 4, "echo c3"},
                 {false, "c6", false, true, 4, "echo c4"},  // collected, no new request
                 {false, "c7", false, false, 4, "echo c4"},
             });
    EXPECT_EQ(request_texts(bridge.host), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
}

// ---- PYTHON_GEAR: counter and trigger, executed directly (no exchange) ------------------------

struct GearTrace {
    // Numbering restarts with each call of run_gear, so after an earlier call these are not
    // counted from init.
    std::vector<int> fire_at;  // executions (1-based) with FIRE TRUE
    iec::UINT count;           // CYCLE_COUNT after the last one
};

GearTrace run_gear(PYTHON_GEAR &g, int executions) {
    GearTrace t{{}, 0};
    for (int i = 1; i <= executions; ++i) {
        PYTHON_GEAR_body__(&g);
        if (read(g.FIRE)) t.fire_at.push_back(i);
        // FIRE is what drives the evaluator's EXECUTE, so the two must agree after each execution,
        // including those with EN FALSE where both are left as they were.
        EXPECT_EQ(read(g.EVALUATOR.EXECUTE), read(g.FIRE));
    }
    t.count = read(g.CYCLE_COUNT);
    return t;
}

TEST(PythonGear, CounterAndTriggerFollowThePeriod) {
    struct Case {
        iec::UINT period;
        int executions;
        std::vector<int> fire_at;
        iec::UINT count;
    };
    // The count is incremented, compared with PERIOD and set to 0 on a match: with 5, executions 5
    // and 10 fire and two more leave 2. With 1, each execution matches. With 0, a match needs the
    // 16-bit count to wrap from 65535 to 0, which first happens at execution 65536.
    const Case cases[] = {
        {5, 12, {5, 10}, 2},
        {1, 4, {1, 2, 3, 4}, 0},
        {2, 5, {2, 4}, 1},
        {0, 65535, {}, 65535},
        {0, 65536, {65536}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("PERIOD " + std::to_string(c.period) + ", " + std::to_string(c.executions) + " executions");
        PYTHON_GEAR g{};
        PYTHON_GEAR_init__(&g, 0);
        set(g.PERIOD, c.period);
        set(g.EXECUTE, 1);
        GearTrace t = run_gear(g, c.executions);
        EXPECT_EQ(t.fire_at, c.fire_at);
        EXPECT_EQ(t.count, c.count);
        EXPECT_EQ(read(g.ENO), 1);
    }
}

TEST(PythonGear, ExecuteFalseCountsButNeverFires) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    set(g.PERIOD, 3);
    // EXECUTE is still FALSE from init. The count restarts at executions 3 and 6 and ends at 1, so
    // the restart depends on reaching the period and not on FIRE.
    GearTrace t = run_gear(g, 7);
    EXPECT_TRUE(t.fire_at.empty());
    EXPECT_EQ(t.count, 1);
}

TEST(PythonGear, PeriodLoweredBelowTheCountWaitsForTheWrap) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    set(g.PERIOD, 10);
    set(g.EXECUTE, 1);
    ASSERT_EQ(run_gear(g, 7).count, 7);
    set(g.PERIOD, 3);
    // 7 + k = 3 (mod 65536) first at k = 65532: up to 65535, 0, 1, 2, then 3.
    GearTrace t = run_gear(g, 65532 + 5);
    // The comparison is for equality, so a count already above PERIOD does not fire at once. After
    // the late match the count restarts at 0, the new period of 3 gives the next fire at 65535,
    // and the two remaining of 65537 executions leave 2.
    EXPECT_EQ(t.fire_at, (std::vector<int>{65532, 65535}));
    EXPECT_EQ(t.count, 2);
}

TEST(PythonGear, EnFalseFreezesTheBlockAndSkipsTheEvaluator) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    set(g.PERIOD, 5);
    set(g.EXECUTE, 1);
    ASSERT_EQ(run_gear(g, 3).count, 3);
    set(g.EN, 0);
    set(g.EVALUATOR.ENO, 0);  // an executed evaluator would set it TRUE
    GearTrace t = run_gear(g, 4);
    EXPECT_TRUE(t.fire_at.empty());
    EXPECT_EQ(t.count, 3);
    EXPECT_EQ(read(g.ENO), 0);
    // NEXT_COUNT still holds the value from the third execution; computing it again while disabled
    // would have given 4.
    EXPECT_EQ(read(g.NEXT_COUNT), 3);
    EXPECT_EQ(read(g.EVALUATOR.ENO), 0);
    set(g.EN, 1);
    t = run_gear(g, 2);  // counting resumes where it stood: 4, then 5 fires
    // The 2 is relative to this call: its first execution counts to 4 and its second reaches 5.
    EXPECT_EQ(t.fire_at, std::vector<int>{2});
    EXPECT_EQ(read(g.ENO), 1);
    EXPECT_EQ(read(g.EVALUATOR.ENO), 1);
}

// ---- PYTHON_GEAR through the exchange ---------------------------------------------------------

struct GearRow {
    int cycles;         // cycles run with these inputs
    bool execute;
    // Running total since the start of the test.
    size_t requests;    // requests seen after them
    bool done;          // DONE after the last of them
};

// The checks run only after the last cycle of a row, so a DONE that comes and goes within a longer
// row is not seen. Cycles whose DONE matters therefore need a row of their own.
void run_gear_rows(PythonBridge &bridge, PYTHON_GEAR &g, std::initializer_list<GearRow> rows) {
    int n = 0;
    for (const GearRow &r : rows) {
        SCOPED_TRACE("row " + std::to_string(++n));
        set(g.EXECUTE, r.execute ? 1 : 0);
        bridge.cycles(r.cycles);
        EXPECT_EQ(bridge.host.requests().size(), r.requests);
        EXPECT_EQ(read(g.DONE), r.done ? 1 : 0);
    }
}

TEST(PythonGear, PeriodFiveRequestsEveryFifthExecution) {
    PythonBridge bridge;
    PYTHON_GEAR g{};
    bridge.run_each_cycle(&g);
    set(g.PERIOD, 5);
    set(g.COMMAND, "tick");
    // The host is not on hold here, so an answer is ready one cycle after its request. Execution 6
    // collects although FIRE is already FALSE there: the evaluator has to run between fires too,
    // or the answer would wait until the next one. The rows add up to 15 executions, with requests
    // at 5, 10 and 15.
    run_gear_rows(bridge, g,
                  {
                      {4, true, 0, false},
                      {1, true, 1, false},  // execution 5 fires and queues
                      {1, true, 1, true},   // 6 collects
                      {1, true, 1, false},  // 7: FIRE FALSE drops DONE
                      {3, true, 2, false},  // 10 queues
                      {1, true, 2, true},
                      {4, true, 3, false},  // 15 queues
                  });
    EXPECT_EQ(text(g.ANSWER), "echo tick");
    EXPECT_EQ(request_texts(bridge.host), (std::vector<std::string>{"tick", "tick", "tick"}));
}

TEST(PythonGear, PeriodOneRequestsOncePerRisingEdgeOfExecute) {
    PythonBridge bridge;
    PYTHON_GEAR g{};
    bridge.run_each_cycle(&g);
    set(g.PERIOD, 1);
    set(g.COMMAND, "edge");
    // With PERIOD 1 FIRE stays TRUE from one execution to the next, and the evaluator sees a
    // single rising edge. Only the row with EXECUTE FALSE drops FIRE, which clears DONE and allows
    // the second request.
    run_gear_rows(bridge, g,
                  {
                      {1, true, 1, false},
                      {3, true, 1, true},  // DONE held while EXECUTE stays TRUE
                      {1, false, 1, false},
                      {1, true, 2, false},
                      {1, true, 2, true},
                  });
}

TEST(PythonGear, FireForcedTrueStartsOnlyOneRequest) {
    PythonBridge bridge;
    PYTHON_GEAR g{};
    bridge.run_each_cycle(&g);
    set(g.PERIOD, 5);
    set(g.EXECUTE, 1);
    set(g.COMMAND, "once");
    // A FIRE that never falls gives the evaluator one edge, so the eleven further executions add
    // no request and DONE stays TRUE.
    force(g.FIRE, 1);
    run_gear_rows(bridge, g,
                  {
                      {1, true, 1, false},
                      {11, true, 1, true},
                  });
    EXPECT_EQ(read(g.FIRE), 1);
    // Resets at 5 and 10 leave 2, so forcing FIRE does not disturb the counter.
    EXPECT_EQ(read(g.CYCLE_COUNT), 2);  // 12 executions of PERIOD 5
}

// ---- _init__ -----------------------------------------------------------------------------------

std::vector<uint8_t *> eval_flags(PYTHON_EVAL &b) {
    return {&b.EN.flags,       &b.ENO.flags,           &b.EXECUTE.flags, &b.COMMAND.flags,
            &b.DONE.flags,     &b.ANSWER.flags,        &b.REQUEST_STATE.flags, &b.MAILBOX.flags,
            &b.CAPTURED.flags, &b.EXECUTE_PREV.flags, &b.PENDING.flags};
}

std::vector<uint8_t *> gear_flags(PYTHON_GEAR &g) {
    std::vector<uint8_t *> f = {&g.EN.flags,   &g.ENO.flags,    &g.PERIOD.flags, &g.EXECUTE.flags,
                                &g.COMMAND.flags, &g.DONE.flags, &g.ANSWER.flags};
    // The evaluator's eleven cells sit between the gear's own, so a failure message naming cells 7
    // to 17 refers to the evaluator and 18 to 22 to the counter and trigger cells.
    for (uint8_t *e : eval_flags(g.EVALUATOR)) f.push_back(e);
    for (uint8_t *e : {&g.CYCLE_COUNT.flags, &g.NEXT_COUNT.flags, &g.PERIOD_REACHED.flags, &g.NEXT_OR_ZERO.flags,
                       &g.FIRE.flags})
        f.push_back(e);
    return f;
}

// Looks at the whole object, not just the text up to its length, so bytes left behind an empty
// string by an incomplete init are found.
bool is_empty(const iec::Cell<iec::STRING> &c) {
    const iec::STRING s = read(c);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&s);
    for (size_t i = 0; i < sizeof s; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

void expect_eval_initial(const PYTHON_EVAL &b) {
    EXPECT_EQ(read(b.EN), 1);
    EXPECT_EQ(read(b.ENO), 1);
    EXPECT_EQ(read(b.EXECUTE), 0);
    EXPECT_TRUE(is_empty(b.COMMAND));
    EXPECT_EQ(read(b.DONE), 0);
    EXPECT_TRUE(is_empty(b.ANSWER));
    EXPECT_EQ(read(b.REQUEST_STATE), EVAL_IDLE);
    EXPECT_TRUE(is_empty(b.MAILBOX));
    EXPECT_TRUE(is_empty(b.CAPTURED));
    EXPECT_EQ(read(b.EXECUTE_PREV), 0);
    EXPECT_EQ(read(b.PENDING), 0);
}

TEST(PythonBlocks, InitSetsInitialValuesAndWithRetainMarksEveryCell) {
    enum class Kind { Eval, Poll, Gear };
    struct Case {
        const char *name;
        Kind kind;
        bool retain;
    };
    const Case cases[] = {
        {"EVAL, retain", Kind::Eval, true}, {"EVAL, no retain", Kind::Eval, false},
        {"POLL, retain", Kind::Poll, true}, {"POLL, no retain", Kind::Poll, false},
        {"GEAR, retain", Kind::Gear, true}, {"GEAR, no retain", Kind::Gear, false},
    };
    // Bits left from an earlier run: init keeps them and adds only the retain bit.
    const uint8_t before = VAR_FLAG_DEBUG | VAR_FLAG_FORCE;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One PYTHON_POLL object serves both the Eval and the Poll cases, since it can be passed
        // where a PYTHON_EVAL is expected.
        PYTHON_POLL b{};
        PYTHON_GEAR g{};
        // Nonzero filler makes the checks for 0 meaningful: in a zeroed block a cell that init
        // forgot would pass. It must come before the flags are set, because it overwrites them as
        // well.
        std::memset(static_cast<void *>(&b), 0x5a, sizeof b);
        std::memset(static_cast<void *>(&g), 0x5a, sizeof g);
        std::vector<uint8_t *> flags = c.kind == Kind::Gear ? gear_flags(g) : eval_flags(b);
        // These bits include the force flag, so the value checks below also require init to store
        // its initial values into cells marked as forced.
        for (uint8_t *f : flags) *f = before;
        if (c.kind == Kind::Eval) PYTHON_EVAL_init__(&b, c.retain ? 1 : 0);
        if (c.kind == Kind::Poll) PYTHON_POLL_init__(&b, c.retain ? 1 : 0);
        if (c.kind == Kind::Gear) PYTHON_GEAR_init__(&g, c.retain ? 1 : 0);
        const uint8_t expected = c.retain ? (before | VAR_FLAG_RETAIN) : before;
        for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(*flags[i], expected) << "cell " << i;
        if (c.kind == Kind::Gear) {
            EXPECT_EQ(read(g.EN), 1);
            EXPECT_EQ(read(g.ENO), 1);
            EXPECT_EQ(read(g.PERIOD), 0);
            EXPECT_EQ(read(g.EXECUTE), 0);
            EXPECT_TRUE(is_empty(g.COMMAND));
            EXPECT_EQ(read(g.DONE), 0);
            EXPECT_TRUE(is_empty(g.ANSWER));
            // The gear's init also has to initialise its nested evaluator, with the same retain
            // choice, because gear_flags includes the evaluator's cells.
            expect_eval_initial(g.EVALUATOR);
            EXPECT_EQ(read(g.CYCLE_COUNT), 0);
            EXPECT_EQ(read(g.NEXT_COUNT), 0);
            EXPECT_EQ(read(g.PERIOD_REACHED), 0);
            EXPECT_EQ(read(g.NEXT_OR_ZERO), 0);
            EXPECT_EQ(read(g.FIRE), 0);
        } else {
            expect_eval_initial(b);
        }
    }
}

TEST(PythonBlocks, EnFalseSetsOnlyEnoFalse) {
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    set(block.EN, 0);
    set(block.EXECUTE, 1);
    set(block.COMMAND, "never");
    bridge.cycles(3);
    EXPECT_EQ(read(block.ENO), 0);
    EXPECT_EQ(read(block.PENDING), 0);
    // EXECUTE has been TRUE for three cycles, but the disabled block does not record it in its
    // edge memory.
    EXPECT_EQ(read(block.EXECUTE_PREV), 0);
    EXPECT_TRUE(is_empty(block.CAPTURED));
    EXPECT_TRUE(bridge.host.requests().empty());
}

}  // namespace
