// python_blocks.cpp - bodies and initialisation of PYTHON_EVAL, PYTHON_POLL
// and PYTHON_GEAR.
//
// Runs on the PLC thread only, as part of the POU that owns the instance.
// Every assignment is a guarded write; the exchange itself (trigger, capture,
// queue, collection) is __PythonEvalFB of runtime/py_ext.cpp.
#include "python_blocks.h"

#include "standard_functions.h"

using namespace iec;

extern "C" {

// ---- PYTHON_EVAL / PYTHON_POLL ---------------------------------------------------

void PYTHON_EVAL_init__(PYTHON_EVAL *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->EXECUTE, 0, retain);
    init(data__->COMMAND, STRING{}, retain);
    init(data__->DONE, 0, retain);
    init(data__->ANSWER, STRING{}, retain);
    init(data__->REQUEST_STATE, EVAL_IDLE, retain);
    init(data__->MAILBOX, STRING{}, retain);
    init(data__->CAPTURED, STRING{}, retain);
    init(data__->EXECUTE_PREV, 0, retain);
    init(data__->PENDING, 0, retain);
}

// Edge-triggered: one request per rising edge of EXECUTE.
void PYTHON_EVAL_body__(PYTHON_EVAL *data__) {
    if (!enter_block(data__)) return;
    __PythonEvalFB(0, data__);
}

void PYTHON_POLL_init__(PYTHON_POLL *data__, BOOL retain) { PYTHON_EVAL_init__(data__, retain); }

// Level-triggered: a new request whenever the previous one has been collected.
void PYTHON_POLL_body__(PYTHON_POLL *data__) {
    if (!enter_block(data__)) return;
    __PythonEvalFB(1, data__);
}

// ---- PYTHON_GEAR -----------------------------------------------------------------

void PYTHON_GEAR_init__(PYTHON_GEAR *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->PERIOD, 0, retain);
    init(data__->EXECUTE, 0, retain);
    init(data__->COMMAND, STRING{}, retain);
    init(data__->DONE, 0, retain);
    init(data__->ANSWER, STRING{}, retain);
    PYTHON_EVAL_init__(&data__->EVALUATOR, retain);
    init(data__->CYCLE_COUNT, 0, retain);
    init(data__->NEXT_COUNT, 0, retain);
    init(data__->PERIOD_REACHED, 0, retain);
    init(data__->NEXT_OR_ZERO, 0, retain);
    init(data__->FIRE, 0, retain);
}

// CYCLE_COUNT counts executions modulo PERIOD (modulo 65536 for PERIOD 0,
// through the UINT wrap of the sum); FIRE is one execution in PERIOD while
// EXECUTE is TRUE, and the embedded evaluator starts a request on each of its
// rising edges. EVALUATOR.EN is never assigned: it stays TRUE unless forced.
void PYTHON_GEAR_body__(PYTHON_GEAR *data__) {
    if (!enter_block(data__)) return;
    write_result(data__->NEXT_COUNT, [&] { return ADD__UINT__UINT(1, nullptr, 2, read(data__->CYCLE_COUNT), UINT{1}); });
    write_result(data__->PERIOD_REACHED,
                 [&] { return EQ__BOOL__UINT(1, nullptr, 2, read(data__->PERIOD), read(data__->NEXT_COUNT)); });
    write(data__->NEXT_OR_ZERO, read(data__->PERIOD_REACHED) ? UINT{0} : read(data__->NEXT_COUNT));
    write(data__->CYCLE_COUNT, read(data__->NEXT_OR_ZERO));
    write_result(data__->FIRE,
                 [&] { return AND__BOOL__BOOL(1, nullptr, 2, read(data__->PERIOD_REACHED), read(data__->EXECUTE)); });
    write(data__->EVALUATOR.EXECUTE, read(data__->FIRE));
    write(data__->EVALUATOR.COMMAND, read(data__->COMMAND));
    PYTHON_EVAL_body__(&data__->EVALUATOR);
    write(data__->DONE, read(data__->EVALUATOR.DONE));
    write(data__->ANSWER, read(data__->EVALUATOR.ANSWER));
}

}  // extern "C"
