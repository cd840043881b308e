// project_blocks.cpp - the project's six function blocks.
//
// Each block selects one of two constant cells into a working cell and copies
// the working cell to its output. The constants are ordinary variables, so
// the debugger can watch and force them like any other cell. Runs on the PLC
// thread only; every assignment is a guarded write.
#include "Res0.h"

using namespace iec;

namespace {

// The initialisation the two blocks of each shared record have in common.
void init_w_to_b(W_TO_B_RECORD *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->W_IN, 0, retain);
    init(data__->LIMIT, 32753, retain);
    init(data__->SEL_RESULT, 0, retain);
    init(data__->K_FALSE, 0, retain);
    init(data__->K_TRUE, 1, retain);
    init(data__->B_OUT, 0, retain);
}

void init_and_var(AND_VAR_RECORD *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->AUX, 0, retain);
    init(data__->SEL_RESULT, 0, retain);
    init(data__->B_IN1, 0, retain);
    init(data__->B_IN2, 0, retain);
    init(data__->K_MATCH1, 1, retain);
    init(data__->K_MATCH2, 0, retain);
    init(data__->K_FALSE, 0, retain);
    init(data__->K_TRUE, 1, retain);
    init(data__->B_OUT, 0, retain);
}

}  // namespace

extern "C" {

// ---- W_TO_B_OFF: W_IN < LIMIT ------------------------------------------------------

void W_TO_B_OFF_init__(W_TO_B_OFF *data__, BOOL retain) { init_w_to_b(data__, retain); }

void W_TO_B_OFF_body__(W_TO_B_OFF *data__) {
    if (!enter_block(data__)) return;
    write(data__->SEL_RESULT, read(data__->W_IN) < read(data__->LIMIT) ? read(data__->K_TRUE) : read(data__->K_FALSE));
    write(data__->B_OUT, read(data__->SEL_RESULT));
}

// ---- W_TO_B_ON: W_IN > LIMIT -------------------------------------------------------

void W_TO_B_ON_init__(W_TO_B_ON *data__, BOOL retain) { init_w_to_b(data__, retain); }

void W_TO_B_ON_body__(W_TO_B_ON *data__) {
    if (!enter_block(data__)) return;
    write(data__->SEL_RESULT, read(data__->W_IN) > read(data__->LIMIT) ? read(data__->K_TRUE) : read(data__->K_FALSE));
    write(data__->B_OUT, read(data__->SEL_RESULT));
}

// ---- B_TO_W_ON: 65535 for TRUE, 0 for FALSE ------------------------------------------

void B_TO_W_ON_init__(B_TO_W_ON *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->B_IN, 0, retain);
    init(data__->SEL_RESULT, 0, retain);
    init(data__->K_ZERO, 0, retain);
    init(data__->K_ONES, 65535, retain);
    init(data__->W_OUT, 0, retain);
}

void B_TO_W_ON_body__(B_TO_W_ON *data__) {
    if (!enter_block(data__)) return;
    write(data__->SEL_RESULT, read(data__->B_IN) ? read(data__->K_ONES) : read(data__->K_ZERO));
    write(data__->W_OUT, read(data__->SEL_RESULT));
}

// ---- B_TO_W_ON_OFF: B_OUT1 = B_IN1, B_OUT2 = NOT B_IN2 ---------------------------------

void B_TO_W_ON_OFF_init__(B_TO_W_ON_OFF *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->B_IN1, 0, retain);
    init(data__->B_IN2, 0, retain);
    init(data__->SEL_RESULT1, 0, retain);
    init(data__->K_TRUE2, 1, retain);
    init(data__->K_FALSE2, 0, retain);
    init(data__->SEL_RESULT2, 0, retain);
    init(data__->K_FALSE1, 0, retain);
    init(data__->K_TRUE1, 1, retain);
    init(data__->B_OUT1, 0, retain);
    init(data__->B_OUT2, 0, retain);
}

void B_TO_W_ON_OFF_body__(B_TO_W_ON_OFF *data__) {
    if (!enter_block(data__)) return;
    write(data__->SEL_RESULT1, read(data__->B_IN1) ? read(data__->K_TRUE1) : read(data__->K_FALSE1));
    write(data__->B_OUT1, read(data__->SEL_RESULT1));
    write(data__->SEL_RESULT2, read(data__->B_IN2) ? read(data__->K_FALSE2) : read(data__->K_TRUE2));
    write(data__->B_OUT2, read(data__->SEL_RESULT2));
}

// ---- AND_VAR_T: both inputs equal K_MATCH1 ---------------------------------------------

void AND_VAR_T_init__(AND_VAR_T *data__, BOOL retain) { init_and_var(data__, retain); }

void AND_VAR_T_body__(AND_VAR_T *data__) {
    if (!enter_block(data__)) return;
    const bool match = read(data__->B_IN1) == read(data__->K_MATCH1) && read(data__->B_IN2) == read(data__->B_IN1);
    write(data__->SEL_RESULT, match ? read(data__->K_TRUE) : read(data__->K_FALSE));
    write(data__->B_OUT, read(data__->SEL_RESULT));
}

// ---- AND_VAR_F: B_IN1 = K_MATCH1 and B_IN2 = K_MATCH2 -----------------------------------

void AND_VAR_F_init__(AND_VAR_F *data__, BOOL retain) { init_and_var(data__, retain); }

void AND_VAR_F_body__(AND_VAR_F *data__) {
    if (!enter_block(data__)) return;
    const bool match =
        read(data__->B_IN1) == read(data__->K_MATCH1) && read(data__->B_IN2) == read(data__->K_MATCH2);
    write(data__->SEL_RESULT, match ? read(data__->K_TRUE) : read(data__->K_FALSE));
    write(data__->B_OUT, read(data__->SEL_RESULT));
}

}  // extern "C"
