// plc_main_lifecycle.cpp - start, stop, the PLC thread and the scan cycle,
// the time source and the timer arming.
//
// Threads. startPLC and stopPLC run on one host thread; the PLC thread exists
// only between them. A call out of that order is refused (run_state below):
// a second startPLC while the PLC runs, a stopPLC with no PLC running. __tick and __CURRENT_TIME are written only by the PLC
// thread at the start of a cycle and read by any thread (see current_time).
//
// Program body mark. A guarded write tests the target's force bit and then
// stores; a host that forces the cell between the two would see its forced
// value overwritten by a program that no longer assigns the cell, and lost
// for good. body_mark lets RegisterDebugVariable close that window:
//   1. Only the PLC thread writes body_mark: odd just before config_run__
//      (seq_cst store), even again right after it (release store).
//   2. Every guarded write tests the force bit with a seq_cst load
//      (iec::forced), then stores its value if the bit was clear.
//   3. RegisterDebugVariable writes the forced value, sets the force bit
//      (seq_cst read-modify-write), reads body_mark (seq_cst,
//      wait_program_body_left) and, while it reads the odd value it first
//      saw, waits; then it writes the forced value once more.
// Why it holds: let a test T read the bit clear before the host's set F,
// in the body that began with the odd store O, and let S be its store. T
// read an older value than F, so T precedes F in the single total order of
// seq_cst operations, and O (sequenced before T) does too; the host's read R
// follows F, so it returns O's value or a later one (1, 3). If O's, the host
// waits for the change, which is the even store after S or later; if a later
// one, that store is also sequenced after S. Either way the host's last read
// of body_mark synchronises with a store made after S (release, acquire), so
// S happens before the host's second write, which therefore lands after it.
// A body that begins after R has its odd store after R in the total order
// (R did not read it), so its tests follow F and see the bit set (2). The
// even store needs no place in the total order, only to follow S: release.
// The wait is bounded: it lasts until the PLC thread ends the body it is in,
// and the body never waits on a host thread.
#include <atomic>
#include <clocale>
#include <cstdio>
#include <initializer_list>
#include <thread>

#include "retain_store.h"
#include "runtime.h"
#include "task_monitor.h"

extern "C" {
PLC_API char *PLC_ID = nullptr;
PLC_API uint32_t __tick = 0;
// Aligned so that one 64-bit atomic covers both fields (see current_time).
alignas(8) PLC_API plc_timespec __CURRENT_TIME = {0, 0};
PLC_API plc_handle PLC_timer = nullptr;
PLC_API plc_thread_handle PLC_thread = 0;
PLC_API int32_t PLC_shutdown = 0;
}

