// Config0.cpp - the configuration: one resource RES0 with one task TASK0 that
// runs the program instance RES0__INSTANCE0 on every tick.
//
// config_init__ runs on the host thread inside startPLC, before the PLC
// thread exists; config_run__ runs on the PLC thread only. TASK0 may be read
// by host threads at any time, hence its relaxed atomic stores.
#include "Res0.h"
#include "runtime.h"

extern "C" {

// Tick period in ns, in the library image: 20 ms.
PLC_API uint64_t common_ticktime__ = 20'000'000;
// 0: __tick wraps only at 2^32.
PLC_API uint32_t greatest_tick_count__ = 0;
PLC_API IEC_BOOL TASK0 = 0;
PLC_API PLC_VELDRA RES0__INSTANCE0;

void RES0_init__(void) {
    plc::relaxed_store(TASK0, IEC_BOOL{0});
    // The configuration never asks for the whole instance to be retained;
    // only the cells the POUs mark themselves carry the retain bit.
    PLC_VELDRA_init__(&RES0__INSTANCE0, 0);
}

// The task is due at every tick, so `tick` is not consulted: the body runs
// exactly once per call.
void RES0_run__(uint32_t) {
    plc::relaxed_store(TASK0, IEC_BOOL{1});
    PLC_VELDRA_body__(&RES0__INSTANCE0);
}

void config_init__(void) { RES0_init__(); }

void config_run__(uint32_t tick) { RES0_run__(tick); }

}  // extern "C"
