// win32_sync.cpp - gates, threads and the lock on Win32.
//
// Shared by the win32 and, on Windows, the sim backend: the sim backend
// simulates time, not threads, so both run these real primitives (as both
// run posix_sync.cpp on Linux).
//
// Storage. Gates and threads live in small static pools; a slot is never
// freed. A gate is a closable slot (win32_sync.h) over an unnamed semaphore
// of maximum count 1, so a release at count 1 is refused by the system and
// changes nothing, and any thread may release what another took.
//
// Gate invariants. The count lives in the semaphore; the slot says whether
// the gate is open.
//
//   W1  The count changes only in the system's semaphore calls: 1 -> 0 by a
//       wait that it satisfies (a take, a try-take), 0 -> 1 by a release; a
//       release at count 1 is refused and writes nothing. The system orders
//       what a releasing thread wrote before its release before the return
//       of the wait that consumed it.
//   W2  A take waits on {closed event, semaphore} in one system call: a
//       release made while it waits is given to a waiter by the system
//       itself (the wait is satisfied as the count rises), so no wake-up is
//       lost and a take never sleeps while the count is 1.
//   W3  Every operation checks, under the slot's lock, that the slot is open
//       and holds this handle's generation, and registers (win32_sync.h (2))
//       before it uses the semaphore: a stale handle finds a closed gate for
//       good (try-take and release change nothing, take fails, close does
//       nothing), and no call uses a released handle.
//   W4  Try-takes and releases make their system call outside the slot's
//       lock (use_open). Under Wine each such call is a round trip to the
//       wine server; made under the lock, threads spinning on try-takes
//       hold the lock most of the time, and a waiter woken with the count
//       (it holds the gate) must win that same lock to leave its wait while
//       the spinners keep failing, which on a machine of many cores can
//       take minutes (SRW locks are not fair).
//   W5  gate_close sets the closed event (every wait, pending or later, ends)
//       and releases the handles once no thread is registered. A waiter the
//       close woke that finds the count at 1 still takes it: a release made
//       before the close belongs to the thread that was waiting for it (a
//       transfer followed at once by the stop's close wakes the debug thread
//       with success).
#include "win32_sync.h"

#include <atomic>

#include "platform.h"
#include "plc_veldra.h"

struct plc_critical_section {
    CRITICAL_SECTION section;
};
extern "C" PLC_API plc_critical_section Atomic64CS;
plc_critical_section Atomic64CS = {};

namespace plc::platform {
namespace {

// The error of the Win32 call that has just failed, kept for error_number():
// later calls (unlocking, printing) may change GetLastError() before the
// caller reads it.
void record_last_error() { set_error_number(static_cast<int>(GetLastError())); }

}  // namespace

// ---- closable slots --------------------------------------------------------

namespace win32 {

HANDLE create_closed_event() {
    // Manual reset, not signalled, unnamed: see (1) in win32_sync.h.
    HANDLE closed_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!closed_event) record_last_error();
    return closed_event;
}

bool try_install(closable &c, HANDLE object, HANDLE closed_event) {
    AcquireSRWLockExclusive(&c.lock);
    bool usable = c.state == closable::free;
    if (usable) {
        c.state = closable::open;
        if (++c.generation == 0) c.generation = 1;
        c.waiters = 0;
        c.object = object;
        c.closed_event = closed_event;
    }
    ReleaseSRWLockExclusive(&c.lock);
    return usable;
}

namespace {

// Under the slot's lock, with no waiter registered: (3).
void release_handles_locked(closable *c) {
    CloseHandle(c->object);
    CloseHandle(c->closed_event);
    c->object = nullptr;
    c->closed_event = nullptr;
    c->state = closable::free;
}

}  // namespace

bool begin_wait(closable *c, HANDLE handles[2], uint32_t generation) {
    if (!c) return false;
    AcquireSRWLockExclusive(&c->lock);
    bool open = is_open_locked(c, generation);
    if (open) {
        ++c->waiters;  // (2): from here on the handles stay valid
        handles[0] = c->closed_event;
        handles[1] = c->object;
    }
    ReleaseSRWLockExclusive(&c->lock);
    return open;
}

void leave_locked(closable *c) {
    --c->waiters;
    if (c->state == closable::closed && c->waiters == 0) release_handles_locked(c);
}

void closable_close(closable *c, uint32_t generation) {
    if (!c) return;
    AcquireSRWLockExclusive(&c->lock);
    if (is_open_locked(c, generation)) {
        c->state = closable::closed;
        SetEvent(c->closed_event);  // (1): ends every wait, pending or later
        if (c->waiters == 0) release_handles_locked(c);
    }
    ReleaseSRWLockExclusive(&c->lock);
}

}  // namespace win32

