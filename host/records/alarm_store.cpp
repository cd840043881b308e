// alarm_store.cpp - opening the alarm journal by location (alarm_store.h).
#include "alarm_store.h"

#include "sqlite_alarm_store.h"
#if defined(PLC_HOST_HAVE_POSTGRES)
#include "postgres_alarm_store.h"
#endif

namespace host::records {

// Turns a stored state name back into its enum value by comparing it with what alarm_state_name
// gives for each other state, and opens the journal through open_backend with the backends this
// build has.
AlarmState alarm_state_of(const std::string &text) {
    for (AlarmState s : {AlarmState::active_unacknowledged, AlarmState::active_acknowledged,
                         AlarmState::cleared_unacknowledged})
        if (text == alarm_state_name(s)) return s;
    return AlarmState::normal;
}

std::unique_ptr<AlarmStore> open_alarm_store(const StoreLocation &where, bool read_only, std::string &error) {
#if defined(PLC_HOST_HAVE_POSTGRES)
    return open_backend<AlarmStore, SqliteAlarmStore, PostgresAlarmStore>(where, read_only, error);
#else
    // void fills the PostgreSQL slot when that backend is not built in.
    return open_backend<AlarmStore, SqliteAlarmStore, void>(where, read_only, error);
#endif
}

}  // namespace host::records
