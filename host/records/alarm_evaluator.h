// alarm_evaluator.h - one alarm's condition, delays and state, fed one
// sample at a time. Plain logic, no threads: the alarm manager runs it on its
// own thread; tests feed it samples directly.
//
// The condition, with its deadband (ordered comparisons only):
//   >  L  on when v >  L, off again when v <= L - D     (>= alike: v >= L, v < L - D)
//   <  L  on when v <  L, off again when v >= L + D     (<= alike: v <= L, v > L + D)
//   == L, != L, TRUE, FALSE: on and off at the limit itself
// The on-delay (off-delay) asks the condition to hold on (off) for that long,
// counted in PLC cycles from the first sample that showed it, before the
// alarm raises (clears); a sample against it in between starts the count anew.
//
// States and what moves them (every arrow is one stored transition):
//
//   state                   raised                  cleared                 acknowledged
//   normal                  active-unacknowledged*  -                       -
//   active-unacknowledged   -                       cleared-unacknowledged  active-acknowledged
//   active-acknowledged     -                       normal                  -
//   cleared-unacknowledged  active-unacknowledged   -                       normal
//   (* active-acknowledged when the alarm needs no acknowledgement)
//
// A log alarm raises on each CRITICAL message and clears at once (the
// message is an event, not a condition), so it waits as cleared-unacknowledged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records_access.h"
#include "records_settings.h"

namespace host::records {

enum class AlarmEvent { raised, cleared };

struct AlarmChange {
    AlarmEvent event;
    AlarmState state;     // after the change
    uint32_t tick;
    uint32_t gap_cycles;  // cycles not seen while the change was being decided
};

class AlarmEvaluator {
public:
    AlarmEvaluator(const AlarmDefinition &definition, uint64_t period_ns);
    // The PLC's cycle time, once the runtime knows it (delays count cycles).
    void set_period(uint64_t period_ns);

    // The state stored before a restart.
    void restore(AlarmState state);

    // One sample of the alarm's variable: `gap_cycles` cycles ran unseen
    // since the previous sample. A change when the alarm raises or clears.
    std::optional<AlarmChange> feed(uint32_t tick, int64_t value, uint32_t gap_cycles);
    // A log alarm's message: raised, then cleared at once (two calls).
    AlarmChange log_event(uint32_t tick, AlarmEvent event) { return change(event, tick, 0); }
    // The PLC started again (its ticks count from 0): a delay under way
    // starts anew with the next sample.
    void forget_pending() { pending_ = false; }
    // False (and nothing changes) when the alarm waits for no acknowledgement.
    bool acknowledge();

    AlarmState state() const { return state_; }
    const AlarmDefinition &definition() const { return definition_; }
    // Cycles a delay of `ms` lasts at `period_ns` (rounded up; 0 for none).
    static uint32_t delay_cycles(int64_t ms, uint64_t period_ns);

private:
    bool condition(int64_t value) const;
    AlarmChange change(AlarmEvent event, uint32_t tick, uint32_t gap);

    AlarmDefinition definition_;
    uint32_t on_cycles_, off_cycles_;
    AlarmState state_ = AlarmState::normal;
    bool active_ = false;       // the delayed condition: the alarm is raised
    bool pending_ = false;      // the raw condition differs from active_ since pending_tick_
    uint32_t pending_tick_ = 0;
    uint32_t pending_gap_ = 0;
};

// The value of a row's bytes as a number (BOOL 0/1, SINT, TIME ns).
int64_t row_number(uint32_t type_code, const uint8_t *bytes);
// The message with "{value}" filled in.
std::string alarm_message(const std::string &message, const std::string &value);

}  // namespace host::records
