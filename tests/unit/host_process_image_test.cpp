// plc-host's process image: readers on other threads never see a row half
// written nor a snapshot that mixes two samples, rows never sampled read as
// invalid, and a session that samples
// every row (a network front end on) fills all 84 while what the terminal
// shows stays as chosen.
#include <gtest/gtest.h>

#include <algorithm>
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
    std::atomic<uint64_t> torn{0}, mixed{0}, reads{0}, moved{0};
    std::atomic<int> started{0};
    auto reader = [&](bool all) {
        std::array<host::RowValue, host::variable_count> every;
        uint32_t last = 0;
        ++started;
        while (!done.load()) {
            if (all) {
                image.read_all(every);
                for (uint32_t row = 0; row < rows; ++row) {
                    torn += !whole(every[row]);
                    mixed += every[row].tick != every[0].tick;
                }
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
    // The writer begins once both readers run (bounded: they start at once).
    for (int i = 0; i < 10'000 && started.load() < 2; ++i) std::this_thread::sleep_for(microseconds(100));
    // At least `writes`, and on until a reader has met the writer often
    // (a loaded machine may hold the readers back for a while), bounded.
    uint32_t tick = 0;
    while (++tick <= writes || (moved.load() < 100 && tick <= 50 * writes)) {
        image.begin_sample();
        for (uint32_t row = 0; row < rows; ++row) image.publish(row, tick, pattern(tick));
        image.set_forced(0, tick % 2);  // a flag change is a write of the row too
        image.set_tick(tick);
    }
    const uint32_t last = tick - 1;
    done.store(true);
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(mixed.load(), 0u) << "rows of a snapshot from different samples";
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(moved.load(), 1u) << "the readers never saw the writer move on";
    EXPECT_EQ(image.tick(), last);
    EXPECT_EQ(image.samples(), last);
    EXPECT_TRUE(whole(image.read(rows - 1)));
    EXPECT_EQ(image.read(rows - 1).tick, last);
}

// The writer descheduled halfway through a sample leaves the image half new,
// half old for as long as it is away: a snapshot taken then waits for the
// sample's end (reading again would only see the same mix). A Modbus range
// read two rows of different samples that way on a loaded machine.
TEST(HostProcessImage, ASnapshotTakenWhileTheWriterStallsInASampleWaitsForItsEnd) {
    host::ProcessImage image;
    constexpr uint32_t rows = 4;
    image.begin_sample();
    for (uint32_t row = 0; row < rows; ++row) image.publish(row, 1, pattern(1));
    image.set_tick(1);

    image.begin_sample();
    for (uint32_t row = 0; row < rows / 2; ++row) image.publish(row, 2, pattern(2));
    std::atomic<bool> reading{false}, read{false};
    std::array<host::RowValue, host::variable_count> every;
    std::array<host::RowValue, 2> range;
    std::thread reader([&] {
        reading = true;
        image.read_all(every);
        image.read_one_sample([&] {
            range[0] = image.read(0);
            range[1] = image.read(rows - 1);
        });
        read = true;
    });
    for (int i = 0; i < 10'000 && !reading.load(); ++i) std::this_thread::sleep_for(microseconds(100));
    std::this_thread::sleep_for(milliseconds(20));  // the reader meets the half-written sample
    EXPECT_FALSE(read.load()) << "a snapshot returned while a sample was half written";
    for (uint32_t row = rows / 2; row < rows; ++row) image.publish(row, 2, pattern(2));
    image.set_tick(2);
    reader.join();
    for (uint32_t row = 0; row < rows; ++row) EXPECT_EQ(every[row].tick, 2u) << "row " << row;
    EXPECT_EQ(range[0].tick, 2u);
    EXPECT_EQ(range[1].tick, 2u);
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
    // `changed` names a row exactly when its value differs from the previous
    // sample's (every row in the first); FLIP turns every cycle, but a busy
    // machine may miss a sample, so the rule is checked, not a count.
    std::atomic<std::size_t> rows{0}, samples{0}, first_changed{0}, wrong{0};
    int last_flip = -1;
    session.start([&](const host::Sample &s) {
        rows = s.rows.size();
        if (samples == 0) first_changed = s.changed->size();
        const int flip_now = session.image().read(flip).bytes[0];
        const bool listed = std::count(s.changed->begin(), s.changed->end(), flip) == 1;
        wrong += listed != (flip_now != last_flip);
        last_flip = flip_now;
        ++samples;
    });
    for (int i = 0; i < 400 && samples.load() < 6; ++i) {
        plc.cycles(1);
        std::this_thread::sleep_for(milliseconds(2));
    }
    session.begin_stop();
    plc.stop();
    session.join();

    ASSERT_GE(samples.load(), 6u);
    EXPECT_EQ(rows.load(), host::variable_count);
    for (uint32_t row = 0; row < host::variable_count; ++row)
        EXPECT_TRUE(session.image().read(row).valid) << host::variables[row].name;
    EXPECT_EQ(first_changed.load(), host::variable_count);
    EXPECT_EQ(wrong.load(), 0u) << "samples whose changed rows do not say how FLIP moved";
    EXPECT_EQ(session.traced(), std::set<uint32_t>{flip});
}

}  // namespace
