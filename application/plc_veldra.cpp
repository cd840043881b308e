// plc_veldra.cpp - the program PLC_VELDRA.
//
// OUT_A and OUT_B are switched on for 3 s in turn, each followed by a 1 s
// PAUSE; FLIP inverts on every cycle and, at the end of each pause, picks the
// next output (OUT_A when the cycle that sees PAUSE fall is odd).
//
// Runs on the PLC thread only. PAUSE and FLIP are read with the previous
// cycle's values until the last two statements replace them.
#include "Res0.h"
#include "standard_functions.h"

using namespace iec;

extern "C" {

void PLC_VELDRA_init__(PLC_VELDRA *data__, BOOL retain) {
    init(data__->FLIP, 1, retain);
    init(data__->OUT_A, 0, retain);
    init(data__->PAUSE, 0, retain);
    init(data__->OUT_B, 0, retain);
    TOF_init__(&data__->TOF1, retain);
    F_TRIG_init__(&data__->F_TRIG1, retain);
    F_TRIG_init__(&data__->F_TRIG2, retain);
    TOF_init__(&data__->TOF2, retain);
    F_TRIG_init__(&data__->F_TRIG3, retain);
    TOF_init__(&data__->TOF3, retain);
    AND_VAR_F_init__(&data__->AND_VAR_F1, retain);
    B_TO_W_ON_OFF_init__(&data__->B_TO_W_ON_OFF1, retain);
    AND_VAR_T_init__(&data__->AND_VAR_T1, retain);
    init(data__->OUT_ANY, 0, retain);
}

void PLC_VELDRA_body__(PLC_VELDRA *data__) {
    // OUT_A: PAUSE fell while FLIP is TRUE.
    write(data__->F_TRIG1.CLK, read(data__->PAUSE));
    F_TRIG_body__(&data__->F_TRIG1);
    write(data__->AND_VAR_T1.B_IN1, read(data__->F_TRIG1.Q));
    write(data__->AND_VAR_T1.B_IN2, read(data__->FLIP));
    AND_VAR_T_body__(&data__->AND_VAR_T1);
    write(data__->TOF1.IN, read(data__->AND_VAR_T1.B_OUT));
    write(data__->TOF1.PT, seconds(3));
    TOF_body__(&data__->TOF1);
    write(data__->OUT_A, read(data__->TOF1.Q));

    // OUT_B: PAUSE fell while FLIP is FALSE.
    write(data__->F_TRIG3.CLK, read(data__->PAUSE));
    F_TRIG_body__(&data__->F_TRIG3);
    write(data__->AND_VAR_F1.B_IN1, read(data__->F_TRIG3.Q));
    write(data__->AND_VAR_F1.B_IN2, read(data__->FLIP));
    AND_VAR_F_body__(&data__->AND_VAR_F1);
    write(data__->TOF3.IN, read(data__->AND_VAR_F1.B_OUT));
    write(data__->TOF3.PT, seconds(3));
    TOF_body__(&data__->TOF3);
    write(data__->OUT_B, read(data__->TOF3.Q));

    // PAUSE: an output fell.
    write_result(data__->OUT_ANY, [&] { return OR__BOOL__BOOL(1, nullptr, 2, read(data__->OUT_B), read(data__->OUT_A)); });
    write(data__->F_TRIG2.CLK, read(data__->OUT_ANY));
    F_TRIG_body__(&data__->F_TRIG2);
    write(data__->TOF2.IN, read(data__->F_TRIG2.Q));
    write(data__->TOF2.PT, seconds(1));
    TOF_body__(&data__->TOF2);

    // PAUSE follows TOF2; FLIP inverts.
    write(data__->B_TO_W_ON_OFF1.B_IN1, read(data__->TOF2.Q));
    write(data__->B_TO_W_ON_OFF1.B_IN2, read(data__->FLIP));
    B_TO_W_ON_OFF_body__(&data__->B_TO_W_ON_OFF1);
    write(data__->PAUSE, read(data__->B_TO_W_ON_OFF1.B_OUT1));
    write(data__->FLIP, read(data__->B_TO_W_ON_OFF1.B_OUT2));
}

}  // extern "C"
