// alarm_store.h - the alarm journal, one interface over its backends: SQLite
// (sqlite_alarm_store.h, the embedded default) and PostgreSQL
// (postgres_alarm_store.h, a fleet's shared server). It keeps the current
// state of every alarm (so it comes back after a restart) and every
// transition; the alarm manager and the queries know only this.
//
// Threads: one store per connection; the alarm manager's writer thread owns
// its writing store, readers (the web API, `alarms` at the prompt) use one
// of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records_access.h"
#include "store_location.h"

namespace host::records {

class AlarmStore {
public:
    virtual ~AlarmStore() = default;
    // The states stored, by alarm name. False with `error` when the store
    // cannot answer (then `out` is empty).
    virtual bool load_states(std::map<std::string, AlarmView> &out, std::string &error) = 0;
    // One transaction: the transitions appended (their ids set) and the
    // views they leave stored. False with `error` on failure (nothing kept).
    virtual bool write(std::vector<AlarmTransition> &transitions, const std::vector<AlarmView> &views,
                       std::string &error) = 0;
    // Transitions with time_ms in [from, to], newest first, at most `limit`.
    virtual std::vector<AlarmTransition> history(int64_t from_ms, int64_t to_ms, std::size_t limit) = 0;
};

// Opens the journal `where` names: a PostgreSQL URL, or else a SQLite file.
// Null with `error` as open_history_store (history_store.h).
std::unique_ptr<AlarmStore> open_alarm_store(const StoreLocation &where, bool read_only, std::string &error);

// The state a stored name stands for ("normal" for any other text).
AlarmState alarm_state_of(const std::string &text);

}  // namespace host::records
