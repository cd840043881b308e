// cycle_bench.cpp - the cost of one cycle's work, and the stall of a cycle
// that saves the retain file, each against its baseline in the same binary.
//
// The PLC is started for real (posix backend) in a fresh working directory,
// then its timer is re-armed an hour ahead, so the PLC thread sleeps and the
// benchmark thread runs PLC_timer_notify itself: the stamp, the tick, the
// PLC_VELDRA body and the publish passes, exactly what the PLC thread runs at
// each wake-up. Baselines:
//   cycle      the cycle's own work without the runtime around it: one
//              wall-clock read, the tick, the program body (config_run__ on
//              the PLC's own state) and, with rows traced, the copy of their
//              values from their cells into one buffer (168 bytes for all 84,
//              through a table of cell addresses and sizes made in advance);
//              traced:0 and traced:84 each against the baseline of the same
//              rows;
//   save       a cycle that does not save; beside it, the durable sequence of
//              one save (rename, create, write, sync, close, directory sync)
//              that the store's writer thread runs, which is what the cycle
//              would stall for if it did the file work itself.
// Each benchmark prints its ratio to the baseline as the counter "x_base".
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bare_save.h"
#include "plc_veldra.h"

namespace {

constexpr uint64_t one_hour_ns = 3'600'000'000'000ull;
constexpr size_t sample_size = 168;  // every row traced: the debug buffer

// ---- the parked PLC ---------------------------------------------------------------

struct ParkedPlc {
    std::string dir;
    bool started = false;
    ParkedPlc() {
        char tmpl[] = "/tmp/plc_cycle_bench.XXXXXX";
        if (char *d = mkdtemp(tmpl)) {
            dir = d;
            if (chdir(d) != 0) std::perror("chdir");
        }
        started = startPLC(0, nullptr) == 0;
        if (!started) return;
        // One real cycle first (at most 2 s): the PLC thread is then past its
        // start, which clears PLC_shutdown, so BM_SaveStall's setting holds.
        plc_cycle_statistics stats{};
        for (int i = 0; i < 200 && stats.cycles == 0; ++i) {
            usleep(10'000);
            GetCycleStatistics(&stats);
        }
        // The PLC thread now waits an hour; this thread runs the cycles.
        PLC_SetTimer(one_hour_ns, one_hour_ns);
    }
    ~ParkedPlc() {
        if (started) stopPLC();
        if (!dir.empty()) {
            std::remove((dir + "/retain_buffer_file").c_str());
            std::remove((dir + "/retain_buffer_file.bak").c_str());
            for (const char *name : {"/bare_file", "/bare_file.bak"})
                std::remove((dir + name).c_str());
            rmdir(dir.c_str());
        }
    }
};

ParkedPlc &plc() {
    static ParkedPlc parked;
    return parked;
}

// All 84 rows traced with the debugger active, or none with it off (cycles
// then run the retain pass only).
void trace_rows(bool all) {
    suspendDebug(0);
    ResetDebugVariables();
    if (all)
        for (uint32_t i = 0; i < 84; ++i) RegisterDebugVariable(i, nullptr);
    resumeDebug();
    if (!all) suspendDebug(1);
}

// Nanoseconds per iteration of f, the best of five runs of n iterations.
template <class F>
double best_ns_per_op(F f, int n = 200'000) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
    }
    return best;
}

// ---- one cycle's work ---------------------------------------------------------

alignas(64) uint8_t baseline_target[sample_size];

// The 84 rows' value cells and sizes, as a debug pass must find them.
struct row_cell {
    const uint8_t *value;
    uint32_t size;
};
row_cell baseline_rows[84];
uint32_t baseline_row_count = 0;

void collect_row(const variable_descriptor *row) {
    if (baseline_row_count >= 84) return;
    void *real = nullptr;
    char flags = 0;
    void *visible = UnpackVar(row, &real, &flags);
    baseline_rows[baseline_row_count++] = {static_cast<const uint8_t *>(visible),
                                           row->type_code == TYPE_TIME ? 8u : 1u};
}

uint32_t baseline_tick = 0;

// `traced`: the 84 rows' values gathered into the buffer, or none.
void baseline_cycle(bool traced) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
    config_run__(++baseline_tick);
    if (traced) {
        if (baseline_row_count == 0) __for_each_variable_do(collect_row);
        uint8_t *out = baseline_target;
        for (uint32_t i = 0; i < baseline_row_count; ++i) {
            std::memcpy(out, baseline_rows[i].value, baseline_rows[i].size);
            out += baseline_rows[i].size;
        }
    }
    benchmark::ClobberMemory();
}

double baseline_cycle_ns(bool traced) {
    static double ns[2] = {best_ns_per_op([] { baseline_cycle(false); }),
                           best_ns_per_op([] { baseline_cycle(true); })};
    return ns[traced ? 1 : 0];
}

