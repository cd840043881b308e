// The debugger through the real cycle on the sim clock: samples and their
// hand-over, forcing and its reset, output references and strings on a small
// table, the stop while a debug thread waits, and retained edge memories
// across a real restart.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Res0.h"
#include "platform/sim.h"
#include "runtime.h"
#include "sim_plc.h"
#include "temp_workdir.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

PLC_VELDRA &P = RES0__INSTANCE0;

struct Sample {
    int result = -1;
    uint32_t tick = 0;
    uint32_t size = 0;
    const uint8_t *buffer = nullptr;
    bytes data;
};

// GetDebugData on a thread of its own, as the host's debug thread calls it.
// Bounded: if no sample comes, the wait is released here and nothing returned.
std::optional<Sample> get_sample(std::chrono::milliseconds limit = 5s) {
    std::promise<Sample> done;
    std::future<Sample> result = done.get_future();
    std::thread host([&done] {
        Sample s;
        void *buffer = nullptr;
        s.result = GetDebugData(&s.tick, &s.size, &buffer);
        if (s.result == 0) {
            s.buffer = static_cast<const uint8_t *>(buffer);
            s.data.assign(s.buffer, s.buffer + s.size);
        }
        done.set_value(s);
    });
    if (result.wait_for(limit) != std::future_status::ready) {
        InitiateDebugTransfer();
        host.join();
        return std::nullopt;
    }
    host.join();
    return result.get();
}

// The host's debugger control: trace `rows` (and nothing else) from now on.
void trace_only(const std::vector<uint32_t> &rows) {
    suspendDebug(0);
    ResetDebugVariables();
    for (uint32_t r : rows) RegisterDebugVariable(r, nullptr);
    resumeDebug();
}

void force(uint32_t row, const void *value) {
    suspendDebug(0);
    RegisterDebugVariable(row, const_cast<void *>(value));
    resumeDebug();
}

struct Unpacked {
    void *visible;
    uint8_t flags;
    uint32_t size;
};
Unpacked row(uint32_t index) {
    const variable_descriptor &d = plc::variable_table()[index];
    void *real = nullptr;
    char flags = 0;
    void *visible = UnpackVar(&d, &real, &flags);
    return {visible, static_cast<uint8_t>(flags), plc::type_size(d.type_code)};
}

bytes value_bytes(uint32_t index) {
    Unpacked u = row(index);
    auto *p = static_cast<const uint8_t *>(u.visible);
    return bytes(p, p + u.size);
}

std::vector<uint8_t> all_flags() {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < plc::variable_table().size(); ++i) out.push_back(row(i).flags);
    return out;
}

std::optional<bytes> read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DebugSamples, LayoutAndSizeFollowTheTracedRows) {
    std::vector<uint32_t> all(84);
    for (uint32_t i = 0; i < 84; ++i) all[i] = i;
    struct Case {
        const char *what;
        std::vector<uint32_t> rows;
        uint32_t size;
    };
    const Case cases[] = {
        {"no row traced: an empty sample", {}, 0},
        {"FLIP and TOF1.PT", {0, 7}, 9},
        {"OUT_ANY, the last row", {83}, 1},
        {"TOF1", {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 38},
        {"all 84 rows", all, 168},
    };
    plc_test::SimPlc plc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        trace_only(c.rows);
        plc.cycles(1);
        auto s = get_sample();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->result, 0);
        EXPECT_EQ(s->size, c.size);
        EXPECT_EQ(s->buffer, debug_buffer);
        // The sample is the traced rows' values, in row order, back to back.
        bytes expected;
        for (uint32_t r : c.rows) {
            bytes v = value_bytes(r);
            expected.insert(expected.end(), v.begin(), v.end());
        }
        EXPECT_EQ(s->data, expected);
        EXPECT_EQ(FreeDebugData(), 1);
        EXPECT_EQ(FreeDebugData(), 0);
    }
}

