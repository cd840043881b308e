// sqlite_alarm_store.h - the alarm journal in SQLite, the embedded default
// (alarm_store.h gives the contract).
//
// Tables: alarm_state (one row per alarm), alarm_transition (every
// transition, indexed by time).
#pragma once

#include "alarm_store.h"
#include "sqlite_database.h"

namespace host::records {

class SqliteAlarmStore final : public AlarmStore {
public:
    // Opens or creates the journal (WAL, synchronous NORMAL). The error
    // text, empty on success.
    std::string open(const std::string &path, bool read_only = false);
    bool load_states(std::map<std::string, AlarmView> &out, std::string &error) override;
    bool write(std::vector<AlarmTransition> &transitions, const std::vector<AlarmView> &views,
               std::string &error) override;
    std::vector<AlarmTransition> history(int64_t from_ms, int64_t to_ms, std::size_t limit) override;

private:
    SqliteDatabase db_;
    SqliteStatement insert_, upsert_;
};

}  // namespace host::records