// ---- gates -----------------------------------------------------------------
// A handle is a token (backend.h): the slot and the generation of its gate,
// checked under the slot's lock at every operation, so a handle of a gate
// that a stop has closed never reaches the gate a later start put in the
// same slot.

struct gate {
    win32::closable slot;
};

namespace {
constexpr uintptr_t gate_pool_size = 8;
static_assert(gate_pool_size <= gate_slots_max);
gate gate_pool[gate_pool_size];

struct named_gate {
    win32::closable *slot;
    uint32_t generation;
};

named_gate named(gate *g) {
    const uintptr_t slot = gate_token_slot(g);
    if (slot >= gate_pool_size) return {nullptr, 0};
    return {&gate_pool[slot].slot, gate_token_generation(g)};
}
}  // namespace

gate *gate_create(int initial_count) {
    if (fail_if_injected()) return nullptr;
    // Unnamed, maximum count 1: the count is only ever 0 or 1.
    HANDLE sem = CreateSemaphoreA(nullptr, initial_count ? 1 : 0, 1, nullptr);
    if (!sem) {
        record_last_error();
        return nullptr;
    }
    gate *g = win32::install(gate_pool, sem);
    if (!g) return nullptr;
    // Installed just now by this thread: the generation stays until a close.
    AcquireSRWLockExclusive(&g->slot.lock);
    const uint32_t generation = g->slot.generation;
    ReleaseSRWLockExclusive(&g->slot.lock);
    return gate_token(static_cast<uintptr_t>(g - gate_pool), generation);
}

bool gate_try_take(gate *g) {
    const named_gate n = named(g);
    return win32::use_open(
        n.slot, false, [](HANDLE sem) { return WaitForSingleObject(sem, 0) == WAIT_OBJECT_0; }, n.generation);
}

bool gate_take(gate *g) {
    const named_gate n = named(g);
    if (!n.slot) return false;
    return win32::wait_open(
        n.slot, [](win32::closable &) {},
        [](win32::closable &c) {
            // A release made before the close still belongs to the thread
            // that was waiting for it: a transfer followed at once by the
            // close of the gate (as the stop does) wakes the waiter with
            // success, even when the close was seen first.
            return WaitForSingleObject(c.object, 0) == WAIT_OBJECT_0;
        },
        n.generation);
}

void gate_release(gate *g) {
    const named_gate n = named(g);
    // At count 1 the system refuses (ERROR_TOO_MANY_POSTS): nothing changes,
    // which is the gate's rule, so the refusal is ignored.
    win32::use_open(
        n.slot, 0, [](HANDLE sem) { return ReleaseSemaphore(sem, 1, nullptr) ? 1 : 0; }, n.generation);
}

void gate_close(gate *g) {
    const named_gate n = named(g);
    if (n.slot) win32::closable_close(n.slot, n.generation);
}

// ---- thread ----------------------------------------------------------------

struct thread {
    HANDLE handle;
    thread_entry entry;
    void *arg;
    std::atomic<bool> in_use{false};
};

namespace {
constexpr int thread_pool_size = 2;
thread thread_pool[thread_pool_size];

DWORD WINAPI thread_trampoline(LPVOID p) {
    auto *t = static_cast<thread *>(p);
    t->entry(t->arg);
    return 0;
}
}  // namespace

thread *thread_start(thread_entry entry, void *arg, plc_thread_handle *native) {
    if (fail_if_injected()) return nullptr;
    for (thread &t : thread_pool) {
        bool expected = false;
        if (!t.in_use.compare_exchange_strong(expected, true)) continue;
        t.entry = entry;
        t.arg = arg;
        // Default stack size, running at once.
        t.handle = CreateThread(nullptr, 0, thread_trampoline, &t, 0, nullptr);
        if (!t.handle) {
            record_last_error();
            t.in_use.store(false);
            return nullptr;
        }
        if (native) *native = t.handle;
        return &t;
    }
    set_error_number(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// Joining is waiting on the thread's handle.
void thread_join(thread *t) {
    if (t) WaitForSingleObject(t->handle, INFINITE);
}

void thread_close(thread *t) {
    if (!t) return;
    CloseHandle(t->handle);
    t->handle = nullptr;
    t->in_use.store(false);
}

// ---- lock ------------------------------------------------------------------

void lock_init() { InitializeCriticalSection(&Atomic64CS.section); }
void lock_enter() { EnterCriticalSection(&Atomic64CS.section); }
void lock_leave() { LeaveCriticalSection(&Atomic64CS.section); }
void lock_destroy() { DeleteCriticalSection(&Atomic64CS.section); }

}  // namespace plc::platform