TEST(DebugSamples, FlipAndTimerPresetAsTheHostDecodesThem) {
    plc_test::SimPlc plc;
    trace_only({0, 7});
    plc.cycles(1);
    auto s = get_sample();
    ASSERT_TRUE(s);
    // FLIP is FALSE after cycle 1; TOF1.PT is T#3s: tv_sec 3, tv_nsec 0.
    EXPECT_EQ(s->data, (bytes{0, 3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s->tick, 1u);
    FreeDebugData();
}

TEST(DebugSamples, HeldSampleIsNotOverwrittenAndCarriesItsTick) {
    plc_test::SimPlc plc;
    plc.cycles(2);
    trace_only({0});
    plc.cycles(1);  // cycle 3: FLIP FALSE
    auto held = get_sample();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->tick, 3u);
    ASSERT_EQ(held->data, bytes{0});
    plc.cycles(1);  // cycle 4: FLIP TRUE, but the host still holds the sample
    EXPECT_EQ(held->buffer[0], 0) << "a held sample stays unchanged";
    EXPECT_EQ(iec::read(P.FLIP), 1);
    plc.cycles(1);
    EXPECT_EQ(FreeDebugData(), 1);
    plc.cycles(1);  // cycle 6: the first one after the release publishes
    auto next = get_sample();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tick, 6u);
    EXPECT_EQ(next->data, bytes{1});
    EXPECT_EQ(FreeDebugData(), 1);
}

TEST(DebugSamples, EmptySampleMustStillBeFreed) {
    plc_test::SimPlc plc;
    trace_only({});
    plc.cycles(1);
    auto s = get_sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 0u);
    plc.cycles(2);  // not freed: nothing further is published
    EXPECT_FALSE(get_sample(200ms)) << "no sample while the empty one is held";
    EXPECT_EQ(FreeDebugData(), 1);
}

TEST(DebugSamples, NoSampleWhileTheHostHoldsTheSection) {
    plc_test::SimPlc plc;
    trace_only({0});
    suspendDebug(0);
    plc.cycles(2);
    EXPECT_FALSE(get_sample(200ms));
    resumeDebug();
    plc.cycles(1);
    auto s = get_sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tick, 3u);
    FreeDebugData();
}

// FLIP, row 0, inverts on every cycle unless forced.
TEST(Forcing, ValueCellChangesAtOnceAndTheProgramStopsAssigningIt) {
    plc_test::SimPlc plc;
    plc.cycles(1);
    ASSERT_EQ(iec::read(P.FLIP), 0);
    const uint8_t on = 1, off = 0;
    struct Step {
        const char *what;
        const uint8_t *value;
        uint8_t at_once;
        uint8_t after_cycles;
    };
    const Step steps[] = {
        {"forced TRUE", &on, 1, 1},
        {"forced again FALSE: the second value wins", &off, 0, 0},
        {"registered without a value: stays forced", nullptr, 0, 0},
    };
    for (const Step &s : steps) {
        force(0, s.value);
        EXPECT_EQ(iec::read(P.FLIP), s.at_once) << s.what;
        EXPECT_EQ(row(0).flags & (VAR_FLAG_FORCE | VAR_FLAG_DEBUG), VAR_FLAG_FORCE | VAR_FLAG_DEBUG) << s.what;
        for (int i = 0; i < 3; ++i) {
            plc.cycles(1);
            EXPECT_EQ(iec::read(P.FLIP), s.after_cycles) << s.what << ", cycle " << i;
        }
    }
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    EXPECT_EQ(iec::read(P.FLIP), 0) << "the formerly forced value stays until the program assigns it";
    plc.cycles(1);
    EXPECT_EQ(iec::read(P.FLIP), 1);
    plc.cycles(1);
    EXPECT_EQ(iec::read(P.FLIP), 0);
}

TEST(Forcing, ResetEndsTracingAndForcingAndKeepsRetain) {
    plc_test::SimPlc plc;
    const uint8_t on = 1;
    const plc_timespec five{5, 0};
    suspendDebug(0);
    for (uint32_t r = 0; r < 84; ++r) RegisterDebugVariable(r, nullptr);
    RegisterDebugVariable(18, const_cast<uint8_t *>(&on));
    RegisterDebugVariable(7, const_cast<plc_timespec *>(&five));
    resumeDebug();
    EXPECT_EQ(row(18).flags, VAR_FLAG_DEBUG | VAR_FLAG_FORCE | VAR_FLAG_RETAIN);
    plc.cycles(2);
    EXPECT_EQ(iec::read(P.TOF1.PT).tv_sec, 5) << "the program no longer assigns T#3s";
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    std::vector<uint8_t> expected(84, 0);
    expected[18] = expected[23] = expected[38] = VAR_FLAG_RETAIN;
    EXPECT_EQ(all_flags(), expected);
    plc.cycles(1);
    EXPECT_EQ(iec::read(P.TOF1.PT).tv_sec, 3);
}