// state.range(0): rows traced, 0 or 84 (the bytes gathered: 0 or 168).
void BM_CycleBaseline(benchmark::State &state) {
    if (!plc().started) {
        state.SkipWithError("startPLC failed");
        return;
    }
    const bool traced = state.range(0) != 0;
    trace_rows(false);
    for (auto _ : state) baseline_cycle(traced);
    state.counters["x_base"] = 1.0;
}
BENCHMARK(BM_CycleBaseline)->Arg(0)->Arg(84)->ArgName("traced");

// state.range(0): rows traced, 0 or 84. With 84, the host's FreeDebugData
// after each cycle hands the buffer back, so every cycle publishes a sample.
void BM_Cycle(benchmark::State &state) {
    if (!plc().started) {
        state.SkipWithError("startPLC failed");
        return;
    }
    const bool traced = state.range(0) != 0;
    trace_rows(traced);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        PLC_timer_notify();
        if (traced) FreeDebugData();
    }
    auto t1 = std::chrono::steady_clock::now();
    trace_rows(false);
    double per_op = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_base"] = per_op / baseline_cycle_ns(traced);
}
BENCHMARK(BM_Cycle)->Arg(0)->Arg(84)->ArgName("traced");

// Both sides in one benchmark, in alternating blocks of 256 cycles: the
// machine's speed drifts over a run (on a shared VM by up to 2x between
// repetitions a second apart), and blocks this short put the same drift on
// both. The counters: each side's mean time per cycle and their ratio,
// x_base. state.range(0): rows traced, 0 or 84, as above.
void BM_CycleAgainstBaseline(benchmark::State &state) {
    if (!plc().started) {
        state.SkipWithError("startPLC failed");
        return;
    }
    const bool traced = state.range(0) != 0;
    constexpr int block = 256;
    double cycle_ns = 0, base_ns = 0;
    int64_t cycles = 0;
    auto timed = [](auto f) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < block; ++i) f();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        trace_rows(false);
        base_ns += timed([traced] { baseline_cycle(traced); });
        trace_rows(traced);
        cycle_ns += timed([traced] {
            PLC_timer_notify();
            if (traced) FreeDebugData();
        });
        cycles += block;
    }
    trace_rows(false);
    state.counters["cycle_ns"] = cycle_ns / double(cycles);
    state.counters["baseline_ns"] = base_ns / double(cycles);
    state.counters["x_base"] = base_ns > 0 ? cycle_ns / base_ns : 0;
}
BENCHMARK(BM_CycleAgainstBaseline)->Arg(0)->Arg(84)->ArgName("traced");

// ---- the save stall -------------------------------------------------------------

// What one save puts on the disk, as the retain writer does it, on files of
// its own: the rename over the backup, the new file (header, values, CRC in
// one write), its sync, and the directory's sync (bare_save.h). This is what
// a cycle would stall for if it did the file work itself.
void durable_save() {
    static const uint8_t bytes[64] = {};
    bool ok = bare::durable_save("bare_file", "bare_file.bak", bytes, 8 + GetRetainSize() + 4);
    benchmark::DoNotOptimize(ok);
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double percentile_us(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())));
    return double(v[i]) / 1000.0;
}

// One iteration: a cycle that saves (ForceSaveRetainReq() says so, as in the
// final cycle: PLC_shutdown is set while this thread stands in for the parked
// PLC thread, which does not look at it before its wait ends), a cycle that
// does not (the last save was just now), and the durable save sequence, in
// rotating order. The saving cycle hands its values to the store's writer
// thread, which writes them meanwhile.
void BM_SaveStall(benchmark::State &state) {
    if (!plc().started) {
        state.SkipWithError("startPLC failed");
        return;
    }
    trace_rows(false);
    std::vector<int64_t> saving, plain, durable;
    saving.reserve(4096);
    plain.reserve(4096);
    durable.reserve(4096);
    durable_save();
    durable_save();  // a main file and a backup exist from here on
    auto timed = [](auto f) {
        int64_t t0 = now_ns();
        f();
        return now_ns() - t0;
    };
    auto run_saving = [&] {
        PLC_shutdown = 1;
        saving.push_back(timed([] { PLC_timer_notify(); }));
        PLC_shutdown = 0;
        plain.push_back(timed([] { PLC_timer_notify(); }));  // within a second of that save
    };
    auto run_durable = [&] { durable.push_back(timed([] { durable_save(); })); };
    uint64_t turn = 0;
    for (auto _ : state) {
        if (turn++ % 2 == 0) {
            run_saving();
            run_durable();
        } else {
            run_durable();
            run_saving();
        }
    }
    state.counters["cycle_p50_us"] = percentile_us(saving, 0.50);
    state.counters["cycle_p99_us"] = percentile_us(saving, 0.99);
    state.counters["plain_p50_us"] = percentile_us(plain, 0.50);
    state.counters["plain_p99_us"] = percentile_us(plain, 0.99);
    state.counters["durable_p50_us"] = percentile_us(durable, 0.50);
    state.counters["durable_p99_us"] = percentile_us(durable, 0.99);
    double plain_p99 = percentile_us(plain, 0.99);
    state.counters["x_base"] = plain_p99 > 0 ? percentile_us(saving, 0.99) / plain_p99 : 0;
}
BENCHMARK(BM_SaveStall)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
