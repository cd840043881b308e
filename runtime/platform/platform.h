// platform.h - everything the runtime needs of an operating system.
//
// The runtime never calls the system directly. Every backend (posix.cpp,
// win32.cpp, sim.cpp) implements exactly these functions, in this order, with
// the guarantees stated here:
//
//   gate     binary semaphore: count 0 or 1, owned by no thread. A release at
//            count 1 changes nothing. close() makes every waiter, present or
//            later, fail; its storage is never freed while the library is
//            loaded, so a late waiter cannot touch released memory. A handle
//            names one gate, not a slot: once that gate is closed, the handle
//            finds a closed gate for good, also after a later gate_create has
//            reused the slot (a stale handle never reaches a newer gate).
//   timer    auto-reset periodic cycle timer. arm() replaces the setting, also
//            while another thread waits; expiries that fall while nobody waits
//            collapse into one; close() ends a pending or later wait with
//            `closed` and never lets a wait touch a released resource.
//   thread   start and join one thread.
//   lock     the critical section behind the 64-bit exchange.
//   files    the retain store's file calls: regular files only, every
//            result reported, a sync that puts data on the disk.
//   clock    wall clock in seconds since 1970 and milliseconds; a monotonic
//            clock in ns, the one the timer's expiries are scheduled on.
//   errors   the error number of the last failed call of this thread.
//
// Contracts in three words: callers / blocks? / result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plc_veldra.h"

