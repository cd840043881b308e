// host_cycle.cpp - the cycle as a host sees it, against the cheapest cycle
// this machine allows, in the same run.
//
//   host_cycle [--cycles N] [--blocks B] [--rt-priority P] [--warmup N] [--no-dma-latency]
//              [--waiter any|same|other]
//
// PLC side: the real runtime (posix backend) started as a host starts it, a
// debug thread blocked in GetDebugData with all 84 rows traced (it reads each
// sample and frees it), and a log reader polling the four rings every 5 ms.
// Baseline side: one thread that waits for an absolute time with
// clock_nanosleep (the PLC's 20 ms period, timer slack 1 ns as the PLC
// thread's), reads the wall clock, runs the program body (config_run__),
// gathers the 84 rows' values (168 bytes) from their cells through a table of
// their addresses made in advance, and wakes a thread that waits on a futex
// word (one FUTEX_WAKE) and then reads those bytes, with the same log reader
// polling; the PLC is stopped while it runs, so the body is the PLC's own and
// nobody else runs it. The same retain saves as the library's: more than a
// second after the last one (by the cycle's wall-clock stamp), the cycle
// hands the retained bytes to a saver thread (one FUTEX_WAKE), which puts them on the
// disk durably in the fewest calls that can: rename the file over its
// backup, create it, one write of header, values and checksum, fsync, close,
// and an fsync of the directory.
//
// Per cycle, a sampler on another thread reads the measured thread's CPU
// clock (CLOCK_THREAD_CPUTIME_ID, through pthread_getcpuclockid) each time a
// cycle has ended, so one sample is one cycle's CPU time, system calls and
// wake-up included; and the cycle's execution time (wake to end, monotonic:
// the task monitor's for the PLC, the same two stamps for the baseline).
// The PLC's save cycles (the retain file changed) are counted apart. Beside
// the PLC thread's figures, every thread the library starts (the PLC thread
// and the retain writer: the threads startPLC made) is counted together over
// each block: their CPU time over the block's cycles, saves included
// (all_cpu_per_cycle_ns; for the baseline, its cycle thread and its saver). The two
// sides take turns in B blocks of N/B cycles each (the PLC first, started
// afresh for each block), so that a shared machine's slow minutes fall on
// both alike.
//
// The hand-off (the wake of the waiting thread) is timed apart on both sides:
// the task monitor's program and hand-off figures (GetCycleCost) for the PLC,
// the same two stamps around the FUTEX_WAKE for the baseline. --waiter pins
// the cycle's thread to one CPU and the woken thread to the same one or to
// another (default: neither is pinned), to show what the wake costs where.
//
// Prints two lines of key=value pairs, "plc ..." and "baseline ...". Measures
// only: nothing here passes or fails on a figure.
#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bare_save.h"
#include "plc_veldra.h"
#include "timing_program.h"

namespace {

constexpr int64_t period_ns = 20'000'000;  // common_ticktime__
constexpr uint32_t traced_rows = 84;
constexpr size_t sample_size = 168;  // the 84 rows' values

int64_t clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

using timing::percentile;
using timing::set_fifo;
using timing::sleep_ms;

int64_t mean(const std::vector<int64_t> &v) {
    if (v.empty()) return 0;
    long double sum = 0;
    for (int64_t x : v) sum += x;
    return static_cast<int64_t>(sum / v.size());
}

// What the sampler collected for one side.
struct figures {
    std::vector<int64_t> cpu, execution;  // ordinary cycles
    std::vector<int64_t> program, hand_off;  // the execution time split, same cycles
    std::vector<int64_t> save_cpu;        // cycles that saved the retain file
    uint64_t missed = 0;                  // cycles a poll did not see alone
    int64_t all_cpu_ns = 0;               // every thread counted for the side, over all_cycles
    uint64_t all_cycles = 0;
    size_t threads = 0;                   // how many threads all_cpu_ns counts

