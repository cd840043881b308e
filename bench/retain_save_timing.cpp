// retain_save_timing.cpp - what retain saves cost the cycle, as the task
// monitor sees it, for bench/run.
//
//   retain_save_timing [--cycles N] [--no-saves] [--rt-priority P]
//
// Starts the PLC (20 ms tick) in a fresh working directory like a host would
// and reads GetCycleStatistics every 2 ms: each new cycle's execution_last_ns
// is one sample. The PLC saves once a second (about every 51st cycle), on its
// writer thread; --no-saves sets the retained size to 0 after the start, so
// that the same cycles run without any save. Run it under the
// slow_file_calls shim (LD_PRELOAD, PLC_SLOW_FILE_CALLS_MS) for a slow
// device. Prints one line of key=value pairs: samples, missed, execution
// p50/p99/max in ns, overruns, cycles, and the saves on the disk (backup
// rotations seen by inode).
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plc_veldra.h"
#include "timing_program.h"

using timing::percentile;
using timing::sleep_ms;

namespace {

ino_t inode_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

int main(int argc, char **argv) {
    long cycles = 500;
    int rt_priority = 0;
    bool saves = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-saves")
            saves = false;
        else if (a == "--cycles" && i + 1 < argc)
            cycles = std::atol(argv[++i]);
        else if (a == "--rt-priority" && i + 1 < argc)
            rt_priority = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--cycles N] [--no-saves] [--rt-priority P]\n", argv[0]);
            return 2;
        }
    }
    // A fresh working directory, memory locked; no DMA latency request.
    timing::session session("retain_save_timing", false);
    if (!session.ok()) return 1;
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    // Read by the PLC thread at each cycle's pacing test; nothing else
    // changes it while the PLC runs.
    if (!saves) __atomic_store_n(&retain_info.retain_size, 0u, __ATOMIC_RELAXED);
    timing::set_fifo(static_cast<pthread_t>(PLC_thread), rt_priority);

    plc_cycle_statistics s{};
    while (s.cycles < 3) {  // the first cycles after the start are not counted
        sleep_ms(2);
        GetCycleStatistics(&s);
    }
    ResetCycleStatistics();
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(cycles));
    uint64_t seen = 0, missed = 0, rotations = 0;
    ino_t backup = inode_of("retain_buffer_file.bak");
    while (seen < static_cast<uint64_t>(cycles)) {
        sleep_ms(2);
        GetCycleStatistics(&s);
        if (ino_t now = inode_of("retain_buffer_file.bak"); now != backup) {
            backup = now;
            ++rotations;
        }
        if (s.cycles == seen) continue;
        missed += s.cycles - seen - 1;
        seen = s.cycles;
        samples.push_back(s.execution_last_ns);
    }
    GetCycleStatistics(&s);
    stopPLC();

    std::printf(
        "samples=%zu missed=%llu exec_p50_ns=%lld exec_p99_ns=%lld exec_max_ns=%lld overruns=%llu cycles=%llu "
        "rotations=%llu\n",
        samples.size(), (unsigned long long)missed, (long long)percentile(samples, 0.50),
        (long long)percentile(samples, 0.99), (long long)s.execution_max_ns, (unsigned long long)s.overruns,
        (unsigned long long)s.cycles, (unsigned long long)rotations);
    return 0;
}
