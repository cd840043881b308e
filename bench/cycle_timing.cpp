// cycle_timing.cpp - the PLC thread's wake-up latency as the task monitor
// sees it, in the form bench/run compares with cyclictest.
//
//   cycle_timing [--cycles N] [--rt-priority P] [--warmup N]
//
// Starts the PLC (20 ms tick) in a fresh working directory like a host would,
// optionally puts the PLC thread under SCHED_FIFO at priority P (through the
// exported PLC_thread handle), locks memory as cyclictest -m does, holds
// /dev/cpu_dma_latency at 0 as cyclictest does by default (no deep C-states
// while it runs; --no-dma-latency leaves it), and reads
// GetCycleStatistics every 2 ms: each new cycle's latency_last_ns is one
// sample. Prints one line of key=value pairs: samples, missed (cycles whose
// sample a poll did not catch), p50/p90/p99/max latency in ns, overruns and
// the monitor's own min/max/mean.
#include <cstdio>
#include <vector>

#include "plc_veldra.h"
#include "timing_program.h"

int main(int argc, char **argv) {
    timing::options o;
    if (!timing::parse(argc, argv, o, false)) return 2;
    timing::session session("cycle_timing", o.dma_latency);
    if (!session.ok()) return 1;
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    timing::set_fifo(static_cast<pthread_t>(PLC_thread), o.rt_priority);
    const long cycles = o.cycles, warmup = o.warmup;

    plc_cycle_statistics s{};
    // Warm-up cycles (the first wake-ups after the start) are not counted.
    while (s.cycles < static_cast<uint64_t>(warmup)) {
        timing::sleep_ms(2);
        GetCycleStatistics(&s);
    }
    ResetCycleStatistics();
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(cycles));
    uint64_t seen = 0, missed = 0;
    while (seen < static_cast<uint64_t>(cycles)) {
        timing::sleep_ms(2);
        GetCycleStatistics(&s);
        if (s.cycles == seen) continue;
        missed += s.cycles - seen - 1;
        seen = s.cycles;
        samples.push_back(s.latency_last_ns);
    }
    GetCycleStatistics(&s);
    stopPLC();

    std::printf(
        "samples=%zu missed=%llu p50_ns=%lld p90_ns=%lld p99_ns=%lld max_ns=%lld overruns=%llu cycles=%llu "
        "monitor_min_ns=%lld monitor_max_ns=%lld monitor_mean_ns=%lld exec_mean_ns=%lld exec_max_ns=%lld\n",
        samples.size(), (unsigned long long)missed, (long long)timing::percentile(samples, 0.50),
        (long long)timing::percentile(samples, 0.90), (long long)timing::percentile(samples, 0.99),
        (long long)timing::percentile(samples, 1.0), (unsigned long long)s.overruns, (unsigned long long)s.cycles,
        (long long)s.latency_min_ns, (long long)s.latency_max_ns, (long long)s.latency_mean_ns,
        (long long)s.execution_mean_ns, (long long)s.execution_max_ns);
    return 0;
}
