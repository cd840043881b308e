// Alignment to a master tick on the real library, timer and threads: a host
// thread plays the master, ticking every 100 ms. Only order and counts are
// checked; every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "plc_library.h"
#include "polling.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;

using plc_test::eventually;
using plc_test::load;

TEST(TickAlign, CyclesKeepComingAfterCalibratingAgainstAHostMasterTick) {
    plc_test::TempWorkdir dir;
    plc_test::Library lib;
    auto start = lib.fn<decltype(startPLC)>("startPLC");
    auto stop = lib.fn<decltype(stopPLC)>("stopPLC");
    auto align = lib.fn<decltype(align_tick)>("align_tick");
    uint32_t *tick = lib.var<uint32_t>("__tick");
    ASSERT_TRUE(start && stop && align && tick);
    ASSERT_EQ(start(0, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return load(tick) >= 2; })) << "no cycles before the master starts";

    // The master: four calibration events, then six aligning events (the
    // first closes the measurement), each 100 ms after the previous one on a
    // fixed schedule. __tick is noted at every aligning event.
    constexpr int calibration_events = 4;
    constexpr int aligning_events = 6;
    std::vector<uint32_t> tick_at_event;
    std::thread master([&] {
        auto next = steady_clock::now();
        for (int event = 0; event < calibration_events + aligning_events; ++event) {
            std::this_thread::sleep_until(next);
            if (event < calibration_events) {
                align(-1);
            } else {
                tick_at_event.push_back(load(tick));
                align(0);
            }
            next += milliseconds(100);
        }
    });
    master.join();

    // The cycle count only grows from event to event, and the cycle goes on
    // once the master falls silent: the re-armed timer still fires.
    ASSERT_EQ(tick_at_event.size(), static_cast<size_t>(aligning_events));
    for (size_t i = 1; i < tick_at_event.size(); ++i)
        EXPECT_GE(tick_at_event[i], tick_at_event[i - 1]) << "event " << i;
    uint32_t last = tick_at_event.back();
    EXPECT_GT(last, tick_at_event.front()) << "no cycle ran over five aligned master intervals";
    EXPECT_TRUE(eventually([&] { return load(tick) >= last + 10; })) << "cycles stopped after the alignment";
    stop();
}

}  // namespace