TEST(Forcing, IndexBeyondTheTableDoesNothing) {
    plc_test::SimPlc plc;
    plc.cycles(1);
    std::vector<bytes> values_before;
    for (uint32_t r = 0; r < 84; ++r) values_before.push_back(value_bytes(r));
    const std::vector<uint8_t> flags_before = all_flags();
    uint8_t value[127];
    std::memset(value, 0x5A, sizeof value);
    for (uint32_t index : {84u, 85u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
        suspendDebug(0);
        RegisterDebugVariable(index, value);
        RegisterDebugVariable(index, nullptr);
        resumeDebug();
        EXPECT_EQ(all_flags(), flags_before) << "index " << index;
        for (uint32_t r = 0; r < 84; ++r) EXPECT_EQ(value_bytes(r), values_before[r]) << "index " << index;
    }
}

// A table with an output reference, a reference, a retained STRING and a
// retained BOOL behind it.
struct SmallTable : ::testing::Test {
    iec::BOOL out_target = 0;
    iec::RefCell<iec::BOOL> output{&out_target, 0, 0};
    iec::BOOL ref_target = 0;
    iec::RefCell<iec::BOOL> reference{&ref_target, 0, 0};
    iec::Cell<iec::STRING> text{};
    iec::Cell<iec::BOOL> flag{1, VAR_FLAG_RETAIN};
    variable_descriptor rows[4] = {
        {&output, TYPE_BOOL + TYPE_OUTPUT_REFERENCE_OFFSET},
        {&reference, TYPE_BOOL + TYPE_REFERENCE_OFFSET},
        {&text, TYPE_STRING},
        {&flag, TYPE_BOOL},
    };
    void SetUp() override {
        text.value.len = 5;
        std::memcpy(text.value.body, "hello", 5);
        text.flags = VAR_FLAG_RETAIN;
        plc::use_variable_table(rows);
    }
    void TearDown() override { plc::use_variable_table({}); }
};

TEST_F(SmallTable, ForcedOutputReachesItsTargetAtOnceAndEveryCycleWhileTraced) {
    plc_test::SimPlc plc;
    const uint8_t on = 1;
    force(0, &on);
    EXPECT_EQ(out_target, 1) << "at once";
    force(1, &on);
    EXPECT_EQ(ref_target, 0) << "a reference's target is left alone";
    for (int i = 0; i < 3; ++i) {
        out_target = 0;  // another writer, as the program would be
        plc.cycles(1);
        EXPECT_EQ(out_target, 1) << "cycle " << i << ", sampled";
        auto s = get_sample();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->data, (bytes{1, 1})) << "the samples show the forced values";
        EXPECT_EQ(ref_target, 0);
        // Held sample: the retain pass runs, and still writes the target.
        out_target = 0;
        plc.cycles(1);
        EXPECT_EQ(out_target, 1) << "cycle " << i << ", not sampled";
        FreeDebugData();
    }
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    out_target = 0;
    plc.cycles(1);
    EXPECT_EQ(out_target, 0) << "no longer traced: the target is not written";
}

// With the debugger off no sample is made and the debug gate is not taken,
// but a row still traced and forced keeps its output written by the retain
// pass in every cycle, also in cycles that save nothing.
TEST_F(SmallTable, ForcedOutputIsWrittenEveryCycleWithTheDebuggerOff) {
    plc_test::SimPlc plc;
    const uint8_t on = 1;
    force(0, &on);
    suspendDebug(1);  // off: the flags stay as they are
    for (int i = 0; i < 3; ++i) {
        out_target = 0;
        plc.cycles(1);
        EXPECT_EQ(out_target, 1) << "cycle " << i;
    }
    EXPECT_FALSE(get_sample(50ms)) << "no sample while the debugger is off";
}

