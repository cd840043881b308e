// posix_sync.cpp - gates, threads, the lock and error numbers on POSIX.
//
// Shared by the posix and the sim backends: the sim backend simulates time,
// not threads, so both run these real primitives.
//
// Storage. Gates and threads live in small static pools; nothing is ever
// freed, so a thread that still holds a gate handle after its close can only
// find a closed gate, never released memory. A pool slot is reused only by a
// later create, after the library's stop has closed it.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "plc_veldra.h"
#include "platform.h"

struct plc_critical_section {
    pthread_mutex_t mutex;
};
extern "C" PLC_API plc_critical_section Atomic64CS;
plc_critical_section Atomic64CS = {PTHREAD_MUTEX_INITIALIZER};

namespace plc::platform {
namespace {

thread_local int last_error = 0;

bool fail_if_injected() {
    if (int err = injected_creation_failure()) {
        last_error = err;
        return true;
    }
    return false;
}

}  // namespace

// ---- gates -----------------------------------------------------------------
// A gate is one atomic word, with a mutex and a condition variable for the
// threads that have to wait. The word holds
//   bit 0      the count, 0 or 1
//   bits 1-2   the slot's state: 0 free, 1 open, 2 closed (reusable)
//   bits 3-    the number of threads waiting in gate_take
// so that a try-take or a release nobody waits for is one compare-and-
// exchange on the word and never touches the mutex.
//
//   G1  The count changes only by compare-and-exchange on the word: 1 -> 0
//       by a take (acquire), 0 -> 1 by a release (release), so whatever a
//       releasing thread wrote before its release is visible to the thread
//       whose take consumed it. A release at count 1 writes nothing.
//   G2  A waiter registers (waiters + 1) and then reads the count, all under
//       the mutex, and stays under it until pthread_cond_wait releases it. A
//       release whose compare-and-exchange comes after the registration sees
//       the waiter in the same word and signals under the mutex, which it can
//       only get once the waiter waits: no wake-up is lost. A release before
//       the registration leaves count 1, which the waiter's read then finds.
//   G3  The state changes under the mutex only: free/closed -> open in
//       gate_create (only with no waiter left), open -> closed in gate_close,
//       which then wakes every waiter. A closed gate's count is touched only
//       by its waiters, under the mutex: try-take and release leave a gate
//       that is not open alone.

struct gate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::atomic<uint32_t> word{0};
};

namespace {
constexpr int gate_pool_size = 8;
gate gate_pool[gate_pool_size];

constexpr uint32_t count_bit = 1;
constexpr uint32_t state_shift = 1;
constexpr uint32_t state_mask = 3u << state_shift;
constexpr uint32_t state_open = 1u << state_shift;
constexpr uint32_t state_closed = 2u << state_shift;
constexpr uint32_t waiter_unit = 1u << 3;

bool is_open(uint32_t w) { return (w & state_mask) == state_open; }
uint32_t waiters_of(uint32_t w) { return w / waiter_unit; }
}  // namespace

gate *gate_create(int initial_count) {
    if (fail_if_injected()) return nullptr;
    for (gate &g : gate_pool) {
        pthread_mutex_lock(&g.mutex);
        // A closed slot is reusable once its last waiter has left (G3).
        uint32_t w = g.word.load(std::memory_order_relaxed);
        bool usable = !is_open(w) && waiters_of(w) == 0;
        if (usable) g.word.store(state_open | (initial_count ? count_bit : 0u), std::memory_order_release);
        pthread_mutex_unlock(&g.mutex);
        if (usable) return &g;
    }
    last_error = ENOMEM;
    return nullptr;
}

