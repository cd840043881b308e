// A forced value registered while the program body runs is never lost to an
// assignment of that body in flight.
//
// The real PLC thread cycles on the sim clock as fast as a driver thread can
// fire it, while the host forces BOOL cells that the program assigns in every
// cycle (FLIP, row 0, inverts each cycle; OUT_ANY, row 83, is the OR of the
// two outputs, FALSE in the first seconds) and releases them again. Each
// registration is placed right after a cycle has begun, a little later each
// time, so that it falls inside the body, often between the guarded write's
// test of the force bit and its store. After the registration and one more
// completed cycle the cell must hold the forced value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Res0.h"
#include "iec.h"
#include "platform/sim.h"
#include "runtime.h"
#include "sim_plc.h"

namespace {

PLC_VELDRA &P = RES0__INSTANCE0;

using clock_type = std::chrono::steady_clock;

// Generous bound for any single wait on the PLC thread; never reached unless
// the cycle has stopped, and then the test fails instead of hanging.
constexpr auto wait_limit = std::chrono::seconds(10);

// The rounds: as many as a quick machine runs in a moment, fewer where the
// cycles crawl. On two busy cores under ThreadSanitizer each hand-over
// between the driver, the PLC thread and this one waits for a time slice,
// and 12,000 rounds took minutes (ctest's limit ended the test); the least
// number of rounds is still run there, however long it takes.
constexpr int most_rounds = 12'000;
constexpr int least_rounds = 600;
constexpr auto rounds_budget = std::chrono::seconds(15);

// Waits (yielding the core: on a small machine the driver and the PLC thread
// need it) until __tick differs from `from`; false if the limit passed first.
bool wait_tick_change(uint32_t from) {
    const auto deadline = clock_type::now() + wait_limit;
    while (plc::current_tick() == from) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits until at least `n` ticks past `from` have begun, so that the cycle
// `from + n - 1` has completed; false if the limit passed first.
bool wait_ticks(uint32_t from, uint32_t n) {
    const auto deadline = clock_type::now() + wait_limit;
    while (plc::current_tick() - from < n) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A short busy delay of about `n` loop turns, to move the registration
// through the body from one round to the next.
void spin(unsigned n) {
    std::atomic<unsigned> turns{0};
    while (turns.load(std::memory_order_relaxed) < n) turns.fetch_add(1, std::memory_order_relaxed);
}

// The PLC thread cycling until told to stop (the destructor tells it, on
// every way out of the test). No count of cycles bounds it: on a loaded
// machine it runs many cycles while the test's thread waits for a core, and
// a driver that stopped by count left the test waiting for a cycle.
class Driver {
public:
    Driver()
        : thread_([this] {
              while (!stop_.load()) plc::sim::cycle(1);
          }) {}
    ~Driver() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Target {
    const char *name;
    uint32_t row;
    iec::Cell<iec::BOOL> &cell;
};

TEST(ForcingRace, ForcedValueSurvivesAnAssignmentInFlight) {
    plc_test::SimPlc plc;
    const Target targets[] = {{"FLIP", 0, P.FLIP}, {"OUT_ANY", 83, P.OUT_ANY}};
    const auto budget_end = clock_type::now() + rounds_budget;
    int lost = 0, rounds = 0;
    {
        Driver driver;
        for (int i = 0; i < most_rounds; ++i) {
            if (i >= least_rounds && clock_type::now() > budget_end) break;
            rounds = i + 1;
            const Target &t = targets[i % 2];
            // FLIP alternates between both values; OUT_ANY is forced TRUE,
            // against the FALSE that the program assigns.
            const uint8_t value = t.row == 0 ? static_cast<uint8_t>((i / 2) % 2) : 1;

            const uint32_t before = plc::current_tick();
            ASSERT_TRUE(wait_tick_change(before)) << "the PLC stopped cycling";
            spin(static_cast<unsigned>(i % 97) * 3);
            suspendDebug(0);
            RegisterDebugVariable(t.row, const_cast<uint8_t *>(&value));
            resumeDebug();

            // The cycle that may have been running at the registration, then
            // one whole cycle after it.
            const uint32_t registered = plc::current_tick();
            ASSERT_TRUE(wait_ticks(registered, 2)) << "the PLC stopped cycling";
            if (iec::read(t.cell) != value) {
                ++lost;
                ADD_FAILURE() << t.name << " lost its forced value " << int{value} << " in round " << i;
            }
            suspendDebug(0);
            ResetDebugVariables();
            resumeDebug();
            if (lost >= 5) break;  // enough to show it; keep the log short
        }
    }
    EXPECT_EQ(lost, 0);
    RecordProperty("rounds", rounds);
}

}  // namespace