    void add(const figures &o) {
        cpu.insert(cpu.end(), o.cpu.begin(), o.cpu.end());
        execution.insert(execution.end(), o.execution.begin(), o.execution.end());
        program.insert(program.end(), o.program.begin(), o.program.end());
        hand_off.insert(hand_off.end(), o.hand_off.begin(), o.hand_off.end());
        save_cpu.insert(save_cpu.end(), o.save_cpu.begin(), o.save_cpu.end());
        missed += o.missed;
        all_cpu_ns += o.all_cpu_ns;
        all_cycles += o.all_cycles;
        threads = std::max(threads, o.threads);
    }
};

// The threads of this process, by id, ascending.
std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The CPU clock of thread `tid` of this process (Linux: the clock id the C
// library makes for pthread_getcpuclockid, from the thread id).
clockid_t thread_cpu_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

int64_t cpu_of(const std::vector<clockid_t> &clocks) {
    int64_t sum = 0;
    for (clockid_t c : clocks) sum += clock_ns(c);
    return sum;
}

void print(const char *side, const figures &f) {
    std::printf(
        "%s samples=%zu missed=%llu saves=%zu cpu_p50_ns=%lld cpu_mean_ns=%lld cpu_p99_ns=%lld exec_p50_ns=%lld "
        "exec_p99_ns=%lld exec_max_ns=%lld save_cpu_mean_ns=%lld program_p50_ns=%lld program_p99_ns=%lld "
        "hand_off_p50_ns=%lld hand_off_p99_ns=%lld threads=%zu all_cpu_per_cycle_ns=%lld\n",
        side, f.cpu.size(), (unsigned long long)f.missed, f.save_cpu.size(), (long long)percentile(f.cpu, 0.5),
        (long long)mean(f.cpu), (long long)percentile(f.cpu, 0.99), (long long)percentile(f.execution, 0.5),
        (long long)percentile(f.execution, 0.99), (long long)percentile(f.execution, 1.0),
        (long long)mean(f.save_cpu), (long long)percentile(f.program, 0.5), (long long)percentile(f.program, 0.99),
        (long long)percentile(f.hand_off, 0.5), (long long)percentile(f.hand_off, 0.99), f.threads,
        (long long)(f.all_cycles ? f.all_cpu_ns / static_cast<int64_t>(f.all_cycles) : 0));
}

// --waiter: the CPUs the cycle's thread and the woken thread are pinned to.
std::string waiter_placement = "any";

void pin(pthread_t thread, bool waiter) {
    if (waiter_placement == "any") return;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int first = -1, second = -1;
    for (int c = 0; c < CPU_SETSIZE && second < 0; ++c)
        if (CPU_ISSET(c, &allowed)) (first < 0 ? first : second) = c;
    if (second < 0) second = first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(waiter && waiter_placement == "other" ? second : first, &one);
    if (pthread_setaffinity_np(thread, sizeof one, &one) != 0) std::fprintf(stderr, "cannot pin a thread\n");
}

// The log reader both sides run: the newest message of each ring, when new.
struct log_reader {
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
        uint32_t seen[4] = {};
        char buf[256];
        uint32_t tick;
        int32_t sec, nsec;
        while (!stop.load()) {
            for (uint8_t level = 0; level < 4; ++level) {
                uint32_t n = GetLogCount(level);
                if (n != seen[level] && n > 0) GetLogMessage(level, n - 1, buf, sizeof buf, &tick, &sec, &nsec);
                seen[level] = n;
            }
            sleep_ms(5);
        }
    }};
    ~log_reader() {
        stop.store(true);
        thread.join();
    }
};

// The retain file's identity and time: a save replaces the file.
struct file_stamp {
    ino_t inode = 0;
    int64_t mtime_ns = 0;
    bool operator==(const file_stamp &) const = default;
};
file_stamp stamp_of(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) return {};
    return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Polls every millisecond; `cycles()` is the side's cycle count, `exec()` its
