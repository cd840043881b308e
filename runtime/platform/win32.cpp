// win32.cpp - the Windows backend: cycle timer, wall clock, timer
// resolution. Gates, threads and the lock are in win32_sync.cpp.
//
// The cycle timer is an unnamed auto-reset waitable timer in a closable slot
// (win32_sync.h). Unnamed, because a named timer is one object for every
// process that opens the same name: two PLCs on one machine would re-arm each
// other's timer and take each other's expiries. Auto-reset: a wait consumes
// the expiry that ended it, and expiries that fall while nobody waits leave
// the timer signalled once, so they collapse into one wake-up.
//
// Closing: timer_close sets the slot's closed event, which ends the PLC
// thread's wait, pending or next, with `closed` (the event is the first
// handle of its WaitForMultipleObjects). The timer and event handles are
// released only once no wait is registered on them: by the close itself, or
// by the PLC thread leaving its wait. A wait therefore never uses a released
// handle.
//
// Schedule. SetWaitableTimer does not say which expiry a wake-up serves, so
// the slot keeps the schedule beside the handle (under the slot's lock): the
// monotonic time of the next expiry and the period, set by arm and advanced
// by each wake-up by the one rule every backend follows (consume_expiry).
// windows.h (through win32_sync.h) comes before mmsystem.h, which needs it.
#include "win32_sync.h"

#include <mmsystem.h>
#include <sys/timeb.h>

#include "platform.h"

namespace plc::platform {

int injected_creation_failure() { return 0; }
int injected_file_fault(file_op, const char *, const void *, size_t) { return 0; }

// ---- cycle timer -----------------------------------------------------------

struct cycle_timer {
    win32::closable slot;
    // Under slot.lock.
    bool armed = false;
    timer_schedule schedule;
};

namespace {
constexpr int timer_pool_size = 2;
cycle_timer timer_pool[timer_pool_size];
}  // namespace

cycle_timer *timer_create() {
    if (fail_if_injected()) return nullptr;
    // Auto-reset (a synchronisation timer), not armed, and without a name.
    HANDLE handle = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    if (!handle) {
        set_error_number(static_cast<int>(GetLastError()));
        return nullptr;
    }
    cycle_timer *t = win32::install(timer_pool, handle);
    if (t) t->armed = false;
    return t;
}

bool timer_arm(cycle_timer *t, int64_t due_100ns, int32_t period_ms) {
    if (!t || period_ms < 0) {
        set_error_number(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A negative due time is relative, in 100 ns units; 0 is an absolute
    // time long past, which expires at once.
    LARGE_INTEGER due;
    due.QuadPart = due_100ns > 0 ? -due_100ns : 0;
    int error = ERROR_INVALID_HANDLE;  // the timer is closed
    bool ok = win32::with_open(&t->slot, false, [&](HANDLE handle) {
        // The new setting replaces the old one, also while the PLC thread
        // waits: the pending wait then ends at the new first expiry.
        if (!SetWaitableTimer(handle, &due, period_ms, nullptr, nullptr, FALSE)) {
            error = static_cast<int>(GetLastError());
            return false;
        }
        t->armed = true;
        t->schedule = schedule_armed(monotonic_ns(), due_100ns, period_ms);
        return true;
    });
    if (!ok) set_error_number(error);
    return ok;
}

wait_result timer_wait(cycle_timer *t, timer_wake *wake) {
    timer_wake seen{};
    bool expired = t && win32::wait_open(&t->slot, [&](win32::closable &) {
        // Under the slot's lock: no arm comes in between the wake-up and
        // this. The timer's clock and the performance counter may disagree by
        // a fraction of a millisecond: a wake-up just before the recorded
        // expiry is an early one of the one timer rule (consume_expiry).
        seen = consume_expiry(t->schedule, monotonic_ns());
        if (t->schedule.period_ns == 0) t->armed = false;
    }, [](win32::closable &) { return false; });  // closed: no more cycles on expiries
    if (!expired) {
        int64_t now = monotonic_ns();
        seen = timer_wake{now, now, 0};
    }
    if (wake) *wake = seen;
    return expired ? wait_result::expired : wait_result::closed;
}

void timer_close(cycle_timer *t) {
    if (t) win32::closable_close(&t->slot);
}

// ---- clock, resolution -----------------------------------------------------

wall_time wall_clock() {
    // Each call reads the clock into storage of its own: any thread may call.
    _timeb now;
    _ftime(&now);
    return wall_time{int64_t{now.time}, static_cast<int32_t>(now.millitm)};
}

int64_t monotonic_ns() {
    // The counter's frequency is fixed at boot; read it once.
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    // Whole seconds and the remainder apart, so the product cannot overflow.
    int64_t seconds = count.QuadPart / frequency;
    int64_t rest = count.QuadPart % frequency;
    return seconds * 1'000'000'000 + rest * 1'000'000'000 / frequency;
}

// Waitable timers and Sleep run on the system tick (15.6 ms by default); the
// 20 ms cycle needs 1 ms. The request is never withdrawn, and its result is
// not examined: a system that refuses keeps its coarser tick.
void request_timer_resolution_1ms() { timeBeginPeriod(1); }

}  // namespace plc::platform
