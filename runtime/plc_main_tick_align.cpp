// plc_main_tick_align.cpp - alignment of the cycle to an external master tick.
//
// The host calls align_tick at the master's events. A run of calls with a
// negative argument measures the master's mean interval (Tsync); afterwards
// every call with 0 or more re-arms the cycle timer so that the next cycle
// starts at a computed moment and later ones follow at a corrected period,
// placed phase_percent hundredths of a period before the master's event.
//
// calibration_count is the state of a three-state machine:
//
//   state            value       negative call                 call with 0 or more
//   ---------------  ----------  ----------------------------  -------------------------------
//   not calibrated   -1 (start)  open: cal_begin := now, -> 0  nothing, not even the timer
//   measuring        0 or more   count: +1                     close, -> -2 (or -1, see below),
//                                                              then align in the same call
//   calibrated       -2          open a new measurement, -> 0  align
//
// Nothing else changes the state: start, stop and alignments that arm nothing
// leave it as it is.
//
// Arithmetic: times are nanosecond counts in 64 bits, every division truncates
// toward zero, and the steps stated on unsigned values (the quotient giving
// Nticks, the remainders giving FreqCorr) are taken on unsigned values.
//
// Threads. align_tick runs on one host thread at a time (the host's contract);
// its own state is touched by no other thread and needs no lock. It reads the
// PLC thread's __CURRENT_TIME and __tick through plc::current_time() and
// plc::current_tick(), which see both fields of the stamp from one cycle, and
// re-arms the timer while the PLC thread may be waiting on it, which the timer
// accepts.
#include <cstdint>

#include "runtime.h"

namespace {

constexpr int32_t not_calibrated = -1;
constexpr int32_t calibrated = -2;
constexpr int64_t ns_per_second = 1'000'000'000;

// The state of the measurement and of the alignment; all of it survives
// stopPLC and startPLC.
int32_t calibration_count = not_calibrated;
plc_timespec cal_begin = {0, 0};
int64_t Tsync = 0;      // mean master interval, ns
int32_t Nticks = 0;     // whole tick periods per master interval
int64_t FreqCorr = 0;   // remainder correction, ns
uint32_t last_tick = 0; // __tick at the last alignment made while Nticks <= 0

// The 32-bit difference of two stamp fields, wrapping as the stored fields do.
int32_t field_difference(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Nanoseconds from `from` to `to`. The seconds difference is widened to 64
// bits before the multiplication, so the result is exact for any span the
// 32-bit seconds can hold (a 32-bit product would wrap after about 2.147 s).
int64_t span_ns(plc_timespec from, plc_timespec to) {
    return static_cast<int64_t>(field_difference(to.tv_sec, from.tv_sec)) * ns_per_second +
           field_difference(to.tv_nsec, from.tv_nsec);
}

// A 64-bit product that wraps instead of overflowing; it stays exact for every
// phase and interval of a sane measurement.
int64_t product(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

uint64_t tick_period() {
    // startPLC has replaced a zero tick period by 1 ms before any alignment
    // can arm the timer; a measurement closed before any start uses the same
    // value rather than dividing by zero.
    return common_ticktime__ != 0 ? common_ticktime__ : 1'000'000;
}

// Closes the measurement opened at cal_begin. A measurement whose span is not
// positive (all calls within one millisecond, or the clock stepped back while
// it ran) would give Tsync <= 0: a remainder by zero, or a backward step read
// as a huge unsigned interval that arms the cycle with an absurd period. Such
// a measurement is discarded: the state goes back to not calibrated, the
// previous results stay as they were, and the caller arms nothing.
bool close_measurement() {
    plc_timespec now;
    PLC_GetTime(&now);
    int64_t intervals = static_cast<int64_t>(calibration_count) + 1;
    int64_t tsync = span_ns(cal_begin, now) / intervals;
    if (tsync <= 0) {
        calibration_count = not_calibrated;
        return false;
    }
    uint64_t period = tick_period();
    auto unsigned_tsync = static_cast<uint64_t>(tsync);
    Tsync = tsync;
    Nticks = static_cast<int32_t>(static_cast<uint32_t>(unsigned_tsync / period));
    if (Nticks > 0)
        FreqCorr = static_cast<int64_t>(unsigned_tsync % period);
    else
        // The master interval is shorter than one tick period: tick period +
        // FreqCorr is the smallest whole multiple of Tsync above the tick period.
        FreqCorr = static_cast<int64_t>(unsigned_tsync - period % unsigned_tsync);
    calibration_count = calibrated;
    return true;
}

// Re-arms the cycle timer so that the next cycle starts one tick length after
// the start of the current one and later cycles follow every repeat period.
void align(int32_t phase_percent) {
    plc_timespec now;
    PLC_GetTime(&now);
    int64_t elapsed = span_ns(plc::current_time(), now);
    auto period = static_cast<int64_t>(tick_period());
    int64_t tick_length;
    int64_t repeat_period;
    if (Nticks > 0) {
        // Phase error and remainder are spread over the Nticks cycles up to
        // the master's next event; with one cycle per event the timer repeats
        // at the corrected period and only the first delay carries the error.
        int64_t corrected_period = period + FreqCorr / Nticks;
        int64_t phase_offset = product(phase_percent, corrected_period) / 100;
        tick_length = period + (elapsed - phase_offset + FreqCorr) / Nticks;
        repeat_period = Nticks == 1 ? corrected_period : tick_length;
    } else {
        // Several master events per cycle: at most one alignment per cycle.
        uint32_t tick = plc::current_tick();
        if (tick <= last_tick) return;
        last_tick = tick;
        tick_length = elapsed - product(phase_percent, Tsync) / 100 + FreqCorr + period;
        repeat_period = tick_length;
    }
    // A negative first delay starts the next cycle at once. A negative repeat
    // period (a phase of far more than a whole period, or the clock stepped
    // back since the cycle's start) would read as a huge unsigned period and
    // all but stop the PLC; it gets the 1 ms floor that PLC_SetTimer gives
    // every period below one millisecond.
    if (repeat_period < 0) repeat_period = 0;
    PLC_SetTimer(static_cast<uint64_t>(tick_length - elapsed), static_cast<uint64_t>(repeat_period));
}

}  // namespace

extern "C" void align_tick(int phase_percent) {
    if (phase_percent < 0) {
        // Open a measurement (also a restart after calibration) or count a call.
        if (calibration_count < 0) {
            PLC_GetTime(&cal_begin);
            calibration_count = 0;
        } else {
            ++calibration_count;
        }
        return;
    }
    if (calibration_count == not_calibrated) return;
    if (calibration_count >= 0 && !close_measurement()) return;
    align(phase_percent);
}