// last execution time. A sample is taken only when exactly one cycle ended
// since the last poll.
// `split()` gives the last cycle's program and hand-off time; `all`: the
// side's threads counted together over the whole window.
template <class Cycles, class Exec, class Split>
figures sample(clockid_t cpu_clock, const std::vector<clockid_t> &all, long warmup, long count, Cycles cycles,
               Exec exec, Split split, const char *saved_file) {
    const bool watch_saves = saved_file != nullptr;
    figures f;
    while (cycles() < static_cast<uint64_t>(warmup)) sleep_ms(1);
    uint64_t seen = cycles();
    const uint64_t first_cycle = seen;
    const int64_t all_before = cpu_of(all);
    int64_t cpu_before = clock_ns(cpu_clock);
    file_stamp file_before = watch_saves ? stamp_of(saved_file) : file_stamp{};
    while (f.cpu.size() + f.save_cpu.size() < static_cast<size_t>(count)) {
        sleep_ms(1);
        uint64_t now = cycles();
        if (now == seen) continue;
        int64_t cpu = clock_ns(cpu_clock);
        file_stamp file = watch_saves ? stamp_of(saved_file) : file_stamp{};
        int64_t execution = exec();
        if (now == seen + 1) {
            if (!(file == file_before))
                f.save_cpu.push_back(cpu - cpu_before);
            else {
                f.cpu.push_back(cpu - cpu_before);
                f.execution.push_back(execution);
                auto [program, hand_off] = split();
                f.program.push_back(program);
                f.hand_off.push_back(hand_off);
            }
        } else {
            f.missed += now - seen;
        }
        seen = now;
        cpu_before = cpu;
        file_before = file;
    }
    f.all_cpu_ns = cpu_of(all) - all_before;
    f.all_cycles = seen - first_cycle;
    f.threads = all.size();
    return f;
}

// ---- PLC side ---------------------------------------------------------------

figures run_plc(long warmup, long count, int rt_priority) {
    const std::vector<pid_t> before = thread_ids();
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        std::exit(1);
    }
    // Every thread startPLC made: the library's.
    std::vector<clockid_t> library_threads;
    for (pid_t tid : thread_ids())
        if (!std::binary_search(before.begin(), before.end(), tid)) library_threads.push_back(thread_cpu_clock(tid));
    set_fifo(static_cast<pthread_t>(PLC_thread), rt_priority);
    pin(static_cast<pthread_t>(PLC_thread), false);
    suspendDebug(0);
    ResetDebugVariables();
    for (uint32_t i = 0; i < traced_rows; ++i) RegisterDebugVariable(i, nullptr);
    resumeDebug();
    std::atomic<bool> stopping{false};
    std::thread debug_thread([&] {
        uint32_t tick, size;
        void *buffer;
        volatile unsigned char sink = 0;
        while (!stopping.load() && GetDebugData(&tick, &size, &buffer) == 0) {
            for (uint32_t i = 0; i < size; ++i) sink = sink + static_cast<unsigned char *>(buffer)[i];
            FreeDebugData();
        }
    });
    pin(debug_thread.native_handle(), true);
    figures f;
    {
        log_reader logs;
        clockid_t cpu_clock;
        pthread_getcpuclockid(static_cast<pthread_t>(PLC_thread), &cpu_clock);
        plc_cycle_statistics s{};
        plc_cycle_cost c{};
        f = sample(
            cpu_clock, library_threads, warmup, count,
            [&] {
                GetCycleStatistics(&s);
                GetCycleCost(&c);
                return s.cycles;
            },
            [&] { return s.execution_last_ns; },
            [&] { return std::pair{c.program_last_ns, c.hand_off_last_ns}; }, "retain_buffer_file");
        stopping.store(true);
        stopPLC();  // wakes the debug thread with an empty sample
        debug_thread.join();
    }
    return f;
}

// ---- baseline side ----------------------------------------------------------

