// standard_functions.h - the extensible standard functions, internal to the
// resource. Call form (see iec.h): EN, ENO pointer or null, the number of
// inputs n, the first input, then the other n - 1 inputs as variable
// arguments (BOOL, UINT and WORD widened to int, TIME as a plc_timespec).
#pragma once

#include "iec.h"

iec::BOOL OR__BOOL__BOOL(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::BOOL in1, ...);
iec::BOOL AND__BOOL__BOOL(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::BOOL in1, ...);
iec::UINT ADD__UINT__UINT(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::UINT in1, ...);
iec::BOOL EQ__BOOL__UINT(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::UINT in1, ...);
iec::BOOL LE_TIME(iec::BOOL EN, iec::BOOL *ENO, iec::UINT n, iec::TIME in1, ...);
