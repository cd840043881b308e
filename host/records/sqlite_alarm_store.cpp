// sqlite_alarm_store.cpp - the alarm journal in SQLite (sqlite_alarm_store.h).
#include "sqlite_alarm_store.h"

#include <sqlite3.h>

namespace host::records {

namespace {

// Run at every writable open; IF NOT EXISTS keeps the rows but also leaves an existing table's
// columns as they are, so a column added here does not reach an older file. `id` as INTEGER
// PRIMARY KEY is SQLite's rowid, which write() relies on to learn the new ids. The name alone is
// the key of alarm_state, so a file serves one PLC.
constexpr const char *schema = R"(
CREATE TABLE IF NOT EXISTS alarm_state (
  name TEXT PRIMARY KEY, state TEXT NOT NULL, severity INTEGER NOT NULL, message TEXT NOT NULL,
  value TEXT NOT NULL, since_ms INTEGER NOT NULL, tick INTEGER NOT NULL, ack_user TEXT NOT NULL,
  shelved_until_ms INTEGER NOT NULL, shelved_by TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS alarm_transition (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, event TEXT NOT NULL, state TEXT NOT NULL,
  severity INTEGER NOT NULL, message TEXT NOT NULL, value TEXT NOT NULL, who TEXT NOT NULL,
  tick INTEGER NOT NULL, time_ms INTEGER NOT NULL, gap_cycles INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS alarm_transition_time ON alarm_transition (time_ms);
)";

}  // namespace

std::string SqliteAlarmStore::open(const std::string &path, bool read_only) {
    if (std::string e = db_.open(path, read_only); !e.empty()) return e;
    // WAL lets readers go on while a commit is written; with synchronous NORMAL a power cut may
    // lose the last commits but does not damage the file. A read-only open skips this, as both the
    // journal mode and the tables would need writing.
    if (!read_only && (!db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || !db_.exec(schema)))
        return db_.error();
    // A reader gets no insert_ or upsert_, so write() needs a store opened for writing.
    if (read_only) return {};
    insert_ = db_.prepare(
        "INSERT INTO alarm_transition (name, event, state, severity, message, value, who, tick, time_ms, gap_cycles) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    upsert_ = db_.prepare(
        "INSERT OR REPLACE INTO alarm_state (name, state, severity, message, value, since_ms, tick, ack_user, "
        "shelved_until_ms, shelved_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!insert_.valid() || !upsert_.valid()) return db_.error();
    return {};
}

// `out` is emptied before anything can fail, so no entry of the caller's survives an error.
bool SqliteAlarmStore::load_states(std::map<std::string, AlarmView> &out, std::string &error) {
    out.clear();
    SqliteStatement s = db_.prepare(
        "SELECT name, state, severity, message, value, since_ms, tick, ack_user, shelved_until_ms, shelved_by "
        "FROM alarm_state");
    if (!s.valid()) {
        error = db_.error();
        return false;
    }
    while (s.step() == SQLITE_ROW) {
        AlarmView v;
        v.name = s.column_text(0);
        v.state = alarm_state_of(s.column_text(1));
        v.severity = static_cast<int>(s.column_int(2));
        v.message = s.column_text(3);
        v.value = s.column_text(4);
        v.since_ms = s.column_int(5);
        // Ticks are stored widened to 64 bits, as SQLite integers are signed; the cast brings back
        // the whole unsigned range, up to 4294967295.
        v.tick = static_cast<uint32_t>(s.column_int(6));
        v.ack_user = s.column_text(7);
        v.shelved_until_ms = s.column_int(8);
        v.shelved_by = s.column_text(9);
        out[v.name] = v;
    }
    return true;
}

// Transitions and the states they led to share one transaction, so the journal does not keep one
// without the other. Each inserted transition gets its row id in the caller's vector. After a
// false return those ids mean nothing, because the rows were not committed.
bool SqliteAlarmStore::write(std::vector<AlarmTransition> &transitions, const std::vector<AlarmView> &views,
                       std::string &error) {
    SqliteTransaction t(db_);
    bool ok = t.began();
    // `ok` carries the first failure through both loops and past the commit; the destructor of `t`
    // then rolls back.
    for (AlarmTransition &a : transitions) {
        if (!ok) break;
        insert_.bind(1, a.name);
        insert_.bind(2, a.event);
        insert_.bind(3, alarm_state_name(a.state));
        insert_.bind(4, int64_t{a.severity});
        insert_.bind(5, a.message);
        insert_.bind(6, a.value);
        insert_.bind(7, a.who);
        insert_.bind(8, int64_t{a.tick});
        insert_.bind(9, a.time_ms);
        insert_.bind(10, int64_t{a.gap_cycles});
        ok = insert_.step() == SQLITE_DONE;
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
        // round depends on this.
        insert_.reset();
        // Read at once, since the next insert on this connection replaces the value.
        if (ok) a.id = sqlite3_last_insert_rowid(db_.handle());
    }
    for (const AlarmView &v : views) {
        if (!ok) break;
        // OR REPLACE deletes the row of the same name and inserts a new one, so all columns have
        // to be bound. If a name comes twice in `views`, the later one stays.
        upsert_.bind(1, v.name);
        upsert_.bind(2, alarm_state_name(v.state));
        upsert_.bind(3, int64_t{v.severity});
        upsert_.bind(4, v.message);
        upsert_.bind(5, v.value);
        upsert_.bind(6, v.since_ms);
        upsert_.bind(7, int64_t{v.tick});
        upsert_.bind(8, v.ack_user);
        upsert_.bind(9, v.shelved_until_ms);
        upsert_.bind(10, v.shelved_by);
        ok = upsert_.step() == SQLITE_DONE;
        upsert_.reset();
    }
    if (ok) ok = t.commit();
    // Fetched while `t` is still alive: the ROLLBACK in its destructor would overwrite the
    // connection's message.
    if (!ok) error = db_.error();
    return ok;
}

// Both ends of the time range are included. Rows are ordered by id, not by time, so a clock set
// back does not shuffle them, and the limit keeps the newest: ids 5, 6 and 7 with a limit of 2
// give 7, 6. A query that cannot be prepared gives an empty list.
std::vector<AlarmTransition> SqliteAlarmStore::history(int64_t from_ms, int64_t to_ms, std::size_t limit) {
    std::vector<AlarmTransition> out;
    SqliteStatement s = db_.prepare(
        "SELECT id, name, event, state, severity, message, value, who, tick, time_ms, gap_cycles FROM alarm_transition "
        "WHERE time_ms BETWEEN ?1 AND ?2 ORDER BY id DESC LIMIT ?3");
    if (!s.valid()) return out;
    s.bind(1, from_ms);
    s.bind(2, to_ms);
    // A limit of 0 returns nothing. The largest size_t turns into -1, which SQLite takes as no
    // limit.
    s.bind(3, static_cast<int64_t>(limit));
    while (s.step() == SQLITE_ROW) {
        AlarmTransition a;
        a.id = s.column_int(0);
        a.name = s.column_text(1);
        a.event = s.column_text(2);
        a.state = alarm_state_of(s.column_text(3));
        a.severity = static_cast<int>(s.column_int(4));
        a.message = s.column_text(5);
        a.value = s.column_text(6);
        a.who = s.column_text(7);
        a.tick = static_cast<uint32_t>(s.column_int(8));
        a.time_ms = s.column_int(9);
        a.gap_cycles = static_cast<uint32_t>(s.column_int(10));
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace host::records
