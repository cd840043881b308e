// schedule_points.h - places in the lock-free paths where a test may step in.
//
// Some interleavings of a lock-free path (a reader between its two loads of
// a cursor, a writer between its reservation and its first byte) are what
// its ordering is for, yet real threads meet them only by chance. At each
// such place the code names a schedule point. In the sim backend's builds
// (PLC_SCHEDULE_POINTS) the point calls the hook a test installed
// (platform/sim.h), which may run other steps there, on this or another
// thread; in every other build it is nothing at all.
#pragma once

namespace plc {

enum class schedule_point {
    log_reader_between_cursor_halves,  // GetLogMessage: offset half read, count half not yet
    log_reader_cursor_read,            // GetLogMessage: cursor read, no header read yet
    log_writer_reserved,               // LogMessage: reservation made, no byte written yet
    debug_sample_handed_off,           // __publish_debug: debug thread woken, hand-off not yet counted
};

#if defined(PLC_SCHEDULE_POINTS)
void schedule_point_reached(schedule_point point);  // platform/sim_schedule_points.cpp
#define PLC_SCHEDULE_POINT(point) ::plc::schedule_point_reached(::plc::schedule_point::point)
#else
#define PLC_SCHEDULE_POINT(point) ((void)0)
#endif

}  // namespace plc
