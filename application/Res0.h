// Res0.h - the POU records of resource RES0 and the entry points of its
// standard blocks.
//
// A function block record holds EN, ENO, the inputs, the outputs and the
// internal variables (constants and embedded instances included), each group
// in declaration order; a program record holds its variables in declaration
// order. Every variable is an iec::Cell. Where a block declares internal
// variables before its outputs, its `_init__` and its rows in the variable
// table follow the declaration order noted under the record.
//
// The records are named as the IEC types they stand for and live in the
// global namespace, so that the forward declarations of the public header
// name the same types.
#pragma once

#include "iec.h"

// ---- standard blocks (internal to the resource) --------------------------------

// Falling-edge detector. WAS_LOW is NOT CLK of the previous execution and is
// always retained; its initial FALSE acts as though CLK had been TRUE before.
struct F_TRIG {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::BOOL> CLK;
    iec::Cell<iec::BOOL> Q;
    iec::Cell<iec::BOOL> WAS_LOW;
};

// Off-delay timer. PHASE: 0 idle, 1 delay running, 2 delay elapsed.
struct TOF {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::BOOL> IN;
    iec::Cell<iec::TIME> PT;
    iec::Cell<iec::BOOL> Q;
    iec::Cell<iec::TIME> ET;
    iec::Cell<iec::SINT> PHASE;
    iec::Cell<iec::BOOL> LAST_IN;
    iec::Cell<iec::TIME> NOW;
    iec::Cell<iec::TIME> FALL_TIME;
};

void F_TRIG_init__(F_TRIG *data__, iec::BOOL retain);
void F_TRIG_body__(F_TRIG *data__);
void TOF_init__(TOF *data__, iec::BOOL retain);
void TOF_body__(TOF *data__);

// ---- project blocks -----------------------------------------------------------

// W_TO_B_OFF and W_TO_B_ON share one record. Declaration order: EN, ENO,
// W_IN, LIMIT, SEL_RESULT, K_FALSE, K_TRUE, B_OUT.
struct W_TO_B_RECORD {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::WORD> W_IN;
    iec::Cell<iec::BOOL> B_OUT;
    iec::Cell<iec::WORD> LIMIT;
    iec::Cell<iec::BOOL> SEL_RESULT;
    iec::Cell<iec::BOOL> K_FALSE;
    iec::Cell<iec::BOOL> K_TRUE;
};
struct W_TO_B_OFF : W_TO_B_RECORD {};
struct W_TO_B_ON : W_TO_B_RECORD {};

// Declaration order: EN, ENO, B_IN, SEL_RESULT, K_ZERO, K_ONES, W_OUT.
struct B_TO_W_ON {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::BOOL> B_IN;
    iec::Cell<iec::WORD> W_OUT;
    iec::Cell<iec::WORD> SEL_RESULT;
    iec::Cell<iec::WORD> K_ZERO;
    iec::Cell<iec::WORD> K_ONES;
};

// Declaration order: EN, ENO, B_IN1, B_IN2, SEL_RESULT1, K_TRUE2, K_FALSE2,
// SEL_RESULT2, K_FALSE1, K_TRUE1, B_OUT1, B_OUT2.
struct B_TO_W_ON_OFF {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::BOOL> B_IN1;
    iec::Cell<iec::BOOL> B_IN2;
    iec::Cell<iec::BOOL> B_OUT1;
    iec::Cell<iec::BOOL> B_OUT2;
    iec::Cell<iec::BOOL> SEL_RESULT1;
    iec::Cell<iec::BOOL> K_TRUE2;
    iec::Cell<iec::BOOL> K_FALSE2;
    iec::Cell<iec::BOOL> SEL_RESULT2;
    iec::Cell<iec::BOOL> K_FALSE1;
    iec::Cell<iec::BOOL> K_TRUE1;
};

// AND_VAR_T and AND_VAR_F share one record. Declaration order: EN, ENO, AUX,
// SEL_RESULT, B_IN1, B_IN2, K_MATCH1, K_MATCH2, K_FALSE, K_TRUE, B_OUT. AUX is
// declared but never used.
struct AND_VAR_RECORD {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::BOOL> B_IN1;
    iec::Cell<iec::BOOL> B_IN2;
    iec::Cell<iec::BOOL> B_OUT;
    iec::Cell<iec::BOOL> AUX;
    iec::Cell<iec::BOOL> SEL_RESULT;
    iec::Cell<iec::BOOL> K_MATCH1;
    iec::Cell<iec::BOOL> K_MATCH2;
    iec::Cell<iec::BOOL> K_FALSE;
    iec::Cell<iec::BOOL> K_TRUE;
};
struct AND_VAR_T : AND_VAR_RECORD {};
struct AND_VAR_F : AND_VAR_RECORD {};

// ---- the program ----------------------------------------------------------------

// Record order is declaration order.
struct PLC_VELDRA {
    iec::Cell<iec::BOOL> FLIP;
    iec::Cell<iec::BOOL> OUT_A;
    iec::Cell<iec::BOOL> PAUSE;
    iec::Cell<iec::BOOL> OUT_B;
    TOF TOF1;
    F_TRIG F_TRIG1;
    F_TRIG F_TRIG2;
    TOF TOF2;
    F_TRIG F_TRIG3;
    TOF TOF3;
    AND_VAR_F AND_VAR_F1;
    B_TO_W_ON_OFF B_TO_W_ON_OFF1;
    AND_VAR_T AND_VAR_T1;
    iec::Cell<iec::BOOL> OUT_ANY;
};
