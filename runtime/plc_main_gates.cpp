// plc_main_gates.cpp - the four gates, the debugger flag and the two
// compare-and-exchange operations.
//
// Gates (binary semaphores, see platform.h):
//   debug_sem        lock of the debug section. PLC thread: try only.
//   debug_wait_sem   signal "a sample is ready". Host debug thread waits.
//   python_sem       lock of the Python request slot. PLC thread: try only.
//   python_wait_sem  signal "a request is queued". Host Python thread waits.
// The PLC thread never waits on a gate, so holding python_sem (whole cycle)
// and debug_sem (inside the publish step) at once cannot deadlock.
//
// Debugger states as the host drives them:
//   state    __DEBUG  debug_sem        samples published
//   Off      0        free             no
//   Held     1        taken by host    no
//   Active   1        free             yes, when the buffer is free
//   suspendDebug(0): -> Held (waits while another thread holds the gate)
//   suspendDebug(1): -> Off  (likewise)
//   resumeDebug():   -> Active
#include "runtime.h"

extern "C" {
PLC_API IEC_BOOL __DEBUG = 0;
PLC_API plc_handle debug_sem = nullptr;
PLC_API plc_handle debug_wait_sem = nullptr;
PLC_API plc_handle python_sem = nullptr;
PLC_API plc_handle python_wait_sem = nullptr;
}

namespace {

namespace platform = plc::platform;

// The tick of the last transfer. Written before debug_wait_sem is released
// and read after a wait on it returned: the gate orders the two. Relaxed
// atomics still, since stopPLC's transfer may race a late cycle's.
uint32_t __debug_tick = 0;

void set_debug(IEC_BOOL on) { plc::relaxed_store(__DEBUG, on); }

}  // namespace

extern "C" {

int TryEnterDebugSection(void) {
    platform::gate *g = plc::gate_of(debug_sem);
    if (!platform::gate_try_take(g)) return 0;
    // __DEBUG is read by the PLC thread only while it holds debug_sem.
    if (plc::relaxed_load(__DEBUG) != 0) return 1;
    platform::gate_release(g);
    return 0;
}

void LeaveDebugSection(void) { platform::gate_release(plc::gate_of(debug_sem)); }

int suspendDebug(int disable) {
    platform::gate *g = plc::gate_of(debug_sem);
    platform::gate_take(g);
    set_debug(disable == 0 ? 1 : 0);
    if (disable != 0) platform::gate_release(g);
    return 0;
}

void resumeDebug(void) {
    set_debug(1);
    platform::gate_release(plc::gate_of(debug_sem));
}

int WaitDebugData(uint32_t *tick) {
    bool taken = platform::gate_take(plc::gate_of(debug_wait_sem));
    *tick = plc::relaxed_load(__debug_tick);
    return taken ? 0 : 1;
}

void InitiateDebugTransfer(void) {
    plc::relaxed_store(__debug_tick, plc::current_tick());
    platform::gate_release(plc::gate_of(debug_wait_sem));
}

int WaitPythonCommands(void) { return platform::gate_take(plc::gate_of(python_wait_sem)) ? 0 : 1; }

void UnBlockPythonCommands(void) { platform::gate_release(plc::gate_of(python_wait_sem)); }

int TryLockPython(void) { return platform::gate_try_take(plc::gate_of(python_sem)) ? 1 : 0; }

void UnLockPython(void) { platform::gate_release(plc::gate_of(python_sem)); }

void LockPython(void) { platform::gate_take(plc::gate_of(python_sem)); }

int32_t AtomicCompareExchange(int32_t *target, int32_t expected, int32_t replacement) {
    std::atomic_ref<int32_t>(*target).compare_exchange_strong(expected, replacement, std::memory_order_acq_rel,
                                                              std::memory_order_acquire);
    return expected;  // the value found: equal to `expected` when it was stored
}

// The hardware's 64-bit compare-and-exchange: indivisible against every
// access, which is stronger than the critical section requires. Atomic64CS
// is still prepared at load and exported for hosts that expect it.
int64_t AtomicCompareExchange64(int64_t *target, int64_t expected, int64_t replacement) {
    std::atomic_ref<int64_t>(*target).compare_exchange_strong(expected, replacement, std::memory_order_acq_rel,
                                                              std::memory_order_acquire);
    return expected;
}

// Load-time constructor and destructor: Atomic64CS exists from load to
// unload, independent of startPLC and stopPLC.
[[gnu::constructor]] void korvane_dll_init(void) { platform::lock_init(); }
[[gnu::destructor]] void korvane_dll_destroy(void) { platform::lock_destroy(); }

}  // extern "C"
