// records_access.cpp - the one RecordsAccess of the process.
#include "records_access.h"

#include <atomic>

namespace host {

namespace {
std::atomic<RecordsAccess *> current{nullptr};
}

std::string_view alarm_state_name(AlarmState state) {
    switch (state) {
        case AlarmState::normal: return "normal";
        case AlarmState::active_unacknowledged: return "active-unacknowledged";
        case AlarmState::active_acknowledged: return "active-acknowledged";
        case AlarmState::cleared_unacknowledged: return "cleared-unacknowledged";
    }
    return "normal";
}

// Set before the front ends start, cleared after they stopped (main.cpp):
// acquire/release so a front end sees the records fully built.
RecordsAccess *records_access() { return current.load(std::memory_order_acquire); }
void set_records_access(RecordsAccess *records) { current.store(records, std::memory_order_release); }

}  // namespace host
