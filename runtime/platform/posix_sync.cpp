// posix_sync.cpp - gates, threads and the lock on POSIX.
//
// Shared by the posix and the sim backends: the sim backend simulates time,
// not threads, so both run these real primitives.
//
// ---- gates ------------------------------------------------------------------
// A gate is one 32-bit atomic word in a static slot, and the Linux futex on
// that word for the threads that have to sleep. The word holds
//   bit 0       the count, 0 or 1
//   bit 1       open: set from gate_create to gate_close
//   bits 2-11   the number of threads registered in gate_take (at most 1023)
//   bits 12-31  the generation: which gate of this slot the word belongs to
// and a handle is not the slot's address but a token naming (slot,
// generation), see backend.h. A try-take that succeeds, a release with no thread waiting
// and a take that finds the count at 1 are each one compare-and-exchange on
// the word and make no system call.
//
//   G1  The count changes only by compare-and-exchange on the word: 1 -> 0 by
//       a take (acquire), 0 -> 1 by a release (release), so whatever a
//       releasing thread wrote before its release is visible to the thread
//       whose take consumed it. A release at count 1 writes nothing.
//   G2  A waiter registers (waiters + 1) by compare-and-exchange and then
//       sleeps on the futex only with the exact word it last read; the kernel
//       sleeps it only while the word still holds that value. A release whose
//       exchange comes after the registration sees the waiter in the word it
//       replaced and wakes one sleeper (FUTEX_WAKE); a waiter not yet asleep
//       finds the changed word and does not sleep. No wake-up is lost. A
//       release with no waiter in the word makes no system call.
//   G3  Every operation first compares the word's generation and open bit
//       with its handle's; each compare-and-exchange carries the whole word,
//       so it fails if the gate was closed or the slot given to a newer gate
//       in between. A stale handle therefore finds a closed gate for good:
//       try-take and release change nothing, take fails, close does nothing.
//   G4  gate_close clears the open bit (keeping count and waiters) and wakes
//       every sleeper. A waiter that was registered before the close and
//       finds the count at 1 still takes it: a release made before the close
//       belongs to the thread that was waiting for it (a transfer followed at
//       once by the stop's close wakes the debug thread with success).
//   G5  gate_create takes a slot only when it is not open and no waiter is
//       registered (one exchange checks both), and gives it the next
//       generation. A registered waiter never sees the generation change.
//   Generations wrap after 2^20 gates of one slot; a handle kept across a
//   million starts could then name a gate again. Storage is never freed.
//
// ---- the lock ---------------------------------------------------------------
// Atomic64CS is statically initialised, so logging works before any
// constructor runs and after every destructor; lock_init and lock_destroy
// have nothing to do (initialising it a second time would be undefined).
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "backend.h"
#include "futex.h"
#include "platform.h"
#include "plc_veldra.h"

struct plc_critical_section {
    pthread_mutex_t mutex;
};
extern "C" PLC_API plc_critical_section Atomic64CS;
plc_critical_section Atomic64CS = {PTHREAD_MUTEX_INITIALIZER};

