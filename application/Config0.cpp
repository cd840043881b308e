// Config0.cpp - the configuration: one resource RES0 with one task TASK0.
// (Placeholder until the application lands: the task runs no program.)
#include "plc_veldra.h"

extern "C" {
PLC_API uint64_t common_ticktime__ = 20'000'000;
PLC_API uint32_t greatest_tick_count__ = 0;
PLC_API IEC_BOOL TASK0 = 0;

void RES0_init__(void) { TASK0 = 0; }
void RES0_run__(uint32_t) { TASK0 = 1; }
void config_init__(void) { RES0_init__(); }
void config_run__(uint32_t tick) { RES0_run__(tick); }
}
