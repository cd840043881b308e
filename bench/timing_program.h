// timing_program.h - what the timing programs (cycle_timing, host_cycle, retain_save_timing)
// share: their options, the conditions they measure under (a fresh working
// directory, memory locked, /dev/cpu_dma_latency held at 0 as cyclictest
// does), SCHED_FIFO for a thread, sleeping and percentiles.
#pragma once

#include <fcntl.h>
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
#include <string>
#include <vector>

namespace timing {

struct options {
    long cycles = 500;
    long warmup = 3;
    long blocks = 1;  // host_cycle only
    // host_cycle only: where the woken thread runs against the cycle's
    // thread: "any" (the scheduler's choice), "same" CPU, "other" CPU.
    std::string waiter = "any";
    int rt_priority = 0;
    bool dma_latency = true;
};

// Parses --cycles N, --rt-priority P, --warmup N, --no-dma-latency and, when
// `with_blocks`, --blocks B over `o`'s defaults. False (usage printed) on
// anything else.
inline bool parse(int argc, char **argv, options &o, bool with_blocks) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-dma-latency") {
            o.dma_latency = false;
            continue;
        }
        if (i + 1 >= argc) a = "";
        const char *value = i + 1 < argc ? argv[++i] : "";
        if (a == "--cycles") o.cycles = std::atol(value);
        else if (a == "--rt-priority") o.rt_priority = std::atoi(value);
        else if (a == "--warmup") o.warmup = std::atol(value);
        else if (with_blocks && a == "--blocks") o.blocks = std::max(1L, std::atol(value));
        else if (with_blocks && a == "--waiter" && (std::string(value) == "any" || std::string(value) == "same" ||
                                                    std::string(value) == "other"))
            o.waiter = value;
        else {
            std::fprintf(stderr, "usage: %s [--cycles N]%s [--rt-priority P] [--warmup N] [--no-dma-latency]\n",
                         argv[0], with_blocks ? " [--blocks B] [--waiter any|same|other]" : "");
            return false;
        }
    }
    return true;
}

// The measuring conditions, for the life of the object; the working
// directory and its retain files are removed at the end.
class session {
public:
    session(const char *name, bool dma_latency) {
        std::snprintf(dir_, sizeof dir_, "/tmp/plc_%s.XXXXXX", name);
        if (!mkdtemp(dir_) || chdir(dir_) != 0) {
            std::perror("working directory");
            dir_[0] = 0;
            return;
        }
        if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) std::perror("mlockall (going on)");
        dma_fd_ = dma_latency ? open("/dev/cpu_dma_latency", O_WRONLY) : -1;
        if (dma_fd_ >= 0) {
            int32_t zero = 0;
            if (write(dma_fd_, &zero, sizeof zero) != sizeof zero) std::perror("cpu_dma_latency (going on)");
        }
    }
    ~session() {
        if (dma_fd_ >= 0) close(dma_fd_);
        if (!dir_[0]) return;
        std::remove("retain_buffer_file");
        std::remove("retain_buffer_file.bak");
        std::remove("bare_retain_file");  // host_cycle's baseline
        std::remove("bare_retain_file.bak");
        if (chdir("/") == 0) rmdir(dir_);
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    bool ok() const { return dir_[0] != 0; }

private:
    char dir_[64] = {};
    int dma_fd_ = -1;
};

inline void set_fifo(pthread_t thread, int priority) {
    if (priority <= 0) return;
    sched_param sp{};
    sp.sched_priority = priority;
    int err = pthread_setschedparam(thread, SCHED_FIFO, &sp);
    if (err != 0) std::fprintf(stderr, "SCHED_FIFO %d refused: %s\n", priority, std::strerror(err));
}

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

}  // namespace timing
