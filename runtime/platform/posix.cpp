// posix.cpp - the Linux / POSIX backend: cycle timer, wall clock, timer
// resolution. Gates, threads and the lock are in posix_sync.cpp.
//
// The cycle timer is an absolute-time wait on CLOCK_MONOTONIC under a mutex
// and condition variable. arm() and close() change the timer under its mutex
// and broadcast, so a wait in progress re-reads the new setting (re-arming
// governs a pending wait) or sees `closed` and returns. Timer objects live in
// a static pool and are never freed: a wait can never touch released memory.
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "platform.h"
#include "posix_sync.h"

namespace plc::platform {

int injected_creation_failure() { return 0; }
int injected_file_fault(file_op, const char *, const void *, size_t) { return 0; }

// ---- cycle timer -----------------------------------------------------------

struct cycle_timer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    bool cond_ready = false;  // cond initialised on the monotonic clock
    bool in_use = false;
    bool closed = false;
    bool armed = false;
    bool waiting = false;
    int64_t next_ns = 0;    // monotonic time of the next expiry
    int64_t period_ns = 0;  // at least 1 ms once armed
};

namespace {

constexpr int timer_pool_size = 2;
cycle_timer timer_pool[timer_pool_size];

timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

cycle_timer *timer_create() {
    if (int err = injected_creation_failure()) {
        set_error_number(err);
        return nullptr;
    }
    for (cycle_timer &t : timer_pool) {
        pthread_mutex_lock(&t.mutex);
        bool usable = !t.in_use && !t.waiting;
        if (usable) {
            if (!t.cond_ready) {
                pthread_condattr_t attr;
                pthread_condattr_init(&attr);
                pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
                pthread_cond_init(&t.cond, &attr);
                pthread_condattr_destroy(&attr);
                t.cond_ready = true;
            }
            t.in_use = true;
            t.closed = false;
            t.armed = false;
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
    bool ok = t->in_use && !t->closed;
    if (ok) {
        t->next_ns = first_expiry_ns(monotonic_ns(), due_100ns);
        t->period_ns = int64_t{period_ms} * 1'000'000;
        t->armed = true;
        pthread_cond_broadcast(&t->cond);
    }
    pthread_mutex_unlock(&t->mutex);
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
    t->waiting = true;
    wait_result result = wait_result::closed;
    // The wake stamp is the first clock read after each wait: nothing runs
    // between it and the cycle's own stamp but the unlock.
    int64_t now = monotonic_ns();
    timer_wake seen{now, now, 0};
    for (;;) {
        if (t->closed || !t->in_use) break;
        if (!t->armed) {
            pthread_cond_wait(&t->cond, &t->mutex);
            now = monotonic_ns();
            continue;
        }
        if (now >= t->next_ns) {
            // Auto-reset: one wake-up consumes every expiry that has fallen
            // since the last one; the schedule keeps its fixed rate. The wake
            // serves the latest of them; the earlier ones are collapsed.
            seen = timer_wake{t->next_ns, now, 0};
            if (t->period_ns > 0) {
                int64_t late_periods = (now - t->next_ns) / t->period_ns;
                seen.due_ns += late_periods * t->period_ns;
                seen.collapsed = static_cast<uint32_t>(late_periods);
                t->next_ns = seen.due_ns + t->period_ns;
            } else {
                t->armed = false;
            }
            result = wait_result::expired;
            break;
        }
        timespec deadline = to_timespec(t->next_ns);
        pthread_cond_timedwait(&t->cond, &t->mutex, &deadline);
        now = monotonic_ns();
    }
    if (result == wait_result::closed) seen = timer_wake{now, now, 0};
    t->waiting = false;
    pthread_mutex_unlock(&t->mutex);
    if (wake) *wake = seen;
    return result;
}

void timer_close(cycle_timer *t) {
    if (!t) return;
    pthread_mutex_lock(&t->mutex);
    t->closed = true;
    t->in_use = false;
    t->armed = false;
    pthread_cond_broadcast(&t->cond);
    pthread_mutex_unlock(&t->mutex);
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