TEST_F(SmallTable, TracedStringTakesItsLengthInTheSampleAndFullSizeInTheFile) {
    plc_test::SimPlc plc;
    EXPECT_EQ(retain_info.retain_size, 128u);
    trace_only({2, 3});
    plc.cycles(1);  // the first cycle saves, with the debug pass running
    auto s = get_sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, (bytes{5, 'h', 'e', 'l', 'l', 'o', 1}));
    FreeDebugData();
    auto file = read_file(rb_file);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 8u + 127 + 1 + 4);
    EXPECT_EQ(bytes(file->begin() + 8, file->begin() + 14), (bytes{5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ((*file)[8 + 127], 1) << "the BOOL after the string lies at offset 127";
    EXPECT_EQ(GenerateCRC32Sum(file->data(), static_cast<uint32_t>(file->size()), 0), 0x2144DF1Cu);
}

TEST_F(SmallTable, StringElementNeverExceedsTheValue) {
    plc_test::SimPlc plc;
    trace_only({2});
    struct Case {
        uint8_t length_byte;
        uint32_t element;
        uint8_t reported_length;
    };
    const Case cases[] = {{0, 1, 0}, {5, 6, 5}, {126, 127, 126}, {127, 127, 126}, {200, 127, 126}, {255, 127, 126}};
    for (const Case &c : cases) {
        uint8_t forced[127];
        std::memset(forced, 'x', sizeof forced);
        forced[0] = c.length_byte;
        force(2, forced);
        plc.cycles(1);
        auto s = get_sample();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->size, c.element) << "length byte " << int{c.length_byte};
        ASSERT_FALSE(s->data.empty());
        EXPECT_EQ(s->data[0], c.reported_length) << "length byte " << int{c.length_byte};
        FreeDebugData();
    }
}

// The passes look only at the rows that may be traced or retained; the tests
// below change that set in every way a host can and check what a cycle saw.
// Both start on a clock well past any earlier test's saves in this process.
constexpr int64_t later_start_ms = 1'800'000'000'000;

TEST_F(SmallTable, RetainedRowsAreStillSavedAfterTheTracedOnesAreReset) {
    plc_test::SimPlc plc(later_start_ms);
    trace_only({0, 1, 3});
    plc.cycles(1);
    ASSERT_TRUE(get_sample());
    FreeDebugData();
    trace_only({});  // a reset: only the two retained rows are left for the passes
    for (uint8_t value : {0, 1}) {
        SCOPED_TRACE(int{value});
        iec::store(flag.value, value);
        iec::store(text.value.len, static_cast<int8_t>(value + 2));
        plc.cycles(1, 1001);  // more than a second on: this cycle saves
        auto file = read_file(rb_file);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->size(), 8u + 127 + 1 + 4);
        EXPECT_EQ((*file)[8], value + 2) << "the string's length byte";
        EXPECT_EQ((*file)[8 + 127], value) << "the BOOL";
    }
}

TEST(DebugSamples, RowsTracedBeforeARestartAreTracedAfterIt) {
    {
        plc_test::SimPlc plc;
        trace_only({0, 7});
    }
    plc_test::SimPlc plc;
    plc.cycles(1);
    auto s = get_sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 9u) << "FLIP and TOF1.PT, as before the stop";
    FreeDebugData();
    trace_only({});
}