namespace plc::platform {

// ---- gates -----------------------------------------------------------------

namespace {

// One cache line each: the PLC thread and host threads work on different
// gates at the same time.
struct alignas(64) gate_slot {
    std::atomic<uint32_t> word{0};
};
constexpr uintptr_t gate_pool_size = 8;
gate_slot gate_pool[gate_pool_size];

constexpr uint32_t count_bit = 1u;
constexpr uint32_t open_bit = 1u << 1;
constexpr uint32_t waiter_unit = 1u << 2;
constexpr uint32_t waiter_mask = 0x3ffu << 2;
constexpr uint32_t generation_shift = 12;

uint32_t waiters_of(uint32_t w) { return (w & waiter_mask) / waiter_unit; }
uint32_t generation_of(uint32_t w) { return w >> generation_shift; }

static_assert(gate_pool_size <= gate_slots_max);

struct named_gate {
    std::atomic<uint32_t> *word;
    uint32_t generation;
};

// The slot and generation of a handle (backend.h); no word for null.
named_gate named(gate *g) {
    const uintptr_t slot = gate_token_slot(g);
    if (slot >= gate_pool_size) return {nullptr, 0};
    return {&gate_pool[slot].word, gate_token_generation(g)};
}

// G3: the word belongs to the handle's gate and that gate is open.
bool is_current(uint32_t w, uint32_t generation) { return generation_of(w) == generation && (w & open_bit); }

}  // namespace

gate *gate_create(int initial_count) {
    if (fail_if_injected()) return nullptr;
    for (uintptr_t i = 0; i < gate_pool_size; ++i) {
        std::atomic<uint32_t> &word = gate_pool[i].word;
        uint32_t w = word.load(std::memory_order_relaxed);
        // G5: a slot that is not open and has no waiter left.
        while (!(w & open_bit) && waiters_of(w) == 0) {
            uint32_t generation = (generation_of(w) + 1) & ((1u << (32 - generation_shift)) - 1);
            if (generation == 0) generation = 1;  // a handle is never 0 (G3)
            const uint32_t fresh = (generation << generation_shift) | open_bit | (initial_count ? count_bit : 0u);
            if (word.compare_exchange_weak(w, fresh, std::memory_order_acq_rel, std::memory_order_relaxed))
                return gate_token(i, generation);
        }
    }
    set_error_number(ENOMEM);
    return nullptr;
}

bool gate_try_take(gate *g) {
    const named_gate n = named(g);
    if (!n.word) return false;
    uint32_t w = n.word->load(std::memory_order_relaxed);
    for (;;) {
        if (!is_current(w, n.generation) || !(w & count_bit)) return false;
        // G1: the take; a failed exchange (a waiter came or went) retries.
        if (n.word->compare_exchange_weak(w, w & ~count_bit, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
}

bool gate_take(gate *g) {
    const named_gate n = named(g);
    if (!n.word) return false;
    std::atomic<uint32_t> &word = *n.word;
    uint32_t w = word.load(std::memory_order_relaxed);
    // The count at 1: one exchange, no registration (G1).
    for (;;) {
        if (!is_current(w, n.generation)) return false;
        if (w & count_bit) {
            if (word.compare_exchange_weak(w, w & ~count_bit, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        // G2: register while the gate is open and its count 0.
        if (word.compare_exchange_weak(w, w + waiter_unit, std::memory_order_acquire, std::memory_order_relaxed)) {
            w += waiter_unit;
            break;
        }
    }
    for (;;) {
        if (w & count_bit) {
            // Take and deregister in one step (G1, G4).
            if (word.compare_exchange_weak(w, (w & ~count_bit) - waiter_unit, std::memory_order_acquire,
                                           std::memory_order_relaxed))
                return true;
            continue;
        }
        if (!(w & open_bit)) {
            // Closed with the count at 0 (G4); the generation cannot have
            // moved while this thread is registered (G5).
            word.fetch_sub(waiter_unit, std::memory_order_relaxed);
            return false;
        }
        futex::wait(&word, w);
        w = word.load(std::memory_order_acquire);
    }
}

void gate_release(gate *g) {
    const named_gate n = named(g);
    if (!n.word) return;
    uint32_t w = n.word->load(std::memory_order_relaxed);
    for (;;) {
        // Count already 1, or not this handle's open gate: nothing changes
        // (G1, G3).
        if (!is_current(w, n.generation) || (w & count_bit)) return;
        if (n.word->compare_exchange_weak(w, w | count_bit, std::memory_order_release, std::memory_order_relaxed))
            break;
    }
    // G2: a waiter registered before this release; wake one sleeper.
    if (waiters_of(w) != 0) futex::wake(n.word, 1);
}

void gate_close(gate *g) {
    const named_gate n = named(g);
    if (!n.word) return;
    uint32_t w = n.word->load(std::memory_order_relaxed);
    for (;;) {
        if (!is_current(w, n.generation)) return;  // closed already, or stale (G3)
        if (n.word->compare_exchange_weak(w, w & ~open_bit, std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
    }
    // G4: every sleeper wakes and finds the gate closed.
    if (waiters_of(w) != 0) futex::wake(n.word, INT_MAX);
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
            set_error_number(err);
            return nullptr;
        }
        if (native) *native = static_cast<plc_thread_handle>(t.id);
        return &t;
    }
    set_error_number(EAGAIN);
    return nullptr;
}

void thread_join(thread *t) {
    if (t) pthread_join(t->id, nullptr);
}

void thread_close(thread *t) {
    if (t) t->in_use.store(false);
}

// ---- lock ------------------------------------------------------------------

// Statically initialised (see the top of the file): nothing to prepare or
// release at load and unload.
void lock_init() {}
void lock_enter() { pthread_mutex_lock(&Atomic64CS.mutex); }
void lock_leave() { pthread_mutex_unlock(&Atomic64CS.mutex); }
void lock_destroy() {}

}  // namespace plc::platform
