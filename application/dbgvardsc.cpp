// dbgvardsc.cpp - the variable table of the program instance.
// (Placeholder until the application lands: one skipped row.)
#include "runtime.h"

const variable_descriptor dbgvardsc[] = {{nullptr, TYPE_NONE}};
const uint32_t dbgvardsc_size = 1;
