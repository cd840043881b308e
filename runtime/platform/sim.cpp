// sim.cpp - the deterministic test backend: virtual wall clock, test-driven
// cycle timer, recorded arm calls, failure injection. Gates, threads and the
// lock are the real ones of posix_sync.cpp.
//
// All sim state is guarded by one mutex; a condition variable wakes both the
// PLC thread (fire, close, release) and tests (wait_idle, wait_stalled).
#include "sim.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform.h"
#include "backend.h"

namespace plc::platform {

struct cycle_timer {
    bool open = false;
    bool armed = false;
    bool pending = false;  // one collapsed expiry, as an auto-reset timer holds
    bool waiting = false;
    timer_schedule schedule;  // on the virtual monotonic clock
};

}  // namespace plc::platform

namespace {

using plc::platform::cycle_timer;

std::mutex sim_mutex;
std::condition_variable sim_cond;
int64_t clock_ms = 0;
int64_t mono_ns = 0;  // virtual monotonic clock: moves only forward
std::vector<plc::sim::arm_call> arms;
int creation_count = 0;
int fail_nth = 0;
int fail_error = 0;
int arm_error = 0;
bool stall_requested = false;
bool stalled = false;
cycle_timer timer;
constexpr size_t file_op_count = 7;
std::array<int, file_op_count> file_errors{};
std::array<bool, file_op_count> file_held{};
std::array<int, file_op_count> file_calls_waiting{};
bool recording_files = false;
std::vector<plc::sim::file_call> recorded_files;

}  // namespace

namespace plc::sim {

void reset() {
    std::lock_guard lock(sim_mutex);
    clock_ms = 0;
    mono_ns = 0;
    arms.clear();
    creation_count = 0;
    fail_nth = 0;
    fail_error = 0;
    arm_error = 0;
    stall_requested = false;
    stalled = false;
    file_errors.fill(0);
    file_held.fill(false);
    file_calls_waiting.fill(0);
    recording_files = false;
    recorded_files.clear();
}

void set_wall_clock(int64_t seconds, int32_t millis) {
    std::lock_guard lock(sim_mutex);
    clock_ms = seconds * 1000 + millis;
}

void advance_ms(int64_t ms) {
    std::lock_guard lock(sim_mutex);
    clock_ms += ms;
    if (ms > 0) mono_ns += ms * 1'000'000;
}

void advance_monotonic_ns(int64_t ns) {
    std::lock_guard lock(sim_mutex);
    if (ns > 0) mono_ns += ns;
}

int64_t monotonic_now_ns() {
    std::lock_guard lock(sim_mutex);
    return mono_ns;
}

int64_t wall_clock_ms() {
    std::lock_guard lock(sim_mutex);
    return clock_ms;
}

std::vector<arm_call> arm_calls() {
    std::lock_guard lock(sim_mutex);
    return arms;
}

void clear_arm_calls() {
    std::lock_guard lock(sim_mutex);
    arms.clear();
}

bool fire() {
    std::lock_guard lock(sim_mutex);
    if (!timer.open || !timer.armed) return false;
    timer.pending = true;
    sim_cond.notify_all();
    return true;
}

void wait_idle() {
    std::unique_lock lock(sim_mutex);
    sim_cond.wait(lock, [] { return !timer.open || (timer.waiting && !timer.pending); });
}

void cycle(int64_t advance) {
    advance_ms(advance);
    fire();
    wait_idle();
}

void fail_creation(int nth, int error) {
    std::lock_guard lock(sim_mutex);
    fail_nth = nth;
    fail_error = error;
}

int creations() {
    std::lock_guard lock(sim_mutex);
    return creation_count;
}

void fail_arm(int error) {
    std::lock_guard lock(sim_mutex);
    arm_error = error;
}

void stall_next_wake() {
    std::lock_guard lock(sim_mutex);
    stall_requested = true;
}

void wait_stalled() {
    std::unique_lock lock(sim_mutex);
    sim_cond.wait(lock, [] { return stalled; });
}

void release_stall() {
    std::lock_guard lock(sim_mutex);
    stall_requested = false;
    sim_cond.notify_all();
}

void record_file_calls(bool on) {
    std::lock_guard lock(sim_mutex);
    recording_files = on;
    if (on) recorded_files.clear();
}

std::vector<file_call> file_calls() {
    std::lock_guard lock(sim_mutex);
    return recorded_files;
}

void fail_file_calls(platform::file_op op, int error) {
    std::lock_guard lock(sim_mutex);
    file_errors[static_cast<size_t>(op)] = error;
}

void hold_file_calls(platform::file_op op, bool held) {
    std::lock_guard lock(sim_mutex);
    file_held[static_cast<size_t>(op)] = held;
    sim_cond.notify_all();
}

void wait_file_call_held(platform::file_op op) {
    std::unique_lock lock(sim_mutex);
    sim_cond.wait(lock, [op] { return file_calls_waiting[static_cast<size_t>(op)] > 0; });
}

}  // namespace plc::sim

