// sim.h - control of the deterministic test backend.
//
// The sim backend runs the real PLC thread, gates and locks; only time is
// simulated. The wall clock stands still until a test sets or advances it,
// and the cycle timer expires only when a test fires it. Arm calls are
// recorded, and any creation step can be made to fail. File calls go to the
// real files, but a test can fail, delay or record them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schedule_points.h"
#include "platform.h"

namespace plc::sim {

// Back to a fresh state: clock at 0, no injections, arm log empty.
void reset();

void set_wall_clock(int64_t seconds, int32_t millis);
// Time passes: the wall clock and the monotonic clock move on together.
void advance_ms(int64_t ms);
int64_t wall_clock_ms();

// The monotonic clock alone (ns, from 0 at reset), for the task monitor's
// figures: the timer schedules its expiries on it (first expiry the arm's
// delay after the arm call, then every period), and a wake-up is stamped with
// it when the expiry is consumed. Advancing it before a fire() makes that wake
// late; advancing it during a stall makes the cycle long.
void advance_monotonic_ns(int64_t ns);
int64_t monotonic_now_ns();

struct arm_call {
    int64_t due_100ns;
    int32_t period_ms;
};
std::vector<arm_call> arm_calls();
void clear_arm_calls();

// One expiry of the cycle timer. False when no armed timer exists.
bool fire();
// Blocks until the PLC thread waits on the timer with no expiry pending, or
// no timer is open. After fire(), this is the end of the cycle it started.
void wait_idle();
// One cycle: advance the clock, fire, wait until the cycle is done.
void cycle(int64_t advance = 20);

// Fail creation number `nth` (1-based: the gates, the timer, the thread, in
// startPLC's order) with error number `error`. Counts restart at reset().
void fail_creation(int nth, int error);
// Number of creations attempted since reset(), failed ones included.
int creations();
// Refuse every arm call from now on with `error` (0: accept again).
void fail_arm(int error);

// The next wake-up of the PLC thread stops before it returns from its wait,
// until release_stall(): a cycle that takes as long as the test wants.
void stall_next_wake();
void wait_stalled();
void release_stall();

// Called at every schedule point reached on any thread (schedule_points.h),
// until replaced; null removes it. The hook runs on the thread that reached
// the point and may block it there. Not cleared by reset().
using schedule_hook = void (*)(plc::schedule_point point);
void set_schedule_hook(schedule_hook hook);
// The retain store's file calls (platform.h). A recorded call keeps its path
// and, for a write, its bytes (for a replace, the target name).
struct file_call {
    platform::file_op op;
    std::string path;
    std::vector<uint8_t> data;
};
void record_file_calls(bool on);
std::vector<file_call> file_calls();
// Every call of kind `op` fails with `error` without touching the file,
// until called again with 0.
void fail_file_calls(platform::file_op op, int error);
// Calls of kind `op` wait, as on a device that does not answer, until the
// test lets them go (held = false).
void hold_file_calls(platform::file_op op, bool held);
// Blocks until a call of kind `op` waits in a hold.
void wait_file_call_held(platform::file_op op);

}  // namespace plc::sim
