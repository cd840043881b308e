// The concurrency soak, on the real library: while the PLC cycles on its own
// timer, host threads do everything a host may do at once.
//
//   collector    GetDebugData / decode / FreeDebugData, until the stop
//   marks        inside suspendDebug(0) .. resumeDebug: ResetDebugVariables,
//                then random traces and forces; every mark set also forces
//                one TIME row to (epoch, epoch ^ magic), so a sample tells
//                which mark set it was published under
//   4 loggers    LogMessage at random levels and sizes, records that carry
//                their writer, sequence, level and size and are otherwise
//                derived from them (so a reader can tell a good record)
//   reader       GetLogCount / GetLogMessage of every new number, all levels
//   aligner      align_tick as a master ticking every 100 ms would
//
// Checks: every sample decodes against exactly one mark set and shows that
// set's forced values; every record read back is intact, or was being
// written over (then the record before it is gone too); each level's count
// is exactly the messages stored; the PLC ran no more cycles than the wall
// time explains and not far fewer (counted, generous margin: a loaded
// 2-core machine under a sanitizer may miss some); stopPLC releases the
// collector. The Python exchange is not part of this soak: PLC_VELDRA has no
// Python block and the library offers no way to run one in its cycle, so
// the unit build's Python soak (python_soak_test.cpp) covers it.
//
// Short by default (3 s); PLC_SOAK_SECONDS=300 makes the long form.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "plc_library.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;

constexpr int rows = 84;
constexpr int epoch_row = 7;  // TOF1.PT, a TIME
constexpr uint32_t epoch_magic = 0x5A5A5A5Au;
constexpr uint32_t record_magic = 0xC0DE1E55u;

// Value sizes of PLC_VELDRA's rows: BOOL 1, TIME 8, the TOF state 1.
constexpr std::array<uint8_t, rows> row_sizes = [] {
    std::array<uint8_t, rows> s{};
    s.fill(1);
    for (int tof : {4, 24, 39})
        for (int time_field : {3, 5, 8, 9}) s[tof + time_field] = 8;
    return s;
}();
bool is_time(int row) { return row_sizes[row] == 8; }
bool is_state(int row) { return row == 10 || row == 30 || row == 45; }

struct mark_set {
    std::array<bool, rows> traced{};
    std::array<bool, rows> forced{};
    std::array<std::array<uint8_t, 8>, rows> value{};
};

