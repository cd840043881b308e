// alarm_store.cpp - opening the alarm journal by location (alarm_store.h).
#include "alarm_store.h"

#include "sqlite_alarm_store.h"
#if defined(PLC_HOST_HAVE_POSTGRES)
#include "postgres_alarm_store.h"
#endif

namespace host::records {

AlarmState alarm_state_of(const std::string &text) {
    for (AlarmState s : {AlarmState::active_unacknowledged, AlarmState::active_acknowledged,
                         AlarmState::cleared_unacknowledged})
        if (text == alarm_state_name(s)) return s;
    return AlarmState::normal;
}

std::unique_ptr<AlarmStore> open_alarm_store(const StoreLocation &where, bool read_only, std::string &error) {
    if (is_postgres_url(where.database)) {
#if defined(PLC_HOST_HAVE_POSTGRES)
        auto store = std::make_unique<PostgresAlarmStore>(where);
        if (std::string e = store->open(); !e.empty()) {
            error = e;
            return nullptr;
        }
        return store;
#else
        error = "this plc-host is built without PostgreSQL (apt-get install libpq-dev and build again)";
        return nullptr;
#endif
    }
    auto store = std::make_unique<SqliteAlarmStore>();
    if (std::string e = store->open(where.database, read_only); !e.empty()) {
        error = e;
        return nullptr;
    }
    return store;
}

}  // namespace host::records
