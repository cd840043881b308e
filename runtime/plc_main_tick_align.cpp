// plc_main_tick_align.cpp - alignment of the cycle to an external master tick.
// (Built by the tick alignment work; until then a call changes nothing.)
#include "runtime.h"

extern "C" void align_tick(int) {}
