// py_ext.cpp - the Python request exchange between Python blocks on the PLC
// thread and the host's Python thread.
//
// A block (PYTHON_EVAL, PYTHON_POLL, or the evaluator inside PYTHON_GEAR)
// puts its request into the one slot EvalFBs[0]; the host's Python thread,
// looping in PythonIterator, takes it, evaluates it without holding any
// lock, and hands the answer back in its next call; the block collects the
// answer at a later execution. The PLC thread never waits: it tries the lock
// once at the start of a cycle, and blocks queue and collect only in cycles
// that got it.
//
// Request state of one block (its REQUEST_STATE cell):
//
//   from           event                                 to             thread
//   EVAL_IDLE      block executes, PENDING, slot free    EVAL_QUEUED    PLC
//                  and no block asked for it before
//   EVAL_QUEUED    PythonIterator finds it in the slot   EVAL_TAKEN     Python
//   EVAL_TAKEN     the next PythonIterator call          EVAL_ANSWERED  Python
//                  (answer into MAILBOX, slot emptied)
//   EVAL_ANSWERED  block executes                        EVAL_IDLE      PLC
//                  (ANSWER := MAILBOX, DONE := TRUE; it may queue again at once)
//   EVAL_QUEUED or block executes and the slot does      EVAL_IDLE      PLC
//   EVAL_TAKEN     not name it (request lost, see I2)    (PENDING kept)
//
// Who touches what:
//
//   field                               PLC thread              Python thread
//   EvalFBs, Current_PLC_EvalFB,        under python_sem        under python_sem
//   Current_Python_EvalFB
//   REQUEST_STATE, MAILBOX of a block   under python_sem        under python_sem
//   Waiting_EvalFBs, Waiting_count,     under python_sem        never
//   Head_idle_cycles
//   EXECUTE, EXECUTE_PREV, PENDING,     always                  never
//   CAPTURED, DONE, ANSWER
//   request_text                        never                   always (its own)
//   PythonState                         writes, whole cycle     reads PY_STOPPING only
//
// Invariants:
//   I1  The PLC thread touches the slot, the indexes, the turn and a block's
//       REQUEST_STATE and MAILBOX only while PythonState has PY_LOCK_HELD,
//       that is while it holds python_sem; the Python thread only between its
//       LockPython and UnLockPython. The gate orders every hand-over, so
//       these fields are plain data.
//   I2  The slot names a block exactly while that block is EVAL_QUEUED or
//       EVAL_TAKEN: a block queues only into an empty slot, and the Python
//       thread empties the slot in the same locked step that marks the
//       answer. A block in one of these states that the slot does not name
//       has lost its request (it was restored from the retain file of an
//       earlier run, whose slot died with it).
//   I3  Nobody writes MAILBOX while the request is EVAL_TAKEN; the host gets
//       a terminated copy of it in request_text, so a request of the full 126
//       characters never needs a zero byte inside the cell.
//   I4  PythonState is written by the PLC thread during the run and by the
//       stop thread once the PLC thread has ended; the Python thread reads it
//       without the lock, only to see PY_STOPPING. Relaxed atomics suffice:
//       the wake-up through python_wait_sem orders the stop's store before
//       the woken thread's read.
//
// Every write to a block cell, on either thread, is a guarded write: a
// forced target keeps its forced value.
#include "py_ext.h"

#include <atomic>
#include <cstring>

#include "python_blocks.h"
#include "runtime.h"
#include "task_monitor.h"

