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
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plc_run_support.h"
#include "plc_veldra.h"

using namespace plc_run;

int main(int argc, char **argv) {
    long cycles = 500, warmup = 3;
    int rt_priority = 0;
    bool dma_latency = true;
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--no-dma-latency") {
            dma_latency = false;
            --i;
            continue;
        }
        if (i + 1 >= argc) a = "";
        if (a == "--cycles") cycles = std::atol(argv[i + 1]);
        else if (a == "--rt-priority") rt_priority = std::atoi(argv[i + 1]);
        else if (a == "--warmup") warmup = std::atol(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--cycles N] [--rt-priority P] [--warmup N] [--no-dma-latency]\n", argv[0]);
            return 2;
        }
    }
    char tmpl[] = "/tmp/plc_cycle_timing.XXXXXX";
    const char *dir = enter_fresh_workdir(tmpl);
    if (!dir) return 1;
    int dma_fd = dma_latency ? open("/dev/cpu_dma_latency", O_WRONLY) : -1;
    if (dma_fd >= 0) {
        int32_t zero = 0;
        if (write(dma_fd, &zero, sizeof zero) != sizeof zero) std::perror("cpu_dma_latency (going on)");
    }
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    set_plc_thread_priority(rt_priority);

    plc_cycle_statistics s{};
    // Warm-up cycles (the first wake-ups after the start) are not counted.
    while (s.cycles < static_cast<uint64_t>(warmup)) {
        sleep_ms(2);
        GetCycleStatistics(&s);
    }
    ResetCycleStatistics();
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(cycles));
    uint64_t seen = 0, missed = 0;
    while (seen < static_cast<uint64_t>(cycles)) {
        sleep_ms(2);
        GetCycleStatistics(&s);
        if (s.cycles == seen) continue;
        missed += s.cycles - seen - 1;
        seen = s.cycles;
        samples.push_back(s.latency_last_ns);
    }
    GetCycleStatistics(&s);
    stopPLC();
    if (dma_fd >= 0) close(dma_fd);
    leave_workdir(dir);

    std::printf(
        "samples=%zu missed=%llu p50_ns=%lld p90_ns=%lld p99_ns=%lld max_ns=%lld overruns=%llu cycles=%llu "
        "monitor_min_ns=%lld monitor_max_ns=%lld monitor_mean_ns=%lld exec_mean_ns=%lld exec_max_ns=%lld\n",
        samples.size(), (unsigned long long)missed, (long long)percentile(samples, 0.50),
        (long long)percentile(samples, 0.90), (long long)percentile(samples, 0.99),
        (long long)percentile(samples, 1.0), (unsigned long long)s.overruns, (unsigned long long)s.cycles,
        (long long)s.latency_min_ns, (long long)s.latency_max_ns, (long long)s.latency_mean_ns,
        (long long)s.execution_mean_ns, (long long)s.execution_max_ns);
    return 0;
}
