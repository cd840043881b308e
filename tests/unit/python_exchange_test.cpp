// The Python request exchange: the request life cycle, PythonIterator's
// contract, the lock-busy cycle, stopping, several blocks on one slot,
// full-length requests, restored blocks and forced cells.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "python_bridge_fixture.h"

namespace {

using namespace python_test;
using iec::read;

// ---- the life cycle ------------------------------------------------------------------

enum class Step { Cycle, HostReleases };

struct LifeStep {
    Step step;
    iec::DINT state;
    bool done;
    const char *mailbox;
    const char *answer;
    size_t requests;
};

TEST(PythonExchange, RequestGoesIdleQueuedTakenAnsweredIdle) {
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    bridge.host.hold();
    set(block.EXECUTE, 1);
    set(block.COMMAND, "2+2");

    const LifeStep steps[] = {
        // The cycle queues; the host thread, started then, takes it and holds.
        {Step::Cycle, EVAL_TAKEN, false, "2+2", "", 1},
        // Nothing to collect while the host evaluates.
        {Step::Cycle, EVAL_TAKEN, false, "2+2", "", 1},
        // The answer goes into MAILBOX; the block has not collected it yet.
        {Step::HostReleases, EVAL_ANSWERED, false, "echo 2+2", "", 1},
        // Collected; EXECUTE still TRUE, no new edge, no new request.
        {Step::Cycle, EVAL_IDLE, true, "echo 2+2", "echo 2+2", 1},
        {Step::Cycle, EVAL_IDLE, true, "echo 2+2", "echo 2+2", 1},
    };
    int n = 0;
    for (const LifeStep &s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        if (s.step == Step::Cycle)
            bridge.cycle();
        else
            bridge.release_answer();
        EXPECT_EQ(bridge.state_of(&block), s.state);
        EXPECT_EQ(read(block.DONE), s.done ? 1 : 0);
        EXPECT_EQ(text(block.MAILBOX), s.mailbox);
        EXPECT_EQ(text(block.ANSWER), s.answer);
        EXPECT_EQ(bridge.host.requests().size(), s.requests);
    }
    ASSERT_EQ(bridge.host.requests().size(), 1u);
    EXPECT_EQ(bridge.host.requests()[0].text, "2+2");
    EXPECT_EQ(bridge.host.requests()[0].id, &block);
}

TEST(PythonExchange, QueuedRequestWaitsInTheSlotUntilTheHostCalls) {
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    set(block.EXECUTE, 1);
    set(block.COMMAND, "x");
    // A bare cycle: no host thread is started, so the request stays queued.
    plc::sim::cycle(20);
    EXPECT_EQ(bridge.state_of(&block), EVAL_QUEUED);
    EXPECT_EQ(text(block.MAILBOX), "x");
    EXPECT_EQ(read(block.PENDING), 1);
    EXPECT_EQ(read(block.DONE), 0);
}

// ---- PythonIterator ------------------------------------------------------------------

TEST(PythonIterator, FirstCallWithNullAnswerWaitsForTheFirstRequest) {
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    set(block.COMMAND, "first");

    std::promise<std::pair<std::string, void *>> returned;
    auto result = returned.get_future();
    std::thread host([&] {
        void *id = nullptr;
        char *t = PythonIterator(nullptr, &id);
        returned.set_value({t ? std::string(t) : std::string("<null>"), id});
    });
    for (int i = 0; i < 5; ++i) plc::sim::cycle(20);
    EXPECT_NE(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "returned with no request queued";

    set(block.EXECUTE, 1);
    // The cycle that queues is the first one holding the lock after the edge
    // (the waiting call may hold the lock for a moment as it starts).
    for (int i = 0; i < 50 && bridge.state_of(&block) != EVAL_TAKEN; ++i) {
        plc::sim::cycle(20);
        eventually([&] { return bridge.state_of(&block) != EVAL_QUEUED; });
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [t, id] = result.get();
    EXPECT_EQ(t, "first");
    EXPECT_EQ(id, &block);
    EXPECT_EQ(bridge.state_of(&block), EVAL_TAKEN);
    bridge.plc.stop();
    host.join();
}

TEST(PythonIterator, AnswerGivenWithNothingTakenIsDropped) {
    struct Case {
        const char *name;
        bool host_before_request;
    };
    for (const Case c : {Case{"slot empty at the first call", true}, Case{"request queued at the first call", false}}) {
        SCOPED_TRACE(c.name);
        PythonBridge bridge;
        PYTHON_EVAL block{};
        bridge.run_each_cycle(&block);
        bridge.first_answer("dropped");
        if (c.host_before_request) bridge.host.start("dropped");
        set(block.EXECUTE, 1);
        set(block.COMMAND, "cmd");
        // Cycles until collected (a host that is already waiting may hold
        // the lock for a moment as its first call starts).
        for (int i = 0; i < 50 && !read(block.DONE); ++i) bridge.cycle();
        ASSERT_FALSE(bridge.host.requests().empty());
        EXPECT_EQ(bridge.host.requests()[0].text, "cmd");
        EXPECT_EQ(text(block.ANSWER), "echo cmd");
        EXPECT_EQ(read(block.DONE), 1);
    }
}

TEST(PythonIterator, AnswersAreCutTo126CharactersAndNullGivesEmpty) {
    struct Case {
        const char *name;
        std::optional<std::string> answer;
        std::string expected;
    };
    const std::string long_text(300, 'a');
    const std::string text126 = std::string(125, 'b') + "z";
    const Case cases[] = {
        {"null", std::nullopt, ""},
        {"empty", std::string(), ""},
        {"short", std::string("42"), "42"},
        {"126 characters", text126, text126},
        {"127 characters", text126 + "!", text126},
        {"300 characters", long_text, long_text.substr(0, 126)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PythonBridge bridge([&](const std::string &) { return c.answer; });
        PYTHON_EVAL block{};
        bridge.run_each_cycle(&block);
        set(block.ANSWER, "previous");
        set(block.EXECUTE, 1);
        set(block.COMMAND, "q");
        bridge.cycles(2);
        EXPECT_EQ(read(block.DONE), 1);
        EXPECT_EQ(text(block.ANSWER), c.expected);
        EXPECT_EQ(read(block.ANSWER).len, static_cast<int8_t>(c.expected.size()));
    }
}

// A cycle whose lock attempt fails runs the trigger and capture steps only:
// the edge is kept through PENDING, and queuing and collection wait.
TEST(PythonExchange, CycleWithoutTheLockNeitherQueuesNorCollectsButKeepsTheEdge) {
    struct Row {
        bool host_holds_lock;
        bool execute;
        const char *command;
        iec::DINT state;
        bool pending;
        bool done;
        const char *answer;
    };
    const Row rows[] = {
        {true, true, "first", EVAL_IDLE, true, false, ""},     // edge seen, not queued
        {true, false, "second", EVAL_IDLE, true, false, ""},   // edge kept
        {false, false, "third", EVAL_ANSWERED, true, false, ""},  // queued "first", host answers
        {true, false, "third", EVAL_ANSWERED, true, false, ""},   // not collected
        {false, false, "third", EVAL_IDLE, false, true, "echo first"},  // collected
        {false, false, "third", EVAL_IDLE, false, false, "echo first"},
    };
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("cycle " + std::to_string(++n));
        set(block.EXECUTE, r.execute ? 1 : 0);
        set(block.COMMAND, r.command);
        if (r.host_holds_lock) bridge.lock_python();
        bridge.cycle();
        EXPECT_EQ(bridge.state_of(&block), r.state);
        if (r.host_holds_lock) bridge.unlock_python();
        EXPECT_EQ(read(block.PENDING), r.pending ? 1 : 0);
        EXPECT_EQ(read(block.DONE), r.done ? 1 : 0);
        EXPECT_EQ(text(block.ANSWER), r.answer);
        EXPECT_EQ(text(block.CAPTURED), "first");
    }
    ASSERT_EQ(bridge.host.requests().size(), 1u);
    EXPECT_EQ(bridge.host.requests()[0].text, "first");
}

// Runs PythonIterator on a thread of its own; nullopt when it did not return
// within the bound (the thread is then left behind).
std::optional<std::string> iterate_bounded(const char *answer) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    std::thread([done, answer] {
        void *id = nullptr;
        char *t = PythonIterator(const_cast<char *>(answer), &id);
        done->set_value(t ? std::string(t) : std::string("<null>"));
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

TEST(PythonIterator, StopReleasesTheWaitingCallAndLaterCallsReturnNullUntilTheNextStart) {
    {
        PythonBridge bridge;
        PYTHON_EVAL block{};
        bridge.run_each_cycle(&block);
        bridge.host.start();
        bridge.cycles(3);
        EXPECT_FALSE(bridge.host.finished());
        bridge.plc.stop();
        EXPECT_TRUE(bridge.host.wait_finished()) << "stopPLC left PythonIterator waiting";
        EXPECT_TRUE(bridge.host.requests().empty());
        for (const char *answer : {static_cast<const char *>(nullptr), "late answer"}) {
            SCOPED_TRACE(answer ? answer : "null answer");
            EXPECT_EQ(iterate_bounded(answer), std::optional<std::string>("<null>"));
        }
    }
    // A new start serves requests again.
    PythonBridge bridge;
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    set(block.EXECUTE, 1);
    set(block.COMMAND, "again");
    bridge.cycles(2);
    ASSERT_EQ(bridge.host.requests().size(), 1u);
    EXPECT_EQ(bridge.host.requests()[0].text, "again");
    EXPECT_EQ(text(block.ANSWER), "echo again");
}

// ---- several blocks, one slot ------------------------------------------------------------

TEST(PythonExchange, TwoBlocksTriggeredInOneCycleAreBothAnswered) {
    PythonBridge bridge;
    PYTHON_EVAL a{}, b{};
    bridge.run_each_cycle(&a);
    bridge.run_each_cycle(&b);
    set(a.COMMAND, "a");
    set(b.COMMAND, "b");
    set(a.EXECUTE, 1);
    set(b.EXECUTE, 1);
    bridge.cycle();  // a queues, b waits for the slot
    EXPECT_EQ(read(b.PENDING), 1);
    EXPECT_EQ(bridge.state_of(&b), EVAL_IDLE);
    bridge.cycles(2);  // a collects and b queues; b collects
    EXPECT_EQ(read(a.DONE), 1);
    EXPECT_EQ(read(b.DONE), 1);
    EXPECT_EQ(text(a.ANSWER), "echo a");
    EXPECT_EQ(text(b.ANSWER), "echo b");
    const auto requests = bridge.host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].id, &a);
    EXPECT_EQ(requests[0].text, "a");
    EXPECT_EQ(requests[1].id, &b);
    EXPECT_EQ(requests[1].text, "b");
}

TEST(PythonExchange, PollingBlocksTakeTheSlotInTurn) {
    PythonBridge bridge;
    PYTHON_POLL blocks[3]{};
    const char *names[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        bridge.run_each_cycle(&blocks[i]);
        set(blocks[i].COMMAND, names[i]);
        set(blocks[i].EXECUTE, 1);
    }
    bridge.cycles(10);
    const auto requests = bridge.host.requests();
    ASSERT_GE(requests.size(), 9u);
    for (size_t k = 0; k < requests.size(); ++k) {
        SCOPED_TRACE("request " + std::to_string(k));
        EXPECT_EQ(requests[k].id, &blocks[k % 3]);
        EXPECT_EQ(requests[k].text, names[k % 3]);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text(blocks[i].ANSWER), echo(names[i]));
}

TEST(PythonExchange, BlockNoLongerExecutedDoesNotBarTheSlot) {
    PythonBridge bridge;
    PYTHON_POLL a{}, b{};
    bridge.run_each_cycle(&a);
    bridge.run_each_cycle(&b);
    set(a.EXECUTE, 1);
    set(b.EXECUTE, 1);
    set(a.COMMAND, "a");
    set(b.COMMAND, "b");
    bridge.cycle();  // a queues, b waits for the slot, first in line
    bridge.drop_last_block();
    // b never comes back for its place: after a while a is served again,
    // and from then on in every cycle.
    bridge.cycles(90);
    const size_t before = bridge.host.requests().size();
    EXPECT_GE(before, 2u);
    bridge.cycles(10);
    EXPECT_EQ(bridge.host.requests().size(), before + 10);
    for (const Request &r : bridge.host.requests()) EXPECT_EQ(r.id, &a);
}

// A block executed only in every k-th cycle still gets the slot beside one or
// two blocks that ask for it in every cycle, and they are served too.
TEST(PythonExchange, RarelyExecutedBlockIsServedBesideBlocksThatAskInEveryCycle) {
    struct Case {
        int streams;
        int k;
    };
    const Case cases[] = {{1, 2}, {1, 3}, {1, 10}, {2, 2}, {2, 3}, {2, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.streams) + " streams, rare block every " + std::to_string(c.k) + " cycles");
        PythonBridge bridge;
        PYTHON_POLL streams[2]{}, rare{};
        for (int i = 0; i < c.streams; ++i) {
            bridge.run_each_cycle(&streams[i]);
            set(streams[i].COMMAND, std::string("s").append(std::to_string(i)));
            set(streams[i].EXECUTE, 1);
        }
        bridge.run_every(c.k, &rare);
        set(rare.COMMAND, "rare");
        set(rare.EXECUTE, 1);
        constexpr int cycles = 150;
        bridge.cycles(cycles);
        int rare_requests = 0;
        int stream_requests[2] = {0, 0};
        for (const Request &r : bridge.host.requests()) {
            if (r.id == &rare) ++rare_requests;
            for (int i = 0; i < c.streams; ++i)
                if (r.id == &streams[i]) ++stream_requests[i];
        }
        // The rare block waits one of its executions for the slot and one for
        // its answer: one request in every 2k cycles.
        EXPECT_GE(rare_requests, cycles / (2 * c.k) - 2);
        for (int i = 0; i < c.streams; ++i) EXPECT_GE(stream_requests[i], cycles / (4 * c.k)) << "stream " << i;
        EXPECT_EQ(text(rare.ANSWER), "echo rare");
    }
}

// ---- full-length request -------------------------------------------------------------------

TEST(PythonExchange, FullLengthCommandArrivesWholeAndTerminatedWithTheFlagsByteUntouched) {
    PythonBridge bridge([](const std::string &r) { return std::optional(r); });
    PYTHON_EVAL block{};
    bridge.run_each_cycle(&block);
    bridge.host.hold();
    std::string command;
    for (int i = 0; i < STR_MAX_LEN; ++i) command += static_cast<char>('A' + i % 26);
    set(block.COMMAND, command);
    const uint8_t flags = VAR_FLAG_DEBUG | VAR_FLAG_RETAIN;
    iec::store(block.MAILBOX.flags, flags);
    set(block.EXECUTE, 1);
    bridge.cycle();
    ASSERT_EQ(bridge.host.requests().size(), 1u);
    EXPECT_EQ(bridge.host.requests()[0].text, command);  // whole, and terminated right after
    EXPECT_EQ(iec::flags(block.MAILBOX), flags);
    bridge.release_answer();
    bridge.cycle();
    EXPECT_EQ(text(block.ANSWER), command);
    EXPECT_EQ(iec::flags(block.MAILBOX), flags);
}

// ---- restored blocks -------------------------------------------------------------------------

TEST(PythonExchange, BlockRestoredWithALostRequestSendsItAgain) {
    struct Case {
        const char *name;
        bool polling;
        iec::DINT restored_state;
        bool restored_pending;
        bool first_cycle_locked;
        const char *sent;
    };
    const Case cases[] = {
        {"EVAL restored taken", false, EVAL_TAKEN, true, false, "restored"},
        {"EVAL restored queued", false, EVAL_QUEUED, true, false, "restored"},
        {"EVAL restored taken, first cycle without the lock", false, EVAL_TAKEN, true, true, "restored"},
        // POLL clears PENDING when it queues; EXECUTE TRUE starts afresh.
        {"POLL restored taken", true, EVAL_TAKEN, false, false, "current"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PythonBridge bridge;
        PYTHON_POLL block{};
        if (c.polling)
            bridge.run_each_cycle(&block);
        else
            bridge.run_each_cycle(static_cast<PYTHON_EVAL *>(&block));
        // As the retain pass leaves it: saved mid-request in an earlier run.
        set(block.REQUEST_STATE, c.restored_state);
        set(block.PENDING, c.restored_pending ? 1 : 0);
        set(block.CAPTURED, "restored");
        set(block.MAILBOX, "restored");
        set(block.EXECUTE, 1);
        set(block.EXECUTE_PREV, 1);
        set(block.COMMAND, "current");
        if (c.first_cycle_locked) {
            bridge.lock_python();
            bridge.cycle();
            EXPECT_EQ(bridge.state_of(&block), c.restored_state);
            bridge.unlock_python();
        }
        bridge.cycles(2);
        ASSERT_GE(bridge.host.requests().size(), 1u);
        EXPECT_EQ(bridge.host.requests()[0].text, c.sent);
        EXPECT_EQ(bridge.host.requests()[0].id, &block);
        EXPECT_EQ(read(block.DONE), 1);
        EXPECT_EQ(text(block.ANSWER), echo(c.sent));
    }
}

// ---- forced cells ------------------------------------------------------------------------------

TEST(PythonExchange, ForcedCellsKeepTheirValuesOnBothThreads) {
    enum class Forced { Mailbox, Answer, Done };
    struct Case {
        const char *name;
        Forced forced;
        const char *host_sees;
        const char *answer;
        bool done;
    };
    const Case cases[] = {
        // MAILBOX forced: the request carries the forced text and the host's
        // answer is not stored, so the block collects the forced text.
        {"MAILBOX forced", Forced::Mailbox, "forced", "forced", true},
        {"ANSWER forced", Forced::Answer, "cmd", "forced", true},
        {"DONE forced FALSE", Forced::Done, "cmd", "echo cmd", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PythonBridge bridge;
        PYTHON_EVAL block{};
        bridge.run_each_cycle(&block);
        if (c.forced == Forced::Mailbox) force(block.MAILBOX, str("forced"));
        if (c.forced == Forced::Answer) force(block.ANSWER, str("forced"));
        if (c.forced == Forced::Done) force(block.DONE, 0);
        set(block.COMMAND, "cmd");
        set(block.EXECUTE, 1);
        bridge.cycles(3);
        ASSERT_EQ(bridge.host.requests().size(), 1u);
        EXPECT_EQ(bridge.host.requests()[0].text, c.host_sees);
        EXPECT_EQ(text(block.ANSWER), c.answer);
        EXPECT_EQ(read(block.DONE), c.done ? 1 : 0);
        EXPECT_EQ(bridge.state_of(&block), EVAL_IDLE);
    }
}

}  // namespace
