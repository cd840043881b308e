// The real library, loaded by path, on the real timer and threads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plc_library.h"
#include "polling.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;

using plc_test::eventually;
using plc_test::load;

struct Plc {
    plc_test::TempWorkdir dir;
    plc_test::Library lib;
    decltype(&startPLC) start = lib.fn<decltype(startPLC)>("startPLC");
    decltype(&stopPLC) stop = lib.fn<decltype(stopPLC)>("stopPLC");
    decltype(&PLC_SetTimer) set_timer = lib.fn<decltype(PLC_SetTimer)>("PLC_SetTimer");
    uint32_t *tick = lib.var<uint32_t>("__tick");
    int32_t *shutdown = lib.var<int32_t>("PLC_shutdown");
};

// The tick once the timer was parked: a cycle whose expiry came just before
// the park may still begin after it (on a loaded machine, tens of ms late),
// so the tick must hold for 60 ms at a time, not merely 60 ms after the park.
uint32_t parked_tick(const Plc &plc) {
    uint32_t tick = load(plc.tick);
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(milliseconds(60));
        const uint32_t now = load(plc.tick);
        if (now == tick) break;
        tick = now;
    }
    return tick;
}

TEST(Lifecycle, CyclesRunUntilStopAndExactlyOneFinalCycleFollowsTheStop) {
    Plc plc;
    ASSERT_TRUE(plc.start && plc.stop && plc.tick);
    for (int round = 1; round <= 2; ++round) {
        uint32_t before = load(plc.tick);
        ASSERT_EQ(plc.start(0, nullptr), 0);
        // The new PLC thread clears the flag left by the previous stop.
        EXPECT_TRUE(eventually([&] { return __atomic_load_n(plc.shutdown, __ATOMIC_RELAXED) == 0; }));
        ASSERT_TRUE(eventually([&] { return load(plc.tick) >= before + 5; })) << "no cycles in round " << round;
        // Park the timer far in the future: from now on only the stop makes a cycle.
        plc.set_timer(3'600'000'000'000ull, 3'600'000'000'000ull);
        const uint32_t parked = parked_tick(plc);  // a cycle already under way ends
        plc.stop();
        EXPECT_EQ(load(plc.tick), parked + 1) << "one final cycle, round " << round;
        EXPECT_EQ(*plc.shutdown, 1);
    }
}

TEST(Lifecycle, TheLargestFirstDelayArmsTheTimerFarInTheFutureNotAtOnce) {
    Plc plc;
    ASSERT_TRUE(plc.start && plc.stop && plc.set_timer && plc.tick);
    ASSERT_EQ(plc.start(0, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return load(plc.tick) >= 2; }));
    plc.set_timer(3'600'000'000'000ull, 3'600'000'000'000ull);
    const uint32_t parked = parked_tick(plc);  // a cycle already under way ends
    // The largest delay that reads as positive: some 292 years from now. Added
    // to the clock's current reading it must not wrap into the past.
    plc.set_timer(0x7FFF'FFFF'FFFF'FFFFull, 3'600'000'000'000ull);
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(load(plc.tick), parked) << "the timer expired at once";
    plc.stop();
}

TEST(Lifecycle, ExportsAreExactlyTheListedNames) {
    std::string command = "nm -D --defined-only --format=posix '" PLC_LIBRARY_PATH "' | cut -d' ' -f1 | sort";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        std::string name = line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // Sanitizer builds add instrumentation symbols of their own.
        bool instrumentation = name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0 ||
                               name.rfind("__tsan", 0) == 0 || name.rfind("__ubsan", 0) == 0;
        if (!name.empty() && !instrumentation) exported.push_back(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    std::vector<std::string> listed;
    FILE *list = fopen(PLC_TEST_DATA_DIR "/exports.txt", "r");
    ASSERT_NE(list, nullptr);
    while (fgets(line, sizeof line, list)) {
        std::string name = line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!name.empty()) listed.push_back(name);
    }
    fclose(list);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> missing, extra;
    std::set_difference(listed.begin(), listed.end(), exported.begin(), exported.end(), std::back_inserter(missing));
    std::set_difference(exported.begin(), exported.end(), listed.begin(), listed.end(), std::back_inserter(extra));
    auto join = [](const std::vector<std::string> &v) {
        std::string s;
        for (const auto &n : v) s += n + " ";
        return s;
    };
    EXPECT_TRUE(missing.empty()) << "not exported: " << join(missing);
    EXPECT_TRUE(extra.empty()) << "exported but not listed: " << join(extra);
}

}  // namespace