bool gate_try_take(gate *g) {
    if (!g) return false;
    uint32_t w = g->word.load(std::memory_order_relaxed);
    for (;;) {
        if (!is_open(w) || !(w & count_bit)) return false;
        // G1: the take; a failed exchange (a waiter came or went) retries.
        if (g->word.compare_exchange_weak(w, w & ~count_bit, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
}

bool gate_take(gate *g) {
    if (!g) return false;
    if (gate_try_take(g)) return true;
    pthread_mutex_lock(&g->mutex);
    bool taken = false;
    uint32_t w = g->word.load(std::memory_order_acquire);
    if (is_open(w)) {
        // G2: register, then read the count, without leaving the mutex.
        w = g->word.fetch_add(waiter_unit, std::memory_order_acquire) + waiter_unit;
        for (;;) {
            if (w & count_bit) {
                // A release made before the close still belongs to the thread
                // that was waiting for it: a transfer followed at once by the
                // close of the gate (as the stop does) wakes the waiter with
                // success. Take and deregister in one step (G1).
                if (g->word.compare_exchange_weak(w, (w & ~count_bit) - waiter_unit, std::memory_order_acquire,
                                                  std::memory_order_acquire)) {
                    taken = true;
                    break;
                }
                continue;
            }
            if (!is_open(w)) {
                g->word.fetch_sub(waiter_unit, std::memory_order_relaxed);
                break;
            }
            pthread_cond_wait(&g->cond, &g->mutex);
            w = g->word.load(std::memory_order_acquire);
        }
    }
    pthread_mutex_unlock(&g->mutex);
    return taken;
}

void gate_release(gate *g) {
    if (!g) return;
    uint32_t w = g->word.load(std::memory_order_relaxed);
    for (;;) {
        // Count already 1, or the gate is not open: nothing changes (G1, G3).
        if (!is_open(w) || (w & count_bit)) return;
        if (g->word.compare_exchange_weak(w, w | count_bit, std::memory_order_release, std::memory_order_relaxed))
            break;
    }
    if (waiters_of(w) == 0) return;
    // G2: a waiter registered before this release; wake one.
    pthread_mutex_lock(&g->mutex);
    pthread_cond_signal(&g->cond);
    pthread_mutex_unlock(&g->mutex);
}

void gate_close(gate *g) {
    if (!g) return;
    pthread_mutex_lock(&g->mutex);
    uint32_t w = g->word.load(std::memory_order_relaxed);
    while (!g->word.compare_exchange_weak(w, (w & ~state_mask) | state_closed, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
    }
    pthread_cond_broadcast(&g->cond);
    pthread_mutex_unlock(&g->mutex);
}

// ---- thread ----------------------------------------------------------------

struct thread {
    pthread_t id;
    thread_entry entry;
    void *arg;
    std::atomic<bool> in_use{false};
};

namespace {
constexpr int thread_pool_size = 2;
thread thread_pool[thread_pool_size];

void *thread_trampoline(void *p) {
    auto *t = static_cast<thread *>(p);
    t->entry(t->arg);
    return nullptr;
}
}  // namespace

thread *thread_start(thread_entry entry, void *arg, plc_thread_handle *native) {
    if (fail_if_injected()) return nullptr;
    for (thread &t : thread_pool) {
        bool expected = false;
        if (!t.in_use.compare_exchange_strong(expected, true)) continue;
        t.entry = entry;
        t.arg = arg;
        int err = pthread_create(&t.id, nullptr, thread_trampoline, &t);
        if (err != 0) {
            t.in_use.store(false);
            last_error = err;
            return nullptr;
        }
        if (native) *native = static_cast<plc_thread_handle>(t.id);
        return &t;
    }
    last_error = EAGAIN;
    return nullptr;
}

void thread_join(thread *t) {
    if (t) pthread_join(t->id, nullptr);
}

void thread_close(thread *t) {
    if (t) t->in_use.store(false);
}

// ---- lock ------------------------------------------------------------------

void lock_init() { pthread_mutex_init(&Atomic64CS.mutex, nullptr); }
void lock_enter() { pthread_mutex_lock(&Atomic64CS.mutex); }
void lock_leave() { pthread_mutex_unlock(&Atomic64CS.mutex); }
void lock_destroy() { pthread_mutex_destroy(&Atomic64CS.mutex); }

// ---- errors ----------------------------------------------------------------

int error_number() { return last_error; }

// Backends record their own failures through this.
void set_error_number(int err) { last_error = err; }

}  // namespace plc::platform
