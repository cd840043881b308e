// posix_sync.cpp - gates, threads, the lock, file replacement and error
// numbers on POSIX.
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
// A gate is a mutex, a condition variable and a count of 0 or 1. `state`
// tells whether the slot is free, open or closed; every field is changed only
// under the gate's mutex, except `state`'s free -> open claim at creation.

struct gate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::atomic<int> state{0};  // 0 free, 1 open, 2 closed (reusable)
    int count = 0;
    int waiters = 0;
};

namespace {
constexpr int gate_pool_size = 8;
gate gate_pool[gate_pool_size];
}  // namespace

gate *gate_create(int initial_count) {
    if (fail_if_injected()) return nullptr;
    for (gate &g : gate_pool) {
        pthread_mutex_lock(&g.mutex);
        // A closed slot is reusable once its last waiter has left.
        bool usable = g.state.load() != 1 && g.waiters == 0;
        if (usable) {
            g.count = initial_count ? 1 : 0;
            g.state.store(1);
        }
        pthread_mutex_unlock(&g.mutex);
        if (usable) return &g;
    }
    last_error = ENOMEM;
    return nullptr;
}

bool gate_try_take(gate *g) {
    if (!g) return false;
    pthread_mutex_lock(&g->mutex);
    bool taken = g->state.load() == 1 && g->count == 1;
    if (taken) g->count = 0;
    pthread_mutex_unlock(&g->mutex);
    return taken;
}

bool gate_take(gate *g) {
    if (!g) return false;
    pthread_mutex_lock(&g->mutex);
    bool taken = false;
    if (g->state.load() == 1) {
        ++g->waiters;
        while (g->state.load() == 1 && g->count == 0) pthread_cond_wait(&g->cond, &g->mutex);
        --g->waiters;
        // A release made before the close still belongs to the thread that
        // was waiting for it: a transfer followed at once by the close of the
        // gate (as the stop does) wakes the waiter with success.
        taken = g->count == 1;
        g->count = 0;
    }
    pthread_mutex_unlock(&g->mutex);
    return taken;
}

void gate_release(gate *g) {
    if (!g) return;
    pthread_mutex_lock(&g->mutex);
    if (g->state.load() == 1 && g->count == 0) {
        g->count = 1;
        pthread_cond_signal(&g->cond);
    }
    pthread_mutex_unlock(&g->mutex);
}

void gate_close(gate *g) {
    if (!g) return;
    pthread_mutex_lock(&g->mutex);
    g->state.store(2);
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

// ---- files -----------------------------------------------------------------

// rename() replaces an existing target atomically.
void replace_file(const char *from, const char *to) { std::rename(from, to); }

// ---- errors ----------------------------------------------------------------

int error_number() { return last_error; }

// Backends record their own failures through this.
void set_error_number(int err) { last_error = err; }

}  // namespace plc::platform
