// alarm_evaluator.cpp - one alarm's condition, delays and state (alarm_evaluator.h).
#include "alarm_evaluator.h"

#include "iec_values.h"
#include "variable_names.h"

namespace host::records {

// Decides from one sample at a time whether an alarm raises or clears, and keeps its
// acknowledgement state. The value is tested against a condition that depends on whether the alarm
// is raised already, and the state moves once the result has held for the delay. Delays are turned
// from milliseconds into cycles, rounded up: 25 ms at a period of 10 ms last 3 cycles, and without
// a known period they are 0. Two helpers read the number out of a row's bytes and fill the value
// into the message.
uint32_t AlarmEvaluator::delay_cycles(int64_t ms, uint64_t period_ns) {
    if (ms <= 0 || period_ns == 0) return 0;
    const uint64_t ns = static_cast<uint64_t>(ms) * 1'000'000;
    return static_cast<uint32_t>((ns + period_ns - 1) / period_ns);
}

AlarmEvaluator::AlarmEvaluator(const AlarmDefinition &definition, uint64_t period_ns)
    : definition_(definition),
      on_cycles_(delay_cycles(definition.on_delay_ms, period_ns)),
      off_cycles_(delay_cycles(definition.off_delay_ms, period_ns)) {}

void AlarmEvaluator::set_period(uint64_t period_ns) {
    on_cycles_ = delay_cycles(definition_.on_delay_ms, period_ns);
    off_cycles_ = delay_cycles(definition_.off_delay_ms, period_ns);
}

void AlarmEvaluator::restore(AlarmState state) {
    state_ = state;
    // Derived from the stored state, so that a condition still on after a restart does not raise
    // the alarm a second time.
    active_ = state == AlarmState::active_unacknowledged || state == AlarmState::active_acknowledged;
    pending_ = false;
}

bool AlarmEvaluator::condition(int64_t v) const {
    const int64_t limit = definition_.limit, band = definition_.deadband;
    // While raised, the condition holds until the value is past the deadband.
    switch (definition_.condition) {
        case AlarmCondition::is_true: return v != 0;
        case AlarmCondition::is_false: return v == 0;
        // With a limit of 100 and a deadband of 5, the alarm turns on at 101, holds down to 96 and
        // turns off at 95.
        case AlarmCondition::greater: return active_ ? v > limit - band : v > limit;
        case AlarmCondition::greater_equal: return active_ ? v >= limit - band : v >= limit;
        case AlarmCondition::less: return active_ ? v < limit + band : v < limit;
        case AlarmCondition::less_equal: return active_ ? v <= limit + band : v <= limit;
        case AlarmCondition::equal: return v == limit;
        case AlarmCondition::not_equal: return v != limit;
        // Log alarms change through log_event; no sample value turns them on.
        case AlarmCondition::log_critical: return false;
    }
    return false;
}

// Leaves active_ alone: feed sets it before the call, and log_event works without it.
AlarmChange AlarmEvaluator::change(AlarmEvent event, uint32_t tick, uint32_t gap) {
    if (event == AlarmEvent::raised)
        state_ = definition_.ack_required ? AlarmState::active_unacknowledged : AlarmState::active_acknowledged;
    else
        state_ = state_ == AlarmState::active_unacknowledged ? AlarmState::cleared_unacknowledged : AlarmState::normal;
    return {event, state_, tick, gap};
}

std::optional<AlarmChange> AlarmEvaluator::feed(uint32_t tick, int64_t value, uint32_t gap_cycles) {
    const bool on = condition(value);
    if (on == active_) {
        pending_ = false;
        return std::nullopt;
    }
    if (!pending_) {
        pending_ = true;
        pending_tick_ = tick;
        // Cycles unseen just before the first differing sample count too, since the condition may
        // have turned during them.
        pending_gap_ = gap_cycles;
    } else {
        pending_gap_ += gap_cycles;
    }
    // The cycles the condition has held: the first sample that showed it
    // counts as the start (samples are taken at the end of a cycle).
    const uint32_t held = tick - pending_tick_;
    // With a delay of 3 cycles and a first sample at tick 10, ticks 11 and 12 return nothing and
    // tick 13 makes the change. A delay of 0 makes it on the first sample.
    if (held < (on ? on_cycles_ : off_cycles_)) return std::nullopt;
    pending_ = false;
    active_ = on;
    return change(on ? AlarmEvent::raised : AlarmEvent::cleared, tick, pending_gap_);
}

bool AlarmEvaluator::acknowledge() {
    // active_ stays as it is, so an acknowledged alarm still clears by its condition.
    if (state_ == AlarmState::active_unacknowledged) state_ = AlarmState::active_acknowledged;
    else if (state_ == AlarmState::cleared_unacknowledged) state_ = AlarmState::normal;
    else return false;
    return true;
}

int64_t row_number(uint32_t type_code, const uint8_t *bytes) {
    switch (type_code) {
        case TYPE_BOOL: return bytes[0] != 0;
        case TYPE_SINT: return static_cast<int8_t>(bytes[0]);
        case TYPE_TIME: return time_value_ns(bytes);
        default: return 0;
    }
}

std::string alarm_message(const std::string &message, const std::string &value) {
    std::string out = message;
    // The search goes on behind the inserted text, so a value that itself contains "{value}" is
    // not expanded again and cannot loop forever.
    for (std::size_t at = out.find("{value}"); at != std::string::npos; at = out.find("{value}", at + value.size()))
        out.replace(at, 7, value);
    return out;
}

}  // namespace host::records