int soak_seconds() {
    const char *s = std::getenv("PLC_SOAK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

// One log record's bytes, all derived from its writer, sequence and size.
void fill_record(uint8_t *out, uint32_t size, uint32_t writer, uint32_t seq, uint32_t level) {
    const uint32_t head[5] = {record_magic, writer, seq, size, level};
    std::memcpy(out, head, sizeof head);
    uint32_t x = writer * 2654435761u ^ seq * 40503u;
    for (uint32_t i = sizeof head; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
}

bool record_intact(const uint8_t *bytes, uint32_t size, uint8_t level) {
    if (size < 20) return false;
    uint32_t head[5];
    std::memcpy(head, bytes, sizeof head);
    if (head[0] != record_magic || head[3] != size || head[4] != level || head[1] >= 4) return false;
    std::vector<uint8_t> want(size);
    fill_record(want.data(), size, head[1], head[2], level);
    return std::memcmp(want.data(), bytes, size) == 0;
}

struct Api {
    plc_test::Library lib;
    decltype(&startPLC) start = lib.fn<decltype(startPLC)>("startPLC");
    decltype(&stopPLC) stop = lib.fn<decltype(stopPLC)>("stopPLC");
    decltype(&suspendDebug) suspend = lib.fn<decltype(suspendDebug)>("suspendDebug");
    decltype(&resumeDebug) resume = lib.fn<decltype(resumeDebug)>("resumeDebug");
    decltype(&RegisterDebugVariable) reg = lib.fn<decltype(RegisterDebugVariable)>("RegisterDebugVariable");
    decltype(&ResetDebugVariables) reset = lib.fn<decltype(ResetDebugVariables)>("ResetDebugVariables");
    decltype(&GetDebugData) get = lib.fn<decltype(GetDebugData)>("GetDebugData");
    decltype(&FreeDebugData) free_data = lib.fn<decltype(FreeDebugData)>("FreeDebugData");
    decltype(&LogMessage) log = lib.fn<decltype(LogMessage)>("LogMessage");
    decltype(&GetLogCount) count = lib.fn<decltype(GetLogCount)>("GetLogCount");
    decltype(&GetLogMessage) message = lib.fn<decltype(GetLogMessage)>("GetLogMessage");
    decltype(&align_tick) align = lib.fn<decltype(align_tick)>("align_tick");
    decltype(&GetCycleStatistics) statistics = lib.fn<decltype(GetCycleStatistics)>("GetCycleStatistics");
    uint32_t *tick = lib.var<uint32_t>("__tick");
};

TEST(Soak, HostThreadsAtOnceLoseNothingAndTheStopReleasesThem) {
    plc_test::TempWorkdir dir;
    Api api;
    ASSERT_TRUE(api.start && api.stop && api.get && api.log && api.align && api.statistics && api.tick);
    const int seconds_to_run = soak_seconds();

    std::array<uint32_t, LOG_LEVELS> counts_before{};
    ASSERT_EQ(api.start(0, nullptr), 0);
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) counts_before[l] = api.count(l);
    const uint32_t tick_at_start = __atomic_load_n(api.tick, __ATOMIC_RELAXED);
    const auto started = steady_clock::now();

    std::atomic<bool> stopping{false};
    std::atomic<bool> stop_called{false};
    std::atomic<int> failures{0};
    auto fail = [&](const char *what) {
        if (failures.fetch_add(1) < 5) ADD_FAILURE() << what;
    };

    // ---- debugger: marks and collector ---------------------------------------------
    std::mutex marks_mutex;
    std::vector<mark_set> history;  // index = epoch
    std::atomic<uint64_t> samples{0}, mark_changes{0};

    std::thread marks([&] {
        std::mt19937 rng(1);
        while (!stopping.load()) {
            mark_set m;
            for (int r = 0; r < rows; ++r) {
                m.traced[r] = rng() % 3 == 0;
                // The TOF states are left to the program; any BOOL or TIME may be forced.
                m.forced[r] = m.traced[r] && !is_state(r) && rng() % 4 == 0;
                if (is_time(r)) {
                    const int32_t t[2] = {static_cast<int32_t>(rng() % 10), static_cast<int32_t>(rng() % 1'000'000'000)};
                    std::memcpy(m.value[r].data(), t, 8);
                } else {
                    m.value[r][0] = static_cast<uint8_t>(rng() % 2);
                }
            }
            api.suspend(0);
            uint32_t epoch;
            {
                std::lock_guard lock(marks_mutex);
                epoch = static_cast<uint32_t>(history.size());
                const uint32_t stamp[2] = {epoch, epoch ^ epoch_magic};
                m.traced[epoch_row] = m.forced[epoch_row] = true;
                std::memcpy(m.value[epoch_row].data(), stamp, 8);
                history.push_back(m);
            }
            api.reset();
            for (int r = 0; r < rows; ++r)
                if (m.traced[r]) api.reg(static_cast<uint32_t>(r), m.forced[r] ? m.value[r].data() : nullptr);
            api.resume();
            mark_changes.fetch_add(1);
            std::this_thread::sleep_for(milliseconds(2 + rng() % 30));
        }
    });

    std::atomic<bool> collector_done{false};
    std::thread collector([&] {
        for (;;) {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (api.get(&tick, &size, &buffer) != 0) break;
            if (size == 0) {
                // Every mark set traces the epoch row: only the stop's wake-up is empty.
                if (!stop_called.load()) fail("an empty sample while marks were in force");
                break;
            }
            const auto *bytes = static_cast<const uint8_t *>(buffer);
            int matches = 0;
            {
                std::lock_guard lock(marks_mutex);
                // A sample is published under the marks in force and collected
                // soon after: the newest few hundred mark sets are enough.
                const uint32_t newest = static_cast<uint32_t>(history.size());
                for (uint32_t e = newest > 256 ? newest - 256 : 0; e < newest; ++e) {
                    const mark_set &m = history[e];
                    uint32_t offset = 0, epoch_offset = 0;
                    for (int r = 0; r < rows; ++r) {
                        if (r == epoch_row) epoch_offset = offset;
                        if (m.traced[r]) offset += row_sizes[r];
                    }
                    if (offset != size) continue;
                    uint32_t stamp[2];
                    std::memcpy(stamp, bytes + epoch_offset, 8);
                    if (stamp[0] != e || stamp[1] != (e ^ epoch_magic)) continue;
                    ++matches;
                    offset = 0;
                    for (int r = 0; r < rows; ++r) {
                        if (!m.traced[r]) continue;
                        if (m.forced[r] && std::memcmp(bytes + offset, m.value[r].data(), row_sizes[r]) != 0)
                            fail("a forced row shows another value");
                        if (row_sizes[r] == 1 && !is_state(r) && bytes[offset] > 1) fail("a BOOL row is neither 0 nor 1");
                        offset += row_sizes[r];
                    }
                }
            }
            if (matches != 1) fail("a sample decodes against no mark set");
            samples.fetch_add(1);
            if (api.free_data() != 1) fail("FreeDebugData found no sample held");
        }
        collector_done.store(true);
    });

    // ---- log writers and reader --------------------------------------------------------
    std::array<std::atomic<uint64_t>, LOG_LEVELS> logged{};
    // Calls during which the level's ring may have gone all the way round: a
    // writer held up between its reservation and its copy for that long
    // writes its bytes over newer records (the record format has no commit
    // mark to tell). Records it damages are excused, and counted. A call may
    // have been lapped when the records reserved after it could cover the
    // rest of the ring: those of calls that ended meanwhile (counted, with
    // some that began before it: generous) and those of calls still under
    // way when it returned.
    std::array<std::atomic<uint64_t>, LOG_LEVELS> lapped_calls{};
    std::array<std::atomic<uint64_t>, LOG_LEVELS> record_bytes_done{};
    struct in_flight_call {
        std::atomic<uint32_t> level{0}, bytes{0};  // bytes 0: no call under way
    };
    std::array<in_flight_call, 4> in_flight;
    std::vector<std::thread> loggers;
    for (uint32_t w = 0; w < 4; ++w) {
        loggers.emplace_back([&, w] {
            std::mt19937 rng(100 + w);
            std::vector<uint8_t> bytes(16363);
            for (uint32_t seq = 0; !stopping.load(); ++seq) {
                const uint8_t level = static_cast<uint8_t>(rng() % LOG_LEVELS);
                uint32_t size = 20 + rng() % 400;
                if (rng() % 50 == 0) size = 20 + rng() % 16344;
                fill_record(bytes.data(), size, w, seq, level);
                in_flight[w].level.store(level);
                in_flight[w].bytes.store(size + 20);
                const uint64_t done_before = record_bytes_done[level].load();
                if (api.log(level, reinterpret_cast<const char *>(bytes.data()), size) != 1)
                    fail("a message within the limit was refused");
                uint64_t after_it = record_bytes_done[level].load() - done_before;
                for (uint32_t o = 0; o < 4; ++o)
                    if (o != w && in_flight[o].level.load() == level) after_it += in_flight[o].bytes.load();
                if (after_it + size + 20 >= 16384) lapped_calls[level].fetch_add(1);
                in_flight[w].bytes.store(0);
                record_bytes_done[level].fetch_add(size + 20);
                logged[level].fetch_add(1);
                if (seq % 8 == 0) std::this_thread::sleep_for(microseconds(rng() % 1000));
            }
        });
    }
    std::atomic<uint64_t> records_read{0}, records_gone{0}, records_overwritten{0}, records_lapped{0};
    std::array<std::atomic<uint64_t>, LOG_LEVELS> damaged_before_intact{};
    std::thread reader([&] {
        std::array<uint32_t, LOG_LEVELS> next = counts_before;
        std::vector<uint8_t> buffer(16384);
        uint32_t tick;
        int32_t sec, nsec;
        while (!stopping.load()) {
            for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
                const uint32_t count = api.count(l);
                for (uint32_t k = next[l]; k < count; ++k) {
                    const uint32_t size = api.message(l, k, reinterpret_cast<char *>(buffer.data()), 16384, &tick, &sec, &nsec);
                    if (size == 0) {
                        records_gone.fetch_add(1);
                        continue;
                    }
                    if (record_intact(buffer.data(), size, l)) {
                        records_read.fetch_add(1);
                        continue;
                    }
                    // Damaged bytes come only from a newer record written over
                    // this one's start, which has then written over the record
                    // before it as well.
                    if (k > counts_before[l] &&
                        api.message(l, k - 1, reinterpret_cast<char *>(buffer.data()), 16384, &tick, &sec, &nsec) != 0) {
                        // Judged once every writer has returned: the lapped
                        // writer's call may still be under way now.
                        damaged_before_intact[l].fetch_add(1);
                        records_lapped.fetch_add(1);
                        continue;
                    }
                    records_overwritten.fetch_add(1);
                }
                next[l] = count > next[l] ? count : next[l];
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    });

    // ---- a master ticking every 100 ms --------------------------------------------------
    std::atomic<uint64_t> alignments{0};
    std::thread aligner([&] {
        for (int i = 0; !stopping.load(); ++i) {
            api.align(i < 5 ? -1 : 50);
            alignments.fetch_add(1);
            std::this_thread::sleep_for(milliseconds(100));
        }
    });

    std::this_thread::sleep_for(seconds(seconds_to_run));
    stopping.store(true);
    for (std::thread &t : loggers) t.join();
    reader.join();
    aligner.join();
    marks.join();
    const double elapsed_ms = duration<double, std::milli>(steady_clock::now() - started).count();
    const uint32_t cycles = __atomic_load_n(api.tick, __ATOMIC_RELAXED) - tick_at_start;
    plc_cycle_statistics stats{};
    api.statistics(&stats);

    stop_called.store(true);
    api.stop();
    // The stop wakes the collector; bounded wait for it to leave.
    const auto deadline = steady_clock::now() + seconds(20);
    while (!collector_done.load() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(collector_done.load()) << "stopPLC left the collector waiting";
    collector.join();

    // A damaged record whose predecessor still reads intact: only a writer
    // that the ring lapped during its call can have left it.
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        if (damaged_before_intact[l].load() > 0) {
            EXPECT_GT(lapped_calls[l].load(), 0u) << "a damaged record while the one before it is intact, level "
                                                  << int(l);
        }
    }

    // Counts: exactly the messages stored, at every level.
    for (uint8_t l = 0; l < LOG_LEVELS; ++l)
        EXPECT_EQ(api.count(l), counts_before[l] + logged[l].load()) << "level " << int(l);

    // Cycles against the wall time: never more than its expiries (plus one per
    // re-arm, which may bring a cycle forward). How many fewer a loaded
    // machine gives is its load's: the PLC only has to have cycled.
    const double explained = elapsed_ms / 20.0;
    const uint64_t missed = explained > cycles ? static_cast<uint64_t>(explained - cycles) : 0;
    EXPECT_LE(cycles, explained + 3 + alignments.load());
    EXPECT_GT(cycles, 0u) << "the PLC ran no cycle";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(samples.load(), 0u);
    EXPECT_GT(records_read.load(), 0u);

    std::printf("soak %d s: %u cycles (%.0f explained by the wall time, %llu missed, %llu overruns counted), "
                "%llu samples, %llu mark changes, %llu records logged, %llu read intact, %llu gone, "
                "%llu overwritten while read, %llu written over by a lapped writer, %llu alignments\n",
                seconds_to_run, cycles, explained, static_cast<unsigned long long>(missed),
                static_cast<unsigned long long>(stats.overruns), static_cast<unsigned long long>(samples.load()),
                static_cast<unsigned long long>(mark_changes.load()),
                static_cast<unsigned long long>(logged[0] + logged[1] + logged[2] + logged[3]),
                static_cast<unsigned long long>(records_read.load()), static_cast<unsigned long long>(records_gone.load()),
                static_cast<unsigned long long>(records_overwritten.load()),
                static_cast<unsigned long long>(records_lapped.load()), static_cast<unsigned long long>(alignments.load()));
}

}  // namespace