// The 84 rows' value cells and sizes, as a debug pass must find them (made
// once, before the baseline's first cycle).
struct row_cell {
    const unsigned char *value;
    uint32_t size;
};
row_cell rows_to_gather[traced_rows];
uint32_t rows_found = 0;
// The retained values (the rows with VAR_FLAG_RETAIN), in table order.
row_cell retained_rows[traced_rows];
uint32_t retained_found = 0;

void find_row(const variable_descriptor *row) {
    void *real = nullptr;
    char flags = 0;
    void *visible = UnpackVar(row, &real, &flags);
    const uint32_t size = row->type_code == TYPE_TIME ? 8u : 1u;
    if (rows_found < traced_rows) rows_to_gather[rows_found++] = {static_cast<const unsigned char *>(visible), size};
    if ((static_cast<unsigned char>(flags) & VAR_FLAG_RETAIN) && retained_found < traced_rows)
        retained_rows[retained_found++] = {static_cast<const unsigned char *>(real), size};
}

// The baseline's save pacing; it survives from block to block as the
// library's time of the last save survives a stop and a new start.
bool saved_once = false;
int64_t last_save_ns = 0;

// The saver's side of the baseline: the durable sequence of one save.
constexpr const char *bare_file = "bare_retain_file";
constexpr const char *bare_backup = "bare_retain_file.bak";

void bare_save(const unsigned char *bytes, size_t size) {
    if (!bare::durable_save(bare_file, bare_backup, bytes, size)) std::fprintf(stderr, "baseline save failed\n");
}

struct baseline {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> cycles{0};
    std::atomic<int64_t> execution_last{0};
    std::atomic<int64_t> hand_off_last{0};
    std::atomic<uint32_t> signal{0};  // the futex word the waiter sleeps on
    std::atomic<bool> waiter_stop{false};
    unsigned char sample[sample_size] = {};
    // The save handed to the saver: the file's bytes as the library writes
    // them with no identifier (8 bytes of header, the values, 4 bytes of
    // checksum), `save_signal` its futex word.
    std::atomic<uint32_t> save_signal{0};
    std::atomic<bool> saver_stop{false};
    unsigned char save_bytes[64] = {};
    size_t save_size = 0;

    uint32_t *save_word() { return reinterpret_cast<uint32_t *>(&save_signal); }