namespace {

using namespace iec;

constexpr int32_t PY_LOCK_HELD = 0x01;     // this cycle holds python_sem
constexpr int32_t PY_WAKE_PENDING = 0x02;  // a request was queued in this cycle
constexpr int32_t PY_STOPPING = 0x04;      // the library is stopping

int32_t PythonState = 0;                      // I4
PYTHON_EVAL *EvalFBs[1] = {nullptr};          // the request slot (I1, I2)
uint32_t Current_PLC_EvalFB = 0;              // slot the PLC side fills: always 0
uint32_t Current_Python_EvalFB = 0;           // slot the Python side serves: always 0

// Several blocks share the one slot in the order they asked for it. A
// pending block that cannot queue (the slot is busy, or others wait before
// it) joins the waiting list; when the slot is free, only the oldest waiter
// may queue, at its next execution, however many cycles that takes, so a
// block executed only now and then is served beside one that polls in every
// cycle. A waiter that is no longer executed (its container skips it, EN
// FALSE) would bar the slot: once the oldest waiter has let the slot stand
// free for head_patience locked cycles while others wait behind it, it loses
// its place (it joins again at the end when it next executes). A block that
// executes while listed but no longer wants the slot leaves the list. With
// one block the list stays empty. More than wait_capacity waiters at once:
// the others wait unlisted and join as places free up.
constexpr uint32_t wait_capacity = 16;
constexpr uint32_t head_patience = 50;  // locked cycles, 1 s at 20 ms
PYTHON_EVAL *Waiting_EvalFBs[wait_capacity] = {};
uint32_t Waiting_count = 0;
uint32_t Head_idle_cycles = 0;  // locked cycles the oldest waiter left the free slot unused

// The text handed to the host: a terminated copy of the taken request's
// MAILBOX, valid until the next PythonIterator call (I3).
char request_text[STR_MAX_LEN + 1];

std::atomic<void (*)()> python_cycle_hook{nullptr};

int32_t state() { return plc::relaxed_load(PythonState); }

DINT request_state(const PYTHON_EVAL *b) { return read(b->REQUEST_STATE); }

bool slot_free() { return EvalFBs[Current_PLC_EvalFB] == nullptr; }

uint32_t waiting_place(const PYTHON_EVAL *b) {
    uint32_t i = 0;
    while (i < Waiting_count && Waiting_EvalFBs[i] != b) ++i;
    return i;  // Waiting_count when not listed
}

void leave_waiting_list(uint32_t place) {
    if (place >= Waiting_count) return;
    for (uint32_t i = place + 1; i < Waiting_count; ++i) Waiting_EvalFBs[i - 1] = Waiting_EvalFBs[i];
    Waiting_EvalFBs[--Waiting_count] = nullptr;
    if (place == 0) Head_idle_cycles = 0;
}

// True when `b` may put its request into the slot now; otherwise it waits,
// listed if there is room.
bool may_queue(PYTHON_EVAL *b) {
    const uint32_t place = waiting_place(b);
    if (slot_free() && (Waiting_count == 0 || place == 0)) {
        leave_waiting_list(place);
        return true;
    }
    if (place == Waiting_count && Waiting_count < wait_capacity) Waiting_EvalFBs[Waiting_count++] = b;
    return false;
}

// At the start of a locked cycle: the oldest waiter's patience (see above).
void age_waiting_list() {
    if (Waiting_count >= 2 && slot_free()) {
        if (++Head_idle_cycles > head_patience) leave_waiting_list(0);
    } else {
        Head_idle_cycles = 0;
    }
}

// A block restored in EVAL_QUEUED or EVAL_TAKEN whose request the slot does
// not hold (I2) goes back to EVAL_IDLE with PENDING as it was, so that its
// request is sent again instead of being waited for for ever.
void forget_lost_request(PYTHON_EVAL *b) {
    const DINT s = request_state(b);
    if ((s == EVAL_QUEUED || s == EVAL_TAKEN) && EvalFBs[Current_PLC_EvalFB] != b) write(b->REQUEST_STATE, EVAL_IDLE);
}

void collect_answer(int poll, PYTHON_EVAL *b) {
    if (request_state(b) == EVAL_ANSWERED) {
        write(b->ANSWER, read(b->MAILBOX));
        write(b->DONE, BOOL{1});
        write(b->REQUEST_STATE, EVAL_IDLE);
        if (!poll) write(b->PENDING, BOOL{0});
    } else if (poll) {
        write(b->DONE, BOOL{0});
    }
}

void queue_request(int poll, PYTHON_EVAL *b) {
    if (request_state(b) != EVAL_IDLE) return;
    if (!read(b->PENDING)) {
        leave_waiting_list(waiting_place(b));  // it no longer asks for the slot
        return;
    }
    if (!may_queue(b)) return;  // stays pending: a later locked cycle queues it
    EvalFBs[Current_PLC_EvalFB] = b;
    write(b->MAILBOX, read(b->CAPTURED));
    if (poll)
        write(b->PENDING, BOOL{0});
    else
        write(b->DONE, BOOL{0});
    write(b->REQUEST_STATE, EVAL_QUEUED);
    plc::relaxed_store(PythonState, state() | PY_WAKE_PENDING);
    Current_PLC_EvalFB = 0;
}

// The host's answer into b's MAILBOX, cut to 126 characters; null gives an
// empty answer. Bytes past the new length keep whatever they held.
void store_answer(PYTHON_EVAL *b, const char *answer) {
    STRING m = read(b->MAILBOX);
    int8_t n = 0;
    if (answer)
        while (n < STR_MAX_LEN && answer[n] != '\0') ++n;
    m.len = n;
    if (n > 0) std::memcpy(m.body, answer, static_cast<size_t>(n));
    write(b->MAILBOX, m);
}

char *hand_over(const PYTHON_EVAL *b) {
    const STRING m = read(b->MAILBOX);
    const int len = m.len < 0 ? 0 : (m.len > STR_MAX_LEN ? STR_MAX_LEN : m.len);
    std::memcpy(request_text, m.body, static_cast<size_t>(len));
    request_text[len] = '\0';
    return request_text;
}

}  // namespace

