// plc_run_support.h - what the programs that run the real PLC and read the
// task monitor (cycle_timing, retain_save_timing) share.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "plc_veldra.h"

namespace plc_run {

inline void sleep_ms(int ms) {
    timespec ts{0, ms * 1'000'000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

inline int64_t percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

// A fresh working directory from `tmpl` (ending in XXXXXX), entered, and
// memory locked as cyclictest -m does; null when the directory fails.
inline const char *enter_fresh_workdir(char *tmpl) {
    const char *dir = mkdtemp(tmpl);
    if (!dir || chdir(dir) != 0) {
        std::perror("working directory");
        return nullptr;
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) std::perror("mlockall (going on)");
    return dir;
}

// The PLC thread under SCHED_FIFO at `priority` (through the exported
// PLC_thread handle); nothing for 0.
inline void set_plc_thread_priority(int priority) {
    if (priority <= 0) return;
    sched_param sp{};
    sp.sched_priority = priority;
    int err = pthread_setschedparam(static_cast<pthread_t>(PLC_thread), SCHED_FIFO, &sp);
    if (err != 0) std::fprintf(stderr, "SCHED_FIFO %d refused: %s\n", priority, std::strerror(err));
}

// Removes the retain files and the working directory made above.
inline void leave_workdir(const char *dir) {
    std::remove("retain_buffer_file");
    std::remove("retain_buffer_file.bak");
    if (chdir("/") == 0) rmdir(dir);
}

}  // namespace plc_run