namespace plc::platform {

// ---- gates -----------------------------------------------------------------
struct gate;
// any thread / no / null on failure (see error_number)
gate *gate_create(int initial_count);
// any thread / no / true when the count was 1 (and is now 0)
bool gate_try_take(gate *g);
// any thread / yes / true when taken, false when g is null or closed
bool gate_take(gate *g);
// any thread / no / nothing; count becomes 1
void gate_release(gate *g);
// one thread / no / nothing; wakes every waiter with failure
void gate_close(gate *g);

// ---- cycle timer -----------------------------------------------------------
struct cycle_timer;
enum class wait_result { expired, closed };
// one thread / no / null on failure
cycle_timer *timer_create();
// any thread / no / false when refused. due_100ns <= 0 expires at once.
bool timer_arm(cycle_timer *t, int64_t due_100ns, int32_t period_ms);
// The monotonic time of a first expiry due_100ns after `now_ns`. The largest
// delays (some 292 years) saturate rather than wrap the sum into the past,
// which would expire at once. Shared by the backends.
inline int64_t first_expiry_ns(int64_t now_ns, int64_t due_100ns) {
    const int64_t delay_ns = due_100ns > 0 ? due_100ns * 100 : 0;
    return delay_ns > INT64_MAX - now_ns ? INT64_MAX : now_ns + delay_ns;
}
// What one wait observed, for the task monitor. All times are monotonic_ns().
struct timer_wake {
    int64_t due_ns;      // the expiry this wake-up serves: the latest one fallen
    int64_t woke_ns;     // read first thing once the wait is over
    uint32_t collapsed;  // earlier expiries folded into this one (not made up)
};
// The schedule an armed timer keeps on the monotonic clock, and the one rule
// by which a wake-up consumes it. Every backend keeps its schedule in this
// form and calls consume_expiry once per wake-up that the timer reported as
// an expiry.
struct timer_schedule {
    int64_t next_ns = INT64_MAX;  // the next expiry; INT64_MAX: none due
    int64_t period_ns = 0;        // 0: one expiry only
};
inline timer_schedule schedule_armed(int64_t now_ns, int64_t due_100ns, int32_t period_ms) {
    return timer_schedule{first_expiry_ns(now_ns, due_100ns), int64_t{period_ms} * 1'000'000};
}
// The rule, for a wake-up at woke_ns:
//   on time or late (woke_ns >= next_ns): it serves the latest expiry that
//     has fallen, next_ns + k * period_ns; the k earlier ones are collapsed
//     (counted, not made up) and the schedule moves on to the one after it,
//     so it keeps its fixed rate;
//   early (woke_ns < next_ns): the system's timer and the monotonic clock
//     disagree by a little (Windows), or a test fired ahead of its clock
//     (sim). It serves the next expiry all the same and the schedule moves
//     on by one period; nothing is collapsed, and its due time is its wake
//     time, so the latency it shows is 0, never negative.
// A one-shot schedule (period 0) has nothing due after its wake-up.
inline timer_wake consume_expiry(timer_schedule &s, int64_t woke_ns) {
    timer_wake wake{woke_ns, woke_ns, 0};
    int64_t served_ns = s.next_ns;
    if (woke_ns >= s.next_ns) {
        wake.due_ns = s.next_ns;
        if (s.period_ns > 0) {
            const int64_t late_periods = (woke_ns - s.next_ns) / s.period_ns;
            wake.due_ns += late_periods * s.period_ns;
            wake.collapsed = static_cast<uint32_t>(late_periods);
        }
        served_ns = wake.due_ns;
    }
    s.next_ns = s.period_ns > 0 && served_ns <= INT64_MAX - s.period_ns ? served_ns + s.period_ns : INT64_MAX;
    return wake;
}
// the PLC thread / yes / expired or closed; fills *wake when not null (on
// `closed`: due_ns = woke_ns, collapsed = 0)
wait_result timer_wait(cycle_timer *t, timer_wake *wake);
// one thread / no / nothing
void timer_close(cycle_timer *t);

// ---- thread ----------------------------------------------------------------
using thread_entry = void (*)(void *);
struct thread;
// one thread / no / null on failure. `native` receives the platform handle
// (a pthread_t on POSIX, a HANDLE on Windows: see plc_thread_handle).
thread *thread_start(thread_entry entry, void *arg, plc_thread_handle *native);
// one thread / yes / nothing
void thread_join(thread *t);
// one thread / no / nothing; releases what thread_start made
void thread_close(thread *t);

// ---- lock ------------------------------------------------------------------
// The backend defines the exported critical section `Atomic64CS` with the
// platform's own storage; these act on it. init runs at load, destroy at
// unload; enter and leave may be called from any thread in between.
void lock_init();
void lock_enter();
void lock_leave();
void lock_destroy();

// ---- files -----------------------------------------------------------------
// What the retain store does with files, with every result reported. Shared
// by the real backends and the sim backend: posix_files.cpp on POSIX,
// win32_files.cpp on Windows. Each call first asks injected_file_fault (end
// of this header), so the sim backend can fail, hold or record it. Failures
// leave their error number for error_number().
enum class file_kind { missing, regular, other };
// any thread / no / what is at `path`, following links: a device, FIFO,
// directory or a link to one of them is `other`
file_kind file_kind_of(const char *path);
// one thread / no / a stream for reading, or null when `path` is not a
// regular file (nothing else is ever opened, so no device or FIFO can block
// or stream forever)
std::FILE *file_open_regular(const char *path);
// one thread / yes / true when the data of the stream's file are on the disk
bool file_sync_stream(std::FILE *stream);
// A file being written: the system's handle and the path it was created at.
struct file_writer {
    intptr_t native = -1;
    const char *path = nullptr;
};
// one thread / no / true when `path` is now an empty regular file open for
// writing (created or truncated); refuses anything but a regular file
bool file_create(const char *path, file_writer *out);
// one thread / yes / true when all `size` bytes were written
bool file_write(file_writer *f, const void *data, size_t size);
// one thread / yes / true when the file's data are on the disk
bool file_sync(file_writer *f);
// one thread / no / true when closed without error; closes in any case
bool file_close(file_writer *f);
// one thread / no / true when the file `from` now has the name `to`,
// replacing a file of that name in one step. The caller has just found
// `from` to be a regular file (file_kind_of): the save's one look at it,
// not two on the writer's every save.
bool file_replace(const char *from, const char *to);
// one thread / no / true when the directory holding `path` has its entries
// on the disk (a no-op where the system syncs them with the files)
bool directory_sync(const char *path);

// ---- clock, resolution, errors ---------------------------------------------
struct wall_time {
    int64_t seconds;  // since 1970-01-01 00:00:00 UTC
    int32_t millis;   // 0..999
};
// any thread / no / now
wall_time wall_clock();
// any thread / no / a monotonic clock in ns (the timer's own clock)
int64_t monotonic_ns();
// one thread / no / nothing; a no-op where it means nothing
void request_timer_resolution_1ms();
// any thread / no / the error number of this thread's last failed call
int error_number();

// ---- fault injection ---------------------------------------------------------
// Every creation (gate_create, timer_create, thread_start) asks this first; a
// non-zero result is the error number the creation then fails with. Real
// backends return 0; the sim backend lets a test fail the Nth creation.
int injected_creation_failure();
// Every file call above asks this first, with the path it acts on (for
// file_write the data too); a non-zero result is the error number the call
// then fails with, without touching the file. Real backends return 0; the sim
// backend fails, holds or records calls as a test asks.
enum class file_op { open_read, create, write, sync, close, replace, sync_directory };
int injected_file_fault(file_op op, const char *path, const void *data, size_t size);

}  // namespace plc::platform
