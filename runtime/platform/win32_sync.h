// win32_sync.h - what the Win32 primitives of win32_sync.cpp share with the
// win32 backend (cycle timer) and, on Windows, with the sim backend.
//
// A closable kernel object. One thread may close a gate or the cycle timer
// while others wait on it; Win32 leaves a wait on a handle that another thread
// closes undefined, so a closable slot pairs the object with a manual-reset
// "closed" event and counts its waiters:
//
//   (1) Every wait is WaitForMultipleObjects({closed event, object}, any).
//       The closed event comes first, so once it is set every wait, pending
//       or later, ends with `closed`, even when the object is signalled too.
//   (2) A waiter registers (waiters + 1) under the slot's lock before its
//       wait and leaves under the lock after it; so does a caller of
//       use_open for its call (a gate's try-take or release), which is
//       made outside the lock: no system call (under Wine, a round trip to
//       its server) is ever made with the lock held by a call that others
//       repeat, so a woken waiter that needs the lock to leave is never
//       starved of it by threads spinning on try-takes.
//   (3) The handles are released (CloseHandle) only under the lock with no
//       waiter registered: by the close itself when nobody waits, otherwise
//       by the last waiter leaving a closed slot. So no wait ever uses a
//       released handle.
//   (4) The slot itself is static storage and never freed; it is reused only
//       once free, i.e. after (3).
//
// Slot states: free --install--> open --close--> closed --last waiter--> free
//              (with no waiter, close releases the handles and frees at once)
#pragma once

#include <windows.h>

#include <cstddef>

#include "backend.h"

namespace plc::platform {
namespace win32 {

struct closable {
    enum state_t { free, open, closed };
    SRWLOCK lock = SRWLOCK_INIT;
    state_t state = free;  // under lock
    int waiters = 0;       // under lock: threads registered by (2), waiting or in a call
    uint32_t generation = 0;  // under lock: advanced by each install, never 0 once installed
    HANDLE object = nullptr;
    HANDLE closed_event = nullptr;
};

// Parts of install: a fresh closed event (null on failure, error number
// set); put `object` and `closed_event` into `c` when it is free.
HANDLE create_closed_event();
bool try_install(closable &c, HANDLE object, HANDLE closed_event);

// Puts `object`, which the caller has just created, into the first free slot
// of `pool` (elements with a member `slot`). Null (error number set) when the
// closed event cannot be created or no slot is free; `object` is then closed.
template <class T, size_t N>
T *install(T (&pool)[N], HANDLE object) {
    HANDLE closed_event = create_closed_event();
    if (closed_event) {
        for (T &element : pool)
            if (try_install(element.slot, object, closed_event)) return &element;
        CloseHandle(closed_event);
        set_error_number(ERROR_NOT_ENOUGH_MEMORY);
    }
    CloseHandle(object);
    return nullptr;
}

// Whether the slot is open and, for a generation other than 0, holds the
// object of that generation (a gate handle's, backend.h). Under the lock.
inline bool is_open_locked(const closable *c, uint32_t generation) {
    return c->state == closable::open && (generation == 0 || c->generation == generation);
}

// Calls `use(object)` under the slot's lock when the slot is open (with the
// object of `generation`, when not 0), and returns its result; returns
// `closed_result` otherwise. `use` must not block.
template <class R, class F>
R with_open(closable *c, R closed_result, F use, uint32_t generation = 0) {
    if (!c) return closed_result;
    AcquireSRWLockExclusive(&c->lock);
    R result = is_open_locked(c, generation) ? use(c->object) : closed_result;
    ReleaseSRWLockExclusive(&c->lock);
    return result;
}

// Calls `use(object)` with the thread registered (2), outside the slot's
// lock, when the slot is open (with the object of `generation`, when not 0),
// and returns its result; returns `closed_result` otherwise. `use` must not
// block; several threads may be in it at once (the object's own calls are
// thread-safe). A close meanwhile ends no call: the handles stay valid until
// the last registered thread has left (3).
template <class R, class F>
R use_open(closable *c, R closed_result, F use, uint32_t generation = 0);

// Marks the slot closed and ends every wait on it; releases the handles now,
// or lets the last waiter release them. A second close changes nothing, nor
// does a close for another generation than the slot's (when not 0).
void closable_close(closable *c, uint32_t generation = 0);

// Parts of wait_open: register as a waiter and copy the handles (false when
// the slot is not open); leave, under the lock, releasing the handles when
// this was the last waiter of a closed slot.
bool begin_wait(closable *c, HANDLE handles[2], uint32_t generation);
void leave_locked(closable *c);

template <class R, class F>
R use_open(closable *c, R closed_result, F use, uint32_t generation) {
    HANDLE handles[2];
    if (!begin_wait(c, handles, generation)) return closed_result;
    R result = use(handles[1]);
    AcquireSRWLockExclusive(&c->lock);
    leave_locked(c);
    ReleaseSRWLockExclusive(&c->lock);
    return result;
}

// Waits without time limit until the object is signalled (true; the wait
// consumes the signal as the object's kind does) or the slot is closed.
// Under the slot's lock, right after the wait, so that nothing changes the
// slot in between: `after_wake(slot)` runs when the object ended the wait;
// `after_close(slot)` when the close did, and its result is the result (the
// handles are still valid then: this thread is still registered).
template <class Woke, class Closed>
bool wait_open(closable *c, Woke after_wake, Closed after_close, uint32_t generation = 0) {
    HANDLE handles[2];
    if (!begin_wait(c, handles, generation)) return false;
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    AcquireSRWLockExclusive(&c->lock);
    bool woke = r == WAIT_OBJECT_0 + 1;
    if (woke)
        after_wake(*c);
    else
        woke = after_close(*c);
    leave_locked(c);
    ReleaseSRWLockExclusive(&c->lock);
    return woke;
}

}  // namespace win32
}  // namespace plc::platform