// A table of more rows than the passes keep a mark for is walked whole. Its
// values exceed the debug buffer, so only the retain pass runs: it saves the
// retained row and writes the forced output reference's target every cycle.
TEST(DebugSamples, ALargeTableIsWalkedWhole) {
    constexpr uint32_t n = 300;
    std::vector<iec::Cell<iec::BOOL>> cells(n);
    std::vector<variable_descriptor> rows(n);
    for (uint32_t i = 0; i < n; ++i) rows[i] = {&cells[i], TYPE_BOOL};
    iec::BOOL target = 0;
    iec::RefCell<iec::BOOL> output{&target, 0, 0};
    rows[n - 1] = {&output, TYPE_BOOL + TYPE_OUTPUT_REFERENCE_OFFSET};
    cells[280].flags = VAR_FLAG_RETAIN;
    plc::use_variable_table(rows);
    {
        plc_test::SimPlc plc(later_start_ms + 100'000);
        const uint8_t on = 1;
        force(n - 1, &on);
        for (uint8_t value : {1, 0}) {
            SCOPED_TRACE(int{value});
            iec::store(cells[280].value, value);
            target = 0;
            plc.cycles(1, 1001);
            EXPECT_EQ(target, 1);
            auto file = read_file(rb_file);
            ASSERT_TRUE(file);
            ASSERT_EQ(file->size(), 8u + 1 + 4);
            EXPECT_EQ((*file)[8], value);
        }
        trace_only({});
    }
    plc::use_variable_table({});
}

// A host hands its forced TIME in storage of its own, which need only be
// 4-aligned (a plc_timespec is). The program reads the cell as one 8-byte
// value; it must find the old or the new value, never one field of each or
// some bytes of each, while the host forces again and again.
TEST(Forcing, TimeForcedFromAFourAlignedBufferIsNeverSeenHalfWritten) {
    iec::Cell<iec::TIME> cell{{0, 0}, 0};
    const variable_descriptor rows[] = {{&cell, TYPE_TIME}};
    plc::use_variable_table(rows);
    alignas(8) uint8_t storage[12];
    uint8_t *host_value = storage + 4;  // 4-aligned, not 8-aligned
    auto whole = [](plc_timespec t) {
        return (t.tv_sec == 0 && t.tv_nsec == 0) || (t.tv_sec == 0x01010101 && t.tv_nsec == 0x01010101) ||
               (t.tv_sec == 0x7E7E7E7E && t.tv_nsec == 0x7E7E7E7E);
    };
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, torn{0};
    std::thread program([&] {
        while (!done.load(std::memory_order_relaxed)) {
            if (!whole(iec::load(cell.value))) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    // The host forces until the program has read many times meanwhile, so
    // that the two overlap even when they share one processor (bounded).
    while (reads.load() < 1000) std::this_thread::yield();
    const long reads_before = reads.load();
    for (long i = 0; i < 20'000'000 && (i < 200'000 || reads.load() - reads_before < 200'000); ++i) {
        std::memset(host_value, i % 2 ? 0x7E : 0x01, 8);
        RegisterDebugVariable(0, host_value);
    }
    done = true;
    program.join();
    plc::use_variable_table({});
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

// A forced output reference of 8 bytes reaches its target as one value,
// whichever pass copies it: the debug pass, from an element at an odd offset
// of the sample (behind a traced BOOL), or the retain pass, from the forced
// field of the reference cell (only 4-aligned for a TIME). Before each cycle
// the target holds another value, as if the program had assigned it; a
// thread reading the target all along must find that value or the forced
// one, never some bytes of each. Returns the number of torn reads.
template <class T>
long torn_reads_of_a_forced_output(uint32_t code, T own, T forced, bool debugger_on) {
    iec::Cell<iec::BOOL> flag{1, 0};
    alignas(8) T target = own;
    iec::RefCell<T> output{&target, 0, own};
    const variable_descriptor rows[] = {{&flag, TYPE_BOOL}, {&output, code + TYPE_OUTPUT_REFERENCE_OFFSET}};
    plc::use_variable_table(rows);
    const auto same = [](const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) == 0; };
    std::atomic<long> reads{0}, torn{0};
    {
        plc_test::SimPlc plc;
        suspendDebug(0);
        RegisterDebugVariable(0, nullptr);
        RegisterDebugVariable(1, &forced);
        resumeDebug();
        if (!debugger_on) suspendDebug(1);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load(std::memory_order_relaxed)) {
                const T seen = iec::load(target);
                if (!same(seen, own) && !same(seen, forced)) torn.fetch_add(1);
                reads.fetch_add(1);
            }
        });
        // Bounded; enough overlap even when both share one processor.
        while (reads.load() < 1000) std::this_thread::yield();
        for (long i = 0; i < 25'000 && torn.load() == 0; ++i) {
            iec::store(target, own);
            plc.cycles(1);
            EXPECT_TRUE(same(iec::load(target), forced)) << "cycle " << i;
            if (debugger_on) {
                EXPECT_EQ(FreeDebugData(), 1);
            }
        }
        done = true;
        reader.join();
        trace_only({});
    }
    plc::use_variable_table({});
    EXPECT_GT(reads.load(), 0);
    return torn.load();
}

TEST(Forcing, ForcedOutputReachesItsTargetAsOneValueInEitherPass) {
    const uint64_t own = 0x0101010101010101u, forced = 0x7E7E7E7E7E7E7E7Eu;
    const plc_timespec own_time{0x01010101, 0x01010101}, forced_time{0x7E7E7E7E, 0x7E7E7E7E};
    EXPECT_EQ(torn_reads_of_a_forced_output<uint64_t>(1, own, forced, true), 0) << "8-byte integer, debug pass";
    EXPECT_EQ(torn_reads_of_a_forced_output<plc_timespec>(TYPE_TIME, own_time, forced_time, true), 0)
        << "TIME, debug pass";
    EXPECT_EQ(torn_reads_of_a_forced_output<plc_timespec>(TYPE_TIME, own_time, forced_time, false), 0)
        << "TIME, retain pass";
}

// The state of a thread of this process, as /proc shows it: 'S' once it sleeps.
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    auto close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() ? '?' : content[close + 2];
}

