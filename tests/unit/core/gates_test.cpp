// The four gates, the debugger states and the compare-and-exchanges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "platform/sim.h"
#include "plc_veldra.h"
#include "recording_hooks.h"

namespace {

using namespace std::chrono_literals;

// Whether `f` is still blocked a little while after it started. A blocked
// call may be reported as finished only if it really returned.
template <class F>
bool still_blocked(std::future<F> &f) {
    return f.wait_for(100ms) == std::future_status::timeout;
}

class Gates : public ::testing::Test {
protected:
    void SetUp() override {
        plc::sim::reset();
        ASSERT_EQ(startPLC(0, nullptr), 0);
    }
    void TearDown() override { stopPLC(); }
};

// The debugger's state as the PLC thread sees it: whether it may publish.
bool publishes() {
    if (TryEnterDebugSection() != 1) return false;
    LeaveDebugSection();
    return true;
}

TEST_F(Gates, DebuggerOffLeavesTheSectionFree) {
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    // The gate was released again: the host takes it without waiting.
    EXPECT_EQ(suspendDebug(0), 0);
    EXPECT_FALSE(publishes());
    resumeDebug();
    EXPECT_TRUE(publishes());
}

TEST_F(Gates, OffHeldActiveTable) {
    struct Step {
        const char *call;
        bool debug;
        bool publishes;
    };
    // From Off: suspendDebug(0) -> Held; resumeDebug -> Active; suspendDebug(1)
    // -> Off; resumeDebug from Off -> Active; suspendDebug(0) from Active -> Held.
    const Step steps[] = {{"suspend0", true, false}, {"resume", true, true},   {"suspend1", false, false},
                          {"resume", true, true},    {"suspend0", true, false}, {"resume", true, true}};
    for (const Step &s : steps) {
        std::string call = s.call;
        if (call == "suspend0") {
            EXPECT_EQ(suspendDebug(0), 0);
        } else if (call == "suspend1") {
            EXPECT_EQ(suspendDebug(1), 0);
        } else {
            resumeDebug();
        }
        EXPECT_EQ(__DEBUG != 0, s.debug) << "after " << call;
        EXPECT_EQ(publishes(), s.publishes) << "after " << call;
    }
}

TEST_F(Gates, SuspendFromHeldWaitsForAnotherThreadsResume) {
    ASSERT_EQ(suspendDebug(0), 0);  // Held by this thread
    for (int disable : {0, 1}) {
        auto other = std::async(std::launch::async, [disable] { return suspendDebug(disable); });
        EXPECT_TRUE(still_blocked(other)) << "disable " << disable;
        resumeDebug();  // releases the gate; the other thread takes it
        ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(other.get(), 0);
        EXPECT_EQ(__DEBUG != 0, disable == 0);
        EXPECT_FALSE(publishes());
        if (disable) {
            ASSERT_EQ(suspendDebug(0), 0);  // back to Held for the next round
        }
    }
    resumeDebug();
}

TEST_F(Gates, AReleaseAtCountOneChangesNothing) {
    resumeDebug();  // without a suspend: count stays 1
    resumeDebug();
    ASSERT_EQ(suspendDebug(0), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0) << "a count of 2 would let the PLC thread in";
    resumeDebug();
}

TEST_F(Gates, TwoTransfersBeforeAWaitLeaveOneSignalCarryingTheSecondTick) {
    __tick = 5;
    InitiateDebugTransfer();
    __tick = 7;
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 0);
    EXPECT_EQ(tick, 7u);
    auto next = std::async(std::launch::async, [] {
        uint32_t t = 0;
        int r = WaitDebugData(&t);
        return std::pair{r, t};
    });
    EXPECT_TRUE(still_blocked(next)) << "only one signal was pending";
    __tick = 9;
    InitiateDebugTransfer();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), (std::pair{0, 9u}));
}

TEST_F(Gates, TwoWakeUpsBeforeAWaitLeaveOnePendingRequestSignal) {
    UnBlockPythonCommands();
    UnBlockPythonCommands();
    EXPECT_EQ(WaitPythonCommands(), 0);
    auto next = std::async(std::launch::async, [] { return WaitPythonCommands(); });
    EXPECT_TRUE(still_blocked(next));
    UnBlockPythonCommands();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), 0);
}

TEST_F(Gates, APythonLockHeldByTheHostMakesTheCycleSkipIt) {
    LockPython();
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
}

