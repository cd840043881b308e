// plc-host's Python evaluator end to end: a PYTHON_EVAL block run by the PLC
// thread on the sim clock, the evaluator's thread answering through the
// library's PythonIterator with the embedded interpreter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "iec.h"
#include "platform/sim.h"
#include "py_ext.h"
#include "python_blocks.h"
#include "python_eval.h"
#include "sim_plc.h"

namespace {

PYTHON_EVAL block;
void run_block() { PYTHON_EVAL_body__(&block); }

// The library's PythonIterator, counted: calls made after the stop show.
std::atomic<int> iterator_calls{0};
char *counted_iterator(char *answer, void **block_id) {
    iterator_calls.fetch_add(1);
    return PythonIterator(answer, block_id);
}

class PythonEvaluatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!host::have_python()) GTEST_SKIP() << "plc-host built without Python";
        PYTHON_EVAL_init__(&block, 0);
        plc::testing::set_python_cycle_hook(run_block);
        plc.emplace();
        evaluator.start(counted_iterator, limit());
    }
    virtual std::chrono::milliseconds limit() const { return host::default_python_time_limit; }
    void TearDown() override {
        if (!plc) return;
        plc->stop();  // releases the evaluator's PythonIterator with null
        evaluator.join();
        plc::testing::set_python_cycle_hook(nullptr);
    }

    // One request: a rising edge of EXECUTE, cycles until DONE (bounded by
    // a count of cycles, not by time), then EXECUTE back to FALSE.
    std::string ask(const std::string &command) {
        queue(command);
        bool done = false;
        for (int i = 0; i < 20000 && !done; ++i) {
            plc->cycles(1);
            done = iec::read(block.DONE) != 0;
            if (!done) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        EXPECT_TRUE(done) << "no answer to " << command;
        iec::store(block.EXECUTE.value, iec::BOOL(0));
        plc->cycles(1);
        iec::STRING a = iec::read(block.ANSWER);
        return std::string(a.body, static_cast<std::size_t>(a.len < 0 ? 0 : a.len));
    }

    // A rising edge of EXECUTE with `command`, and cycles until the
    // evaluator has taken it (bounded by a count of cycles).
    void queue(const std::string &command) {
        const uint64_t before = evaluator.requests();
        iec::STRING s{};
        s.len = static_cast<int8_t>(command.size());
        std::memcpy(s.body, command.data(), command.size());
        iec::store(block.COMMAND.value, s);
        iec::store(block.EXECUTE.value, iec::BOOL(1));
        for (int i = 0; i < 20000 && evaluator.requests() == before; ++i) {
            plc->cycles(1);
            if (evaluator.requests() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_GT(evaluator.requests(), before) << "the evaluator did not take " << command;
    }

    std::optional<plc_test::SimPlc> plc;
    host::PythonEvaluator evaluator;
};

TEST_F(PythonEvaluatorTest, AnExpressionAnswersWithItsValue) { EXPECT_EQ(ask("1+2"), "3"); }

TEST_F(PythonEvaluatorTest, StatementsAndExpressionsShareOneNamespace) {
    EXPECT_EQ(ask("x = 40"), "");
    EXPECT_EQ(ask("def inc(v): return v + 1"), "");
    EXPECT_EQ(ask("inc(x + 1)"), "42");
    EXPECT_EQ(evaluator.requests(), 3u);
}

TEST_F(PythonEvaluatorTest, AnExceptionAnswersWithItsOneLineText) {
    EXPECT_EQ(ask("1/0"), "ZeroDivisionError: division by zero");
    EXPECT_EQ(ask("undefined_name"), "NameError: name 'undefined_name' is not defined");
    EXPECT_EQ(ask("2*3"), "6");  // the evaluator goes on after a failure
}

TEST_F(PythonEvaluatorTest, ALongAnswerIsCutAsTheLibraryCutsIt) {
    EXPECT_EQ(ask("'a' * 300"), std::string(STR_MAX_LEN, 'a'));
}

// Texts that do not end: each evaluation has a time limit (here 200 ms).
class PythonTimeLimitTest : public PythonEvaluatorTest {
protected:
    std::chrono::milliseconds limit() const override { return std::chrono::milliseconds(200); }
};

TEST_F(PythonTimeLimitTest, ALoopIsInterruptedAnsweredAsFailedAndTheEvaluatorGoesOn) {
    const std::string failed = "error: the evaluation took longer than its time limit (200 ms) and was interrupted";
    EXPECT_EQ(ask("while True: pass"), failed);
    // One that catches the first interruption is interrupted again.
    EXPECT_EQ(ask("exec('try:\\n while True: pass\\nexcept TimeoutError:\\n while True: pass')"), failed);
    EXPECT_EQ(ask("sum(range(10))"), "45");
    EXPECT_EQ(evaluator.timed_out(), 2u);
}

// A sleep cannot be interrupted: the stop leaves it behind without waiting
// for it, and the thread never calls the library again once it returns.
TEST_F(PythonTimeLimitTest, AnEvaluationHeldInCIsLeftBehindAndNeverCallsTheLibraryAgain) {
    queue("__import__('time').sleep(1.5)");
    plc->stop();
    // False: given up while the thread was still in its evaluation.
    EXPECT_FALSE(evaluator.join()) << "the stop waited for the sleep to end";
    const int calls = iterator_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the sleep ends; the thread with it
    EXPECT_EQ(iterator_calls.load(), calls) << "the thread left behind called the library after the stop";
}

}  // namespace
