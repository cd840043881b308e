// plc-host's process image: readers on other threads never see a row half
// written, rows never sampled read as invalid, and a session that samples
// every row (a network front end on) fills all 84 while what the terminal
// shows stays as chosen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "debug_session.h"
#include "host_static_api.h"
#include "process_image.h"
#include "sim_plc.h"
#include "variable_names.h"

namespace {

using namespace std::chrono;

// Byte i of the value written with tick t is t + 7 * i: every byte, and the
// tick, differ from those of any other write, so a copy that mixes two
// writes shows.
std::array<uint8_t, host::max_value_size> pattern(uint32_t tick) {
    std::array<uint8_t, host::max_value_size> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(tick + 7 * i);
    return b;
}

bool whole(const host::RowValue &v) { return v.valid && v.bytes == pattern(v.tick); }

TEST(HostProcessImage, AReaderNeverSeesARowHalfWritten) {
    host::ProcessImage image;
    constexpr uint32_t rows = 3;  // few rows, so that readers meet the writer often
    constexpr uint32_t writes = 60'000;
    for (uint32_t row = 0; row < rows; ++row) image.publish(row, 0, pattern(0));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0}, reads{0}, moved{0};
    auto reader = [&](bool all) {
        std::array<host::RowValue, host::variable_count> every;
        uint32_t last = 0;
        while (!done.load()) {
            if (all) {
                image.read_all(every);
                for (uint32_t row = 0; row < rows; ++row) torn += !whole(every[row]);
            } else {
                for (uint32_t row = 0; row < rows; ++row) {
                    auto v = image.read(row);
                    torn += !whole(v);
                    moved += v.tick != last;
                    last = v.tick;
                }
            }
            ++reads;
        }
    };
    std::thread a(reader, false), b(reader, true);
    for (uint32_t tick = 1; tick <= writes; ++tick) {
        for (uint32_t row = 0; row < rows; ++row) image.publish(row, tick, pattern(tick));
        image.set_forced(0, tick % 2);  // a flag change is a write of the row too
        image.set_tick(tick);
    }
    done.store(true);
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(moved.load(), 1u) << "the readers never saw the writer move on";
    EXPECT_EQ(image.tick(), writes);
    EXPECT_EQ(image.samples(), writes);
    EXPECT_TRUE(whole(image.read(rows - 1)));
    EXPECT_EQ(image.read(rows - 1).tick, writes);
}

TEST(HostProcessImage, ARowNeverSampledReadsInvalid) {
    host::ProcessImage image;
    std::array<host::RowValue, host::variable_count> all;
    image.read_all(all);
    for (const auto &v : all) EXPECT_FALSE(v.valid);

    const uint8_t on = 1;
    image.publish(5, 42, {&on, 1});
    image.set_forced(6, true);  // forced in the wanted state, not sampled yet
    image.set_tick(42);
    EXPECT_TRUE(image.read(5).valid);
    EXPECT_EQ(image.read(5).tick, 42u);
    EXPECT_EQ(image.read(5).bytes[0], 1);
    EXPECT_FALSE(image.read(6).valid);
    EXPECT_TRUE(image.read(6).forced);
    EXPECT_FALSE(image.read(4).valid);
    EXPECT_FALSE(image.read(host::variable_count).valid) << "a row past the table";
}

TEST(HostProcessImage, TraceAllSamplesEveryRowAndLeavesTheTracedRowsAsChosen) {
    plc_test::SimPlc plc;
    const host::PlcApi api = plc_test::static_api();
    host::DebugSession session(api);
    const uint32_t flip = *host::find_variable("FLIP");
    session.trace(flip);
    session.set_trace_all(true);
    session.apply_now();
    std::atomic<std::size_t> rows{0}, samples{0}, flip_changes{0};
    session.start([&](const host::Sample &s) {
        rows = s.rows.size();
        for (uint32_t r : *s.changed) flip_changes += r == flip;
        ++samples;
    });
    for (int i = 0; i < 400 && samples.load() < 3; ++i) {
        plc.cycles(1);
        std::this_thread::sleep_for(milliseconds(2));
    }
    session.begin_stop();
    plc.stop();
    session.join();

    ASSERT_GE(samples.load(), 3u);
    EXPECT_EQ(rows.load(), host::variable_count);
    for (uint32_t row = 0; row < host::variable_count; ++row)
        EXPECT_TRUE(session.image().read(row).valid) << host::variables[row].name;
    EXPECT_GE(flip_changes.load(), 2u) << "FLIP turns every cycle: changed in each sample";
    EXPECT_EQ(session.traced(), std::set<uint32_t>{flip});
}

}  // namespace