// The debugger is off, so the final cycle publishes nothing and the wait
// ends only by the stop's own wake-up.
TEST(DebugStop, WaitingDebugThreadGetsAnEmptySampleThenCallsFail) {
    plc_test::SimPlc plc;
    plc.cycles(2);
    std::atomic<pid_t> tid{0};
    std::promise<Sample> done;
    auto result = done.get_future();
    std::thread host([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        Sample s;
        void *buffer = nullptr;
        s.size = 12345;
        s.result = GetDebugData(&s.tick, &s.size, &buffer);
        done.set_value(s);
    });
    // Until the debug thread sleeps in its wait (bounded).
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((tid == 0 || thread_state(tid) != 'S') && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout) << "no sample before the stop";
    plc.stop();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    host.join();
    Sample s = result.get();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.size, 0u);
    uint32_t tick = 0, size = 777;
    void *buffer = nullptr;
    EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1) << "the gates are closed";
    EXPECT_EQ(size, 777u);
    EXPECT_EQ(buffer, nullptr);
}

// Retained edge memories across a real restart: the final cycle of a run
// saves them, the next start in the same directory restores them. One
// character per cycle: 'A' OUT_A, 'P' PAUSE, 'B' OUT_B, '-' none.
std::string run_schedule(int cycles) {
    std::string out;
    for (int i = 0; i < cycles; ++i) {
        plc::sim::cycle(20);
        char c = '-';
        if (iec::read(P.OUT_A)) c = 'A';
        if (iec::read(P.PAUSE)) c = c == '-' ? 'P' : '?';
        if (iec::read(P.OUT_B)) c = c == '-' ? 'B' : '?';
        out += c;
    }
    return out;
}

TEST(RetainedRestart, StartFollowsTheSavedEdgeMemories) {
    struct Case {
        const char *what;
        int last_cycle;  // the final cycle, at stop, is this cycle of the run
        bytes saved;
        std::string start;
    };
    const Case cases[] = {
        {"saved during an output", 50, {1, 0, 1}, std::string(51, 'P').append(1, '-').append(8, 'A')},
        {"saved during an interlude", 170, {0, 1, 0}, std::string(60, 'A')},
        {"saved in the cycle in which OUT_A dropped", 152, {1, 1, 1}, std::string(450, '-')},
    };
    int64_t clock_ms = 1'700'000'000'000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plc_test::TempWorkdir dir;
        clock_ms += 100'000;
        plc::sim::reset();
        plc::sim::set_wall_clock(clock_ms / 1000, 0);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        run_schedule(c.last_cycle - 1);
        plc::sim::advance_ms(20);
        stopPLC();  // the final cycle runs on the advanced clock and saves
        auto file = read_file(rb_file);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->size(), 15u);
        EXPECT_EQ(bytes(file->begin() + 8, file->begin() + 11), c.saved);

        clock_ms += 100'000;
        plc::sim::reset();
        plc::sim::set_wall_clock(clock_ms / 1000, 0);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        EXPECT_EQ((bytes{iec::read(P.F_TRIG1.WAS_LOW), iec::read(P.F_TRIG2.WAS_LOW), iec::read(P.F_TRIG3.WAS_LOW)}),
                  c.saved);
        EXPECT_EQ(run_schedule(static_cast<int>(c.start.size())), c.start);
        stopPLC();
    }
}

}  // namespace
