// posix.cpp - the Linux / POSIX backend: cycle timer, wall clock, timer
// resolution. Gates, threads and the lock are in posix_sync.cpp.
//
// ---- the cycle timer ----------------------------------------------------------
// An absolute-time sleep on CLOCK_MONOTONIC that arming and closing
// interrupt: the PLC thread sleeps on the futex of the timer's `changes` word
// with the next expiry as an absolute deadline (FUTEX_WAIT_BITSET measures
// it on the monotonic clock). A cycle therefore costs one system call, the
// sleep, and nothing else: no descriptor to read, no condition variable.
//
//   T1  `open`, `armed`, `schedule` and `waiters` change only under `mutex`.
//       The mutex is never held across a sleep, so it is taken without
//       contention except when a host thread arms or closes the timer at the
//       moment the PLC thread passes it; an uncontended lock makes no system
//       call.
//   T2  arm and close change the timer under the mutex and then advance
//       `changes` (still under it); with a waiter registered they wake it
//       (FUTEX_WAKE) after leaving the mutex.
//   T3  A waiter registers (waiters + 1) and reads `changes` together with
//       the schedule under the mutex, leaves it, and sleeps only while
//       `changes` still holds the value it read. An arm or close after its
//       read changes the word, so the kernel either does not sleep it or the
//       wake of T2 ends the sleep: a new setting governs a pending wait, and a
//       close ends it with `closed`. After every return it looks again under
//       the mutex; a deadline that passed is the expiry (the one timer rule,
//       consume_expiry in platform.h: a wake here is never early).
//   T4  Nothing is released: timers are static slots holding no descriptor
//       or other resource, so no wait ever touches a released one. A slot is
//       handed out again only when closed and with no waiter left.
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "backend.h"
#include "futex.h"
#include "platform.h"

namespace plc::platform {

int injected_creation_failure() { return 0; }
int injected_file_fault(file_op, const char *, const void *, size_t) { return 0; }

// ---- cycle timer -----------------------------------------------------------

struct cycle_timer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<uint32_t> changes{0};  // the futex word (T2, T3)
    // Under mutex (T1).
    bool open = false;
    bool armed = false;
    int waiters = 0;
    timer_schedule schedule;
};

namespace {

constexpr int timer_pool_size = 2;
cycle_timer timer_pool[timer_pool_size];

// T2: under the mutex; returns whether a waiter is to be woken.
bool changed_locked(cycle_timer *t) {
    t->changes.fetch_add(1, std::memory_order_relaxed);
    return t->waiters > 0;
}

void wake_waiters(cycle_timer *t) { futex::wake(&t->changes, INT_MAX); }

}  // namespace

cycle_timer *timer_create() {
    if (fail_if_injected()) return nullptr;
    for (cycle_timer &t : timer_pool) {
        pthread_mutex_lock(&t.mutex);
        bool usable = !t.open && t.waiters == 0;  // T4
        if (usable) {
            t.open = true;
            t.armed = false;
            t.schedule = timer_schedule{};
        }
        pthread_mutex_unlock(&t.mutex);
        if (usable) return &t;
    }
    set_error_number(ENOMEM);
    return nullptr;
}

bool timer_arm(cycle_timer *t, int64_t due_100ns, int32_t period_ms) {
    if (!t || period_ms < 0) {
        set_error_number(EINVAL);
        return false;
    }
    pthread_mutex_lock(&t->mutex);
    bool ok = t->open;
    bool wake = false;
    if (ok) {
        t->schedule = schedule_armed(monotonic_ns(), due_100ns, period_ms);
        t->armed = true;
        wake = changed_locked(t);
    }
    pthread_mutex_unlock(&t->mutex);
    if (wake) wake_waiters(t);
    if (!ok) set_error_number(EBADF);
    return ok;
}

wait_result timer_wait(cycle_timer *t, timer_wake *wake) {
    // Timer slack adds up to 50 us to every wake-up under SCHED_OTHER.
    static thread_local bool slack_set = false;
    if (!slack_set) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        slack_set = true;
    }
    if (!t) {
        int64_t now = monotonic_ns();
        if (wake) *wake = timer_wake{now, now, 0};
        return wait_result::closed;
    }
    pthread_mutex_lock(&t->mutex);
    ++t->waiters;
    wait_result result = wait_result::closed;
    timer_wake seen{};
    for (;;) {
        if (!t->open) break;
        // The wake stamp is the first clock read after each sleep: nothing
        // runs between it and the cycle's own stamp but the unlock.
        const int64_t now = monotonic_ns();
        if (t->armed && now >= t->schedule.next_ns) {
            // Auto-reset: this wake-up consumes every expiry fallen since the
            // last one (T3, consume_expiry).
            seen = consume_expiry(t->schedule, now);
            if (t->schedule.period_ns == 0) t->armed = false;
            result = wait_result::expired;
            break;
        }
        const uint32_t changes = t->changes.load(std::memory_order_relaxed);
        const int64_t deadline = t->armed ? t->schedule.next_ns : INT64_MAX;
        pthread_mutex_unlock(&t->mutex);
        futex::wait(&t->changes, changes, deadline);  // T3
        pthread_mutex_lock(&t->mutex);
    }
    --t->waiters;
    pthread_mutex_unlock(&t->mutex);
    if (result == wait_result::closed) {
        const int64_t now = monotonic_ns();
        seen = timer_wake{now, now, 0};
    }
    if (wake) *wake = seen;
    return result;
}

void timer_close(cycle_timer *t) {
    if (!t) return;
    pthread_mutex_lock(&t->mutex);
    bool wake = false;
    if (t->open) {
        t->open = false;
        t->armed = false;
        wake = changed_locked(t);
    }
    pthread_mutex_unlock(&t->mutex);
    if (wake) wake_waiters(t);
}

// ---- clock, resolution -----------------------------------------------------

wall_time wall_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return wall_time{int64_t{ts.tv_sec}, static_cast<int32_t>(ts.tv_nsec / 1'000'000)};
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Linux timers already have sub-millisecond resolution.
void request_timer_resolution_1ms() {}

}  // namespace plc::platform