TEST(GatesClosed, WaitsOnGatesThatDoNotExistFail) {
    plc::sim::reset();
    uint32_t tick = 99;
    // Before any start.
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 0u) << "the tick is stored although the wait failed";
    EXPECT_NE(WaitPythonCommands(), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(TryLockPython(), 0);
    // After a stop.
    ASSERT_EQ(startPLC(0, nullptr), 0);
    __tick = 41;
    InitiateDebugTransfer();
    ASSERT_EQ(WaitDebugData(&tick), 0);
    stopPLC();
    tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 41u);
    EXPECT_NE(WaitPythonCommands(), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(TryLockPython(), 0);
}

TEST(GatesClosed, ClosingReleasesAThreadBlockedOnAGate) {
    plc::sim::reset();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    auto waiter = std::async(std::launch::async, [] { return WaitPythonCommands(); });
    EXPECT_TRUE(still_blocked(waiter));
    stopPLC();  // the recording hooks wake nobody: only the close can
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_NE(waiter.get(), 0);
}

// A host thread that read a gate handle before a stop and uses it after the
// next start (it was descheduled in between) finds the old, closed gate: the
// new start's gates, which take the same slots, are out of its reach.
TEST(GatesClosed, AHandleFromBeforeARestartNeverReachesTheNewGates) {
    plc::sim::reset();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const plc_handle old_wait = debug_wait_sem, old_lock = debug_sem;
    stopPLC();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_NE(debug_wait_sem, old_wait) << "a new gate has a new handle";
    resumeDebug();  // debugger active: the PLC thread would publish
    auto *stale_wait = static_cast<plc::platform::gate *>(old_wait);
    auto *stale_lock = static_cast<plc::platform::gate *>(old_lock);
    plc::platform::gate_release(stale_wait);  // a late InitiateDebugTransfer
    EXPECT_FALSE(plc::platform::gate_try_take(static_cast<plc::platform::gate *>(debug_wait_sem)))
        << "the stale release woke the new debug thread";
    EXPECT_FALSE(plc::platform::gate_take(stale_lock)) << "a late suspendDebug took the new debug section";
    plc::platform::gate_close(stale_lock);
    EXPECT_TRUE(publishes()) << "the new debug section is still open and free";
    stopPLC();
}

TEST(GatesStates, DebugFlagSurvivesAStopAndGatesComeBackAtTheirStartCounts) {
    plc::sim::reset();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_EQ(suspendDebug(0), 0);  // stopped while Held
    stopPLC();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_TRUE(publishes()) << "a PLC stopped in Held starts Active";
    stopPLC();
}

// ---- compare-and-exchange ------------------------------------------------------------

struct Cas32Case {
    int32_t before, expected, replacement, result, after;
};

TEST(AtomicCompareExchange, Table) {
    const Cas32Case cases[] = {
        {0, 0, 1, 0, 1},    // equal: stores, returns the old value
        {1, 0, 1, 1, 1},    // different: stores nothing
        {-7, -7, 3, -7, 3}, // negative values compare as they are
    };
    for (const Cas32Case &c : cases) {
        int32_t w = c.before;
        EXPECT_EQ(AtomicCompareExchange(&w, c.expected, c.replacement), c.result) << c.before;
        EXPECT_EQ(w, c.after) << c.before;
    }
}

TEST(AtomicCompareExchange64, Table) {
    struct Case {
        int64_t before, expected, replacement, result, after;
    };
    const Case cases[] = {
        {0x1'0000'0005, 0x1'0000'0005, 42, 0x1'0000'0005, 42},
        // Equal lower halves, different upper halves: nothing stored.
        {0x1'0000'0005, 0x2'0000'0005, 42, 0x1'0000'0005, 0x1'0000'0005},
        // Equal upper halves, different lower halves.
        {0x1'0000'0005, 0x1'0000'0006, 42, 0x1'0000'0005, 0x1'0000'0005},
    };
    for (const Case &c : cases) {
        int64_t w = c.before;
        EXPECT_EQ(AtomicCompareExchange64(&w, c.expected, c.replacement), c.result);
        EXPECT_EQ(w, c.after);
    }
}

TEST(AtomicCompareExchange64, ConcurrentIncrementsLoseNothing) {
    int64_t word = 0;
    constexpr int threads = 4, per_thread = 20'000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                int64_t seen = AtomicCompareExchange64(&word, 0, 0);
                while (AtomicCompareExchange64(&word, seen, seen + 1) != seen) seen = AtomicCompareExchange64(&word, 0, 0);
            }
        });
    for (auto &t : pool) t.join();
    EXPECT_EQ(word, int64_t{threads} * per_thread);
}

}  // namespace