namespace plc::platform {

int injected_creation_failure() {
    std::lock_guard lock(sim_mutex);
    ++creation_count;
    return creation_count == fail_nth ? fail_error : 0;
}

int injected_file_fault(file_op op, const char *path, const void *data, size_t size) {
    std::unique_lock lock(sim_mutex);
    const auto kind = static_cast<size_t>(op);
    // The wait releases the lock: the PLC thread and tests go on meanwhile.
    if (file_held[kind]) {
        ++file_calls_waiting[kind];
        sim_cond.notify_all();
        sim_cond.wait(lock, [kind] { return !file_held[kind]; });
        --file_calls_waiting[kind];
    }
    const int error = file_errors[kind];
    if (recording_files && error == 0) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        recorded_files.push_back({op, path ? path : "", std::vector<uint8_t>(bytes, bytes + (bytes ? size : 0))});
    }
    return error;
}

cycle_timer *timer_create() {
    if (fail_if_injected()) return nullptr;
    std::lock_guard lock(sim_mutex);
    timer = cycle_timer{};
    timer.open = true;
    return &timer;
}

bool timer_arm(cycle_timer *t, int64_t due_100ns, int32_t period_ms) {
    std::lock_guard lock(sim_mutex);
    if (arm_error != 0 || !t || !t->open) {
        set_error_number(arm_error != 0 ? arm_error : 9);
        return false;
    }
    arms.push_back({due_100ns, period_ms});
    t->armed = true;
    t->schedule = schedule_armed(mono_ns, due_100ns, period_ms);
    return true;
}

wait_result timer_wait(cycle_timer *t, timer_wake *wake) {
    std::unique_lock lock(sim_mutex);
    t->waiting = true;
    sim_cond.notify_all();
    sim_cond.wait(lock, [t] { return !t->open || t->pending; });
    t->waiting = false;
    if (!t->open) {
        if (wake) *wake = timer_wake{mono_ns, mono_ns, 0};
        sim_cond.notify_all();
        return wait_result::closed;
    }
    t->pending = false;
    // The wake is stamped on the virtual monotonic clock when the expiry is
    // consumed, before any stall: a stall is part of the cycle's execution
    // time. An expiry fired ahead of the clock is an early wake-up of the
    // one timer rule (consume_expiry).
    timer_wake seen = consume_expiry(t->schedule, mono_ns);
    if (wake) *wake = seen;
    if (stall_requested) {
        stalled = true;
        sim_cond.notify_all();
        sim_cond.wait(lock, [] { return !stall_requested; });
        stalled = false;
    }
    return wait_result::expired;
}

void timer_close(cycle_timer *t) {
    std::lock_guard lock(sim_mutex);
    t->open = false;
    t->armed = false;
    sim_cond.notify_all();
}

wall_time wall_clock() {
    std::lock_guard lock(sim_mutex);
    int64_t ms = clock_ms;
    int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return wall_time{sec, static_cast<int32_t>(ms - sec * 1000)};
}

int64_t monotonic_ns() {
    std::lock_guard lock(sim_mutex);
    return mono_ns;
}

void request_timer_resolution_1ms() {}

}  // namespace plc::platform
