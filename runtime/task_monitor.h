// task_monitor.h - the PLC thread's side of the task monitor
// (plc_main_task_monitor.cpp); hosts read it through GetCycleStatistics.
#pragma once

#include "platform/platform.h"

namespace plc {

// The PLC thread / no / nothing. Called once at the end of every cycle, the
// final one included, with what the wait before it observed; reads the end
// stamp first. `timer_expiry` is false for the final cycle after the stop,
// which no expiry woke: it counts in cycles and execution time only.
void record_cycle(const platform::timer_wake &wake, bool timer_expiry);

// The PLC thread / no / the stamp to hand back. Brackets the wake of a host
// thread that waits for the cycle (the debug sample given to the debug
// thread, a Python request's thread woken): the time between the two calls
// counts as the cycle's hand-off, apart from the program's own time.
int64_t hand_off_begin();
void hand_off_end(int64_t begun_ns);

}  // namespace plc