    // A save handed over before the stop is written before the saver ends.
    void saver() {
        for (;;) {
            if (save_signal.exchange(0, std::memory_order_acquire) != 0) {
                bare_save(save_bytes, save_size);
                continue;
            }
            if (saver_stop.load()) return;
            syscall(SYS_futex, save_word(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    }

    // The cycle's retain step: due more than 1 s after the last save, by the
    // cycle's stamp, as the library's (the last save of an earlier block
    // counts, as the library's does), and once more at the stop (`final`),
    // as the library's final cycle saves.
    void maybe_save(const timespec &wall, bool final = false) {
        const int64_t now = int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec;
        if (!final && saved_once && now - last_save_ns <= 1'000'000'000) return;
        last_save_ns = now;
        saved_once = true;
        unsigned char values[traced_rows];
        for (uint32_t i = 0; i < retained_found; ++i) values[i] = *retained_rows[i].value;
        const unsigned char header[8] = {static_cast<unsigned char>(retained_found), 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(save_bytes, header, sizeof header);
        std::memcpy(save_bytes + sizeof header, values, retained_found);
        const uint32_t crc = GenerateCRC32Sum(save_bytes, static_cast<uint32_t>(sizeof header + retained_found), 0);
        std::memcpy(save_bytes + sizeof header + retained_found, &crc, 4);
        save_size = sizeof header + retained_found + 4;
        save_signal.store(1, std::memory_order_release);
        syscall(SYS_futex, save_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    uint32_t *word() { return reinterpret_cast<uint32_t *>(&signal); }

    // The debug thread's stand-in: woken, it reads the sample, as the debug
    // thread reads the debug buffer (the same cache lines change hands).
    void waiter() {
        volatile unsigned char sink = 0;
        while (!waiter_stop.load()) {
            if (signal.exchange(0, std::memory_order_acquire) == 0) {
                syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
                continue;
            }
            for (size_t i = 0; i < sample_size; ++i)
                sink = sink + std::atomic_ref<unsigned char>(sample[i]).load(std::memory_order_relaxed);
        }
    }

    void cycle_thread() {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        uint32_t tick = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            next.tv_nsec += period_ns;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
            }
            int64_t woke = clock_ns(CLOCK_MONOTONIC);
            timespec wall;
            clock_gettime(CLOCK_REALTIME, &wall);  // the cycle's stamp
            config_run__(++tick);                 // the program body
            maybe_save(wall);                     // the retained values
            unsigned char *out = sample;          // the 84 rows' values
            for (uint32_t r = 0; r < rows_found; ++r)
                for (uint32_t k = 0; k < rows_to_gather[r].size; ++k)
                    std::atomic_ref<unsigned char>(*out++).store(rows_to_gather[r].value[k], std::memory_order_relaxed);
            const int64_t hand_off = clock_ns(CLOCK_MONOTONIC);
            signal.store(1, std::memory_order_release);
            syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            const int64_t end = clock_ns(CLOCK_MONOTONIC);
            hand_off_last.store(end - hand_off, std::memory_order_relaxed);
            execution_last.store(end - woke, std::memory_order_relaxed);
            cycles.fetch_add(1, std::memory_order_release);
        }
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        maybe_save(wall, true);
    }
};

figures run_baseline(long warmup, long count, int rt_priority) {
    if (rows_found == 0) __for_each_variable_do(find_row);
    baseline b;
    std::thread waiter([&] { b.waiter(); });
    std::thread saver([&] { b.saver(); });
    std::thread cycle([&] { b.cycle_thread(); });
    set_fifo(cycle.native_handle(), rt_priority);
    pin(cycle.native_handle(), false);
    pin(waiter.native_handle(), true);
    figures f;
    {
        log_reader logs;
        clockid_t cpu_clock, saver_clock;
        pthread_getcpuclockid(cycle.native_handle(), &cpu_clock);
        pthread_getcpuclockid(saver.native_handle(), &saver_clock);
        f = sample(
            cpu_clock, {cpu_clock, saver_clock}, warmup, count,
            [&] { return b.cycles.load(std::memory_order_acquire); },
            [&] { return b.execution_last.load(std::memory_order_relaxed); },
            [&] {
                const int64_t e = b.execution_last.load(std::memory_order_relaxed);
                const int64_t h = b.hand_off_last.load(std::memory_order_relaxed);
                return std::pair{e - h, h};
            },
            bare_file);
    }
    b.stop.store(true);
    cycle.join();
    b.saver_stop.store(true);
    b.save_signal.store(1);
    syscall(SYS_futex, b.save_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    saver.join();
    b.waiter_stop.store(true);
    b.signal.store(1);
    syscall(SYS_futex, b.word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    waiter.join();
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    timing::options o;
    o.cycles = 3000;
    o.blocks = 10;
    if (!timing::parse(argc, argv, o, true)) return 2;
    timing::session session("host_cycle", o.dma_latency);
    if (!session.ok()) return 1;
    const long cycles = o.cycles, warmup = o.warmup, blocks = o.blocks;
    const int rt_priority = o.rt_priority;
    waiter_placement = o.waiter;
    // The PLC first in each block, so that the baseline's body continues its
    // program state.
    figures plc, base;
    const long per_block = std::max(1L, cycles / blocks);
    for (long b = 0; b < blocks; ++b) {
        plc.add(run_plc(warmup, per_block, rt_priority));
        base.add(run_baseline(warmup, per_block, rt_priority));
    }
    print("plc", plc);
    print("baseline", base);
    return 0;
}
