// alarm_store.h - the alarm journal in SQLite: the current state of every
// alarm (so it comes back after a restart) and every transition.
//
// Threads: one AlarmStore per connection; the alarm manager's writer thread
// owns its writing store, readers (the web API, `alarms` at the prompt) use
// a read-only one of their own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "records_access.h"
#include "sqlite_database.h"

namespace host::records {

class AlarmStore {
public:
    // Opens or creates the journal (WAL, synchronous NORMAL). The error
    // text, empty on success.
    std::string open(const std::string &path, bool read_only = false);
    // The states stored, by alarm name.
    std::map<std::string, AlarmView> load_states();
    // One transaction: the transitions appended (their ids set) and the
    // views they leave stored. False with `error` on failure (nothing kept).
    bool write(std::vector<AlarmTransition> &transitions, const std::vector<AlarmView> &views, std::string &error);
    // Transitions with time_ms in [from, to], newest first, at most `limit`.
    std::vector<AlarmTransition> history(int64_t from_ms, int64_t to_ms, std::size_t limit);

private:
    SqliteDatabase db_;
    SqliteStatement insert_, upsert_;
};

}  // namespace host::records
