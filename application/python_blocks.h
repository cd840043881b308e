// python_blocks.h - the Python function blocks: records and request states.
//
//   PYTHON_EVAL  evaluates COMMAND once per rising edge of EXECUTE
//   PYTHON_POLL  evaluates COMMAND again and again while EXECUTE is TRUE
//   PYTHON_GEAR  evaluates COMMAND once every PERIOD executions while
//                EXECUTE is TRUE, through an embedded PYTHON_EVAL
//
// The bodies run on the PLC thread. REQUEST_STATE and MAILBOX are shared with
// the host's Python thread under python_sem (see runtime/py_ext.cpp); every
// other cell is touched by the PLC thread only (and by the debugger, through
// the relaxed cell helpers of iec.h).
//
// The application's own program declares no instance of these blocks; they
// are built into every library for hosts and for application code to come.
#pragma once

#include "iec.h"

// Values of REQUEST_STATE: where the block's request stands in the exchange.
enum : iec::DINT {
    EVAL_IDLE = 0,      // no request in the exchange
    EVAL_QUEUED = 1,    // in the slot, waiting for the Python thread
    EVAL_TAKEN = 2,     // the Python thread is evaluating it
    EVAL_ANSWERED = 3,  // the answer is in MAILBOX, waiting to be collected
};

// Record order is declaration order.
struct PYTHON_EVAL {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::BOOL> EXECUTE;
    iec::Cell<iec::STRING> COMMAND;
    iec::Cell<iec::BOOL> DONE;
    iec::Cell<iec::STRING> ANSWER;
    iec::Cell<iec::DINT> REQUEST_STATE;
    iec::Cell<iec::STRING> MAILBOX;   // the request text, then its answer
    iec::Cell<iec::STRING> CAPTURED;  // COMMAND as it was when the request started
    iec::Cell<iec::BOOL> EXECUTE_PREV;
    iec::Cell<iec::BOOL> PENDING;     // started, not yet queued (POLL) / collected (EVAL)
};

// The same record as PYTHON_EVAL; only the body differs.
struct PYTHON_POLL : PYTHON_EVAL {};
static_assert(sizeof(PYTHON_POLL) == sizeof(PYTHON_EVAL));

// Record order is declaration order. The last four cells hold the results of
// the block's network, so they can be traced and forced like any other cell.
struct PYTHON_GEAR {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::UINT> PERIOD;
    iec::Cell<iec::BOOL> EXECUTE;
    iec::Cell<iec::STRING> COMMAND;
    iec::Cell<iec::BOOL> DONE;
    iec::Cell<iec::STRING> ANSWER;
    PYTHON_EVAL EVALUATOR;
    iec::Cell<iec::UINT> CYCLE_COUNT;
    iec::Cell<iec::UINT> NEXT_COUNT;
    iec::Cell<iec::BOOL> PERIOD_REACHED;
    iec::Cell<iec::UINT> NEXT_OR_ZERO;
    iec::Cell<iec::BOOL> FIRE;
};
