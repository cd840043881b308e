// standard_blocks.cpp - the standard blocks F_TRIG and TOF, internal to the
// resource (the extensible standard functions are in standard_functions.h).
//
// Runs on the PLC thread only. Every assignment is a guarded write and every
// read a plain (relaxed) read of the cell, so a value the debugger forces
// from a host thread flows on and is never overwritten.
#include "Res0.h"
#include "runtime.h"
#include "standard_functions.h"

using namespace iec;

// ---- F_TRIG ---------------------------------------------------------------------

void F_TRIG_init__(F_TRIG *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->CLK, 0, retain);
    init(data__->Q, 0, retain);
    init(data__->WAS_LOW, 0, retain);
    // The edge memory is retained whatever the caller asks: after a restart
    // with a valid retain file the detector continues where it stood.
    mark_retained(data__->WAS_LOW);
}

void F_TRIG_body__(F_TRIG *data__) {
    if (!enter_block(data__)) return;
    write(data__->Q, !read(data__->CLK) && !read(data__->WAS_LOW));
    write(data__->WAS_LOW, !read(data__->CLK));
}

// ---- TOF ------------------------------------------------------------------------

namespace {
constexpr SINT TOF_IDLE = 0;
constexpr SINT TOF_RUNNING = 1;
constexpr SINT TOF_ELAPSED = 2;
}  // namespace

void TOF_init__(TOF *data__, BOOL retain) {
    init(data__->EN, 1, retain);
    init(data__->ENO, 1, retain);
    init(data__->IN, 0, retain);
    init(data__->PT, seconds(0), retain);
    init(data__->Q, 0, retain);
    init(data__->ET, seconds(0), retain);
    init(data__->PHASE, TOF_IDLE, retain);
    init(data__->LAST_IN, 0, retain);
    init(data__->NOW, seconds(0), retain);
    init(data__->FALL_TIME, seconds(0), retain);
}

void TOF_body__(TOF *data__) {
    if (!enter_block(data__)) return;
    write(data__->NOW, plc::current_time());

    // The first matching case applies; `phase` is PHASE before any of them.
    const SINT phase = read(data__->PHASE);
    if (phase == TOF_IDLE && read(data__->LAST_IN) && !read(data__->IN)) {
        // IN fell: the delay starts now (ET keeps its value).
        write(data__->PHASE, TOF_RUNNING);
        write(data__->FALL_TIME, read(data__->NOW));
    } else if (read(data__->IN)) {
        write(data__->ET, seconds(0));
        write(data__->PHASE, TOF_IDLE);
    } else if (phase == TOF_RUNNING &&
               LE_TIME(1, nullptr, 2, time_add(read(data__->FALL_TIME), read(data__->PT)), read(data__->NOW))) {
        // PT is read here, at each execution: a change while the delay runs
        // moves the deadline.
        write(data__->PHASE, TOF_ELAPSED);
        write(data__->ET, read(data__->PT));
    } else if (phase == TOF_RUNNING) {
        write(data__->ET, time_sub(read(data__->NOW), read(data__->FALL_TIME)));
    }

    write(data__->Q, read(data__->IN) || read(data__->PHASE) == TOF_RUNNING);
    write(data__->LAST_IN, read(data__->IN));
}