namespace {

namespace platform = plc::platform;

// 0 until the configuration and the debugger are initialised, then 1.
int32_t init_level = 0;
// Odd while the PLC thread runs the program body (see the top of the file).
uint32_t body_mark = 0;
platform::thread *plc_thread = nullptr;

// Where the lifecycle stands. Moved only by startPLC and stopPLC, each with
// one compare-and-exchange at its entry, so that of two calls that meet
// (from two host threads, outside the calling order) one is refused and
// never touches the gates, the timer or the thread the other owns.
//   stopped  -> starting  startPLC enters
//   starting -> running   startPLC returns 0
//   starting -> stopped   startPLC fails (it gives back what it made)
//   running  -> stopping  stopPLC enters
//   stopping -> stopped   stopPLC returns
enum class run_state : int32_t { stopped, starting, running, stopping };
std::atomic<run_state> lifecycle{run_state::stopped};

bool enter(run_state from, run_state to) {
    run_state expected = from;
    return lifecycle.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
}

void leave(run_state to) { lifecycle.store(to, std::memory_order_release); }

void refuse(const char *line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

platform::cycle_timer *cycle_timer_of_handle() {
    return static_cast<platform::cycle_timer *>(plc::relaxed_load(PLC_timer));
}

// A failed start gives back what it made: the writer thread, the gates and
// `timer` (null when the start failed before making it). Gates, timers and
// threads live in small static pools; kept open, a few failed starts would
// use them up and no later start could succeed. A handle this start did not
// reach still names a gate an earlier stop closed, and closing that again
// changes nothing (platform.h, gate).
int give_back_failed_start(platform::cycle_timer *timer) {
    plc::retain::stop_writer();
    for (plc_handle *handle : {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem})
        platform::gate_close(plc::gate_of(*handle));
    if (timer) platform::timer_close(timer);
    leave(run_state::stopped);
    return 1;
}

// Prints one start-up failure line with the platform's error number.
int start_failed(const char *format, platform::cycle_timer *timer = nullptr) {
    std::printf(format, platform::error_number());
    std::fflush(stdout);
    return give_back_failed_start(timer);
}

bool create_gate(plc_handle &handle, int initial_count) {
    platform::gate *g = platform::gate_create(initial_count);
    plc::relaxed_store(handle, static_cast<plc_handle>(g));
    return g != nullptr;
}

}  // namespace

namespace plc {

// Hosts read the stamp as one 64-bit load (plc_veldra.h): the store must be
// one too, never a lock behind the atomic.
static_assert(std::atomic_ref<plc_timespec>::is_always_lock_free && alignof(std::atomic_ref<plc_timespec>) <= 8);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

plc_timespec current_time() {
    return std::atomic_ref<plc_timespec>(__CURRENT_TIME).load(std::memory_order_relaxed);
}

uint32_t current_tick() { return relaxed_load(__tick); }

void wait_program_body_left() {
    const uint32_t seen = std::atomic_ref<uint32_t>(body_mark).load(std::memory_order_seq_cst);
    if ((seen & 1u) == 0) return;
    while (std::atomic_ref<uint32_t>(body_mark).load(std::memory_order_seq_cst) == seen) std::this_thread::yield();
}

}  // namespace plc

extern "C" {

int startPLC(int argc, char **argv) {
    // A second start while the PLC runs would make gates and timer anew
    // under the running thread: refused, the running PLC untouched.
    if (!enter(run_state::stopped, run_state::starting)) {
        refuse("startPLC refused: the PLC is already started\n");
        return 1;
    }
    std::setlocale(LC_NUMERIC, "C");
    if (!create_gate(debug_sem, 1)) return start_failed("startPLC CreateSemaphore debug_sem error: %d\n");
    if (!create_gate(debug_wait_sem, 0))
        return start_failed("startPLC CreateSemaphore debug_wait_sem error: %d\n");
    if (!create_gate(python_sem, 1)) return start_failed("startPLC CreateSemaphore python_sem error: %d\n");
    if (!create_gate(python_wait_sem, 0))
        return start_failed("startPLC CreateSemaphore python_wait_sem error: %d\n");
    platform::request_timer_resolution_1ms();
    platform::cycle_timer *timer = platform::timer_create();
    plc::relaxed_store(PLC_timer, static_cast<plc_handle>(timer));
    if (!timer) return start_failed("CreateWaitableTimer failed (%d)\n");
    if (__init(argc, argv) != 0) return give_back_failed_start(timer);
    PLC_SetTimer(common_ticktime__, common_ticktime__);
    ResetCycleStatistics();  // the task monitor counts the new thread's cycles
    plc::retain::start_writer();  // stopped by the debugger's cleanup
    // A start whose thread cannot be created has not started: report it and
    // fail, rather than return success for a PLC that never cycles.
    plc_thread = platform::thread_start(PlcLoop, nullptr, &PLC_thread);
    if (!plc_thread) return start_failed("startPLC CreateThread error: %d\n", timer);
    leave(run_state::running);
    return 0;
}

void stopPLC(void) {
    // Only a PLC that a start has left running can be stopped: a second stop
    // would join a thread already joined and close closed gates.
    if (!enter(run_state::running, run_state::stopping)) {
        refuse("stopPLC refused: the PLC is not running\n");
        return;
    }
    // Closing the timer is the stop signal: the PLC thread's wait, pending or
    // next, returns `closed`; the thread runs its final cycle and ends.
    platform::timer_close(cycle_timer_of_handle());
    platform::thread_join(plc_thread);
    __cleanup();
    platform::gate_close(plc::gate_of(debug_wait_sem));
    platform::gate_close(plc::gate_of(debug_sem));
    platform::gate_close(plc::gate_of(python_wait_sem));
    platform::gate_close(plc::gate_of(python_sem));
    platform::thread_close(plc_thread);
    plc_thread = nullptr;
    leave(run_state::stopped);
}

void PlcLoop(void *) {
    plc::relaxed_store(PLC_shutdown, 0);
    platform::cycle_timer *timer = cycle_timer_of_handle();
    for (;;) {
        // The wait stamps the wake-up itself; nothing runs before the cycle's
        // stamp, and the task monitor records after the cycle.
        platform::timer_wake wake;
        bool expired = platform::timer_wait(timer, &wake) == platform::wait_result::expired;
        if (!expired) plc::relaxed_store(PLC_shutdown, 1);
        PLC_timer_notify();
        plc::record_cycle(wake, expired);
        if (plc::relaxed_load(PLC_shutdown) != 0) return;
    }
}

void PLC_timer_notify(void) {
    plc_timespec now;
    PLC_GetTime(&now);
    std::atomic_ref<plc_timespec>(__CURRENT_TIME).store(now, std::memory_order_relaxed);
    uint32_t tick = __tick + 1;
    // The same as always taking the remainder (it is the tick itself below
    // the count), without a division in every cycle.
    if (greatest_tick_count__ != 0 && tick >= greatest_tick_count__) tick %= greatest_tick_count__;
    plc::relaxed_store(__tick, tick);
    __run();
}

void __run(void) {
    __retrieve_py_ext();
    // The program body between the two marks (1 at the top of the file).
    const uint32_t mark = body_mark;  // written by this thread alone
    std::atomic_ref<uint32_t>(body_mark).store(mark + 1, std::memory_order_seq_cst);
    config_run__(__tick);
    std::atomic_ref<uint32_t>(body_mark).store(mark + 2, std::memory_order_release);
    __publish_debug();
    __publish_py_ext();
}

int __init(int argc, char **argv) {
    init_level = 0;
    if (common_ticktime__ == 0) common_ticktime__ = 1'000'000;
    config_init__();
    __init_debug();
    init_level = 1;
    return __init_py_ext(argc, argv);
}

void __cleanup(void) {
    if (init_level > 0) __cleanup_py_ext();
    __cleanup_debug();
}

void PLC_GetTime(plc_timespec *now) {
    platform::wall_time t = platform::wall_clock();
    now->tv_sec = static_cast<int32_t>(t.seconds);
    now->tv_nsec = t.millis * 1'000'000;
}

void PLC_SetTimer(uint64_t delay_ns, uint64_t period_ns) {
    // Relative first expiry in 100 ns units; below 100 ns, or negative when
    // read as signed, it expires at once.
    auto signed_delay = static_cast<int64_t>(delay_ns);
    int64_t due_100ns = signed_delay < 0 ? 0 : signed_delay / 100;
    int32_t period_ms = period_ns < 1'000'000 ? 1 : static_cast<int32_t>(period_ns / 1'000'000);
    if (!platform::timer_arm(cycle_timer_of_handle(), due_100ns, period_ms)) {
        std::printf("SetWaitableTimer failed (%d)\n", platform::error_number());
        std::fflush(stdout);
    }
}

int ForceSaveRetainReq(void) { return plc::relaxed_load(PLC_shutdown); }

}  // extern "C"