namespace plc::testing {

void set_python_cycle_hook(void (*hook)()) { python_cycle_hook.store(hook, std::memory_order_relaxed); }

}  // namespace plc::testing

extern "C" {

// Start thread, before the PLC thread exists / no / 0.
int __init_py_ext(int, char **) {
    Current_Python_EvalFB = 0;
    Current_PLC_EvalFB = 0;
    plc::relaxed_store(PythonState, int32_t{0});
    EvalFBs[0] = nullptr;
    for (PYTHON_EVAL *&w : Waiting_EvalFBs) w = nullptr;
    Waiting_count = 0;
    Head_idle_cycles = 0;
    return 0;
}

// Stop thread, after the PLC thread has ended / no / nothing. From here on
// every PythonIterator call returns null at once, until the next start.
void __cleanup_py_ext(void) {
    plc::relaxed_store(PythonState, PY_STOPPING);
    UnBlockPythonCommands();
}

// PLC thread, cycle start / no / nothing. A plain store: it also clears the
// previous cycle's PY_WAKE_PENDING.
void __retrieve_py_ext(void) {
    const bool held = TryLockPython() == 1;
    plc::relaxed_store(PythonState, held ? PY_LOCK_HELD : int32_t{0});
    if (held) age_waiting_list();
    if (auto hook = python_cycle_hook.load(std::memory_order_relaxed)) hook();
}

// PLC thread, cycle end / no / nothing. The wake-up is given before the lock
// is released, so a woken Python thread may block briefly in LockPython.
void __publish_py_ext(void) {
    const int32_t s = state();
    if (!(s & PY_LOCK_HELD)) return;
    if (s & PY_WAKE_PENDING) {
        const int64_t begun = plc::hand_off_begin();  // the host's cost (task monitor)
        UnBlockPythonCommands();
        plc::hand_off_end(begun);
    }
    // Between cycles no block may touch the slot (I1): say so before the
    // lock goes.
    plc::relaxed_store(PythonState, int32_t{0});
    UnLockPython();
}

// PLC thread, one enabled execution of a Python block / no / nothing.
void __PythonEvalFB(int poll, PYTHON_EVAL *data__) {
    const BOOL x = read(data__->EXECUTE);
    if (!x) write(data__->DONE, BOOL{0});
    const bool start = poll ? x != 0 : (x != 0 && !read(data__->EXECUTE_PREV));
    if (start && !read(data__->PENDING)) {
        write(data__->PENDING, BOOL{1});
        write(data__->CAPTURED, read(data__->COMMAND));
    }
    write(data__->EXECUTE_PREV, x);
    if (!(state() & PY_LOCK_HELD)) return;  // the rest waits for a cycle holding the lock
    forget_lost_request(data__);
    collect_answer(poll, data__);
    queue_request(poll, data__);
}

// Host Python thread / yes, until a request is queued or the library stops /
// the next request's text, or null when stopping. `answer` belongs to the
// request the previous call returned; it is copied before the call returns.
char *PythonIterator(char *answer, void **id) {
    if (state() & PY_STOPPING) return nullptr;
    LockPython();
    PYTHON_EVAL *b = EvalFBs[Current_Python_EvalFB];
    if (b && request_state(b) == EVAL_TAKEN) {
        store_answer(b, answer);
        EvalFBs[Current_Python_EvalFB] = nullptr;
        write(b->REQUEST_STATE, EVAL_ANSWERED);
        Current_Python_EvalFB = 0;
        b = EvalFBs[0];
    }
    // An answer with nothing taken (a first call) is dropped.
    while (!b || request_state(b) != EVAL_QUEUED) {
        // A slot entry that is neither queued nor taken can only come from a
        // forced REQUEST_STATE; it is withdrawn so the slot serves others.
        if (b) EvalFBs[Current_Python_EvalFB] = nullptr;
        UnLockPython();
        if (WaitPythonCommands() != 0) return nullptr;
        if (state() & PY_STOPPING) return nullptr;
        LockPython();
        b = EvalFBs[Current_Python_EvalFB];
    }
    write(b->REQUEST_STATE, EVAL_TAKEN);
    char *text = hand_over(b);
    if (id) *id = b;
    UnLockPython();
    return text;
}

}  // extern "C"
