// dbgvardsc.cpp - the variable table of the program instance RES0__INSTANCE0.
//
// The host names variables by row index, so the row order is binding: the
// program's variables in declaration order, each block instance's rows in
// its type's declaration order (which differs from its record order for the
// project blocks). Each row's type code follows from its cell's type.
// The table is constant-initialised: it is complete before any code runs.
#include "Res0.h"
#include "runtime.h"

namespace {

template <class T>
constexpr uint32_t type_code_of();
template <>
constexpr uint32_t type_code_of<iec::BOOL>() { return TYPE_BOOL; }
template <>
constexpr uint32_t type_code_of<iec::TIME>() { return TYPE_TIME; }
template <>
constexpr uint32_t type_code_of<iec::SINT>() { return TYPE_SINT; }

template <class T>
constexpr variable_descriptor row(iec::Cell<T> &cell) {
    return {&cell, type_code_of<T>()};
}

PLC_VELDRA &P = RES0__INSTANCE0;

}  // namespace

// The rows of one instance of each block type, in declaration order.
#define TOF_ROWS(I)                                                                                           \
    row(P.I.EN), row(P.I.ENO), row(P.I.IN), row(P.I.PT), row(P.I.Q), row(P.I.ET), row(P.I.PHASE),             \
        row(P.I.LAST_IN), row(P.I.NOW), row(P.I.FALL_TIME)
#define F_TRIG_ROWS(I) row(P.I.EN), row(P.I.ENO), row(P.I.CLK), row(P.I.Q), row(P.I.WAS_LOW)
#define AND_VAR_ROWS(I)                                                                                       \
    row(P.I.EN), row(P.I.ENO), row(P.I.AUX), row(P.I.SEL_RESULT), row(P.I.B_IN1), row(P.I.B_IN2),             \
        row(P.I.K_MATCH1), row(P.I.K_MATCH2), row(P.I.K_FALSE), row(P.I.K_TRUE), row(P.I.B_OUT)
#define B_TO_W_ON_OFF_ROWS(I)                                                                                 \
    row(P.I.EN), row(P.I.ENO), row(P.I.B_IN1), row(P.I.B_IN2), row(P.I.SEL_RESULT1), row(P.I.K_TRUE2),        \
        row(P.I.K_FALSE2), row(P.I.SEL_RESULT2), row(P.I.K_FALSE1), row(P.I.K_TRUE1), row(P.I.B_OUT1),        \
        row(P.I.B_OUT2)

namespace plc {

constinit const variable_descriptor dbgvardsc[84] = {
    row(P.FLIP), row(P.OUT_A), row(P.PAUSE), row(P.OUT_B),  // 0-3
    TOF_ROWS(TOF1),                                         // 4-13
    F_TRIG_ROWS(F_TRIG1),                                   // 14-18
    F_TRIG_ROWS(F_TRIG2),                                   // 19-23
    TOF_ROWS(TOF2),                                         // 24-33
    F_TRIG_ROWS(F_TRIG3),                                   // 34-38
    TOF_ROWS(TOF3),                                         // 39-48
    AND_VAR_ROWS(AND_VAR_F1),                               // 49-59
    B_TO_W_ON_OFF_ROWS(B_TO_W_ON_OFF1),                     // 60-71
    AND_VAR_ROWS(AND_VAR_T1),                               // 72-82
    row(P.OUT_ANY),                                         // 83
};
const uint32_t dbgvardsc_size = sizeof dbgvardsc / sizeof dbgvardsc[0];

}  // namespace plc
