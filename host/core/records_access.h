// records_access.h - what front ends may ask of the records (alarms and
// history) without depending on records/ itself.
//
// main.cpp sets the one instance before the front ends start and clears it
// after they stopped; a front end reads it per request (nullptr: plc-host
// runs without records, or was built without SQLite).
//
// Threads: every method may be called from any thread and never blocks the
// core's threads (they take the records' own locks, held briefly).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_result.h"

namespace host {

enum class AlarmState { normal, active_unacknowledged, active_acknowledged, cleared_unacknowledged };

std::string_view alarm_state_name(AlarmState state);  // "normal", "active-unacknowledged", ...

// One alarm as it stands now.
struct AlarmView {
    std::string name;
    AlarmState state = AlarmState::normal;
    int severity = 0;
    std::string message;       // with its value filled in
    std::string value;         // the value at the last transition, IEC text
    int64_t since_ms = 0;      // wall time of the last transition
    uint32_t tick = 0;         // tick of the last transition
    std::string ack_user;      // who acknowledged it (empty: nobody yet)
    int64_t shelved_until_ms = 0;  // 0: not shelved
    std::string shelved_by;
};

// One stored transition.
struct AlarmTransition {
    int64_t id = 0;
    std::string name;
    std::string event;         // "raised", "cleared", "acknowledged", "shelved", "unshelved"
    AlarmState state = AlarmState::normal;  // the state after it
    int severity = 0;
    std::string message, value, who;
    uint32_t tick = 0;
    int64_t time_ms = 0;
    uint32_t gap_cycles = 0;   // cycles the evaluation did not see right before it
};

struct HistoryPoint {
    int64_t time_ms;
    uint32_t tick;
    std::string value;  // IEC text
    double number;      // BOOL 0/1, SINT, TIME in ms
};

class RecordsAccess {
public:
    virtual ~RecordsAccess() = default;
    // Alarms (nothing when no [[alarm]] is configured).
    virtual CommandResult ack(const Origin &who, std::string_view name_or_all) = 0;
    virtual CommandResult shelve(const Origin &who, std::string_view name, int64_t for_ms) = 0;
    virtual std::vector<AlarmView> alarms() const = 0;
    virtual std::vector<AlarmTransition> alarm_history(int64_t from_ms, int64_t to_ms, std::size_t limit) const = 0;
    // Transitions as they are stored, on the alarm writer's thread: copy and
    // return (the same rule as the core's subscribers).
    using TransitionSubscriber = std::function<void(const AlarmTransition &)>;
    virtual uint64_t subscribe_alarms(TransitionSubscriber subscriber) = 0;
    virtual void unsubscribe_alarms(uint64_t id) = 0;
    // History: at most `points` points of `name` in [from_ms, to_ms],
    // reduced in the database. False with `error` when it cannot answer.
    virtual bool history(std::string_view name, int64_t from_ms, int64_t to_ms, std::size_t points,
                         std::vector<HistoryPoint> &out, std::string &error) const = 0;
};

RecordsAccess *records_access();
void set_records_access(RecordsAccess *records);

}  // namespace host
