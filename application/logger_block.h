// logger_block.h - the LOGGER function block: on each rising edge of SEND it
// logs the current characters of TEXT into the ring of level SEVERITY.
//
// Runs on the PLC thread, as part of the POU that owns the instance. The
// debugger may force any of its cells from a host thread meanwhile; every
// access goes through the relaxed cell helpers of iec.h.
#pragma once

#include "iec.h"

// The log level enumeration: LOG_CRITICAL 0, LOG_WARNING 1, LOG_INFO 2,
// LOG_DEBUG 3, held as a 32-bit value.
using LOGLEVEL = int32_t;

// Declaration order: EN, ENO, SEND, TEXT, SEVERITY, SEND_PREV. SEND_PREV is
// the block's only state: SEND as it was at the previous enabled call.
struct LOGGER {
    iec::Cell<iec::BOOL> EN;
    iec::Cell<iec::BOOL> ENO;
    iec::Cell<iec::BOOL> SEND;
    iec::Cell<iec::STRING> TEXT;
    iec::Cell<LOGLEVEL> SEVERITY;
    iec::Cell<iec::BOOL> SEND_PREV;
};
