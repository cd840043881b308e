// plc_debugger.cpp - debug publication, forcing and retain passes.
// (Placeholder hooks until the debugger lands.)
#include "runtime.h"

extern "C" {
void __init_debug(void) {}
void __cleanup_debug(void) {}
void __retrieve_debug(void) {}
void __publish_debug(void) {}
}
