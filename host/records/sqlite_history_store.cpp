// sqlite_history_store.cpp - the historian's tables in SQLite (sqlite_history_store.h).
#include "sqlite_history_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "iec_values.h"
#include "variable_names.h"

namespace host::records {

namespace {

// auto_vacuum goes before the first table: pages freed by retention then go
// back to the file system (incremental_vacuum) instead of staying in the file.
constexpr const char *schema = R"(
PRAGMA auto_vacuum=INCREMENTAL;
CREATE TABLE IF NOT EXISTS variable (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, type INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sample (var INTEGER NOT NULL, t INTEGER NOT NULL, tick INTEGER NOT NULL,
  value INTEGER NOT NULL, PRIMARY KEY (var, t, tick)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS minute (var INTEGER NOT NULL, minute INTEGER NOT NULL, n INTEGER NOT NULL,
  vmin INTEGER NOT NULL, tmin INTEGER NOT NULL, vmax INTEGER NOT NULL, tmax INTEGER NOT NULL,
  vlast INTEGER NOT NULL, tlast INTEGER NOT NULL, PRIMARY KEY (var, minute)) WITHOUT ROWID;
)";

}  // namespace

// Opens the file and, for a writing connection, sets up its tables and the three statements
// write() uses. A read-only connection returns before that step, so its insert_, minute_ and
// variable_ stay invalid and only the queries, which prepare their own statements, work on it. The
// schema can run at each open because every table is created only if it does not exist.
std::string SqliteHistoryStore::open(const std::string &path, bool read_only) {
    if (std::string e = db_.open(path, read_only); !e.empty()) return e;
    if (read_only) return {};
    if (!db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || !db_.exec(schema)) return db_.error();
    // The key is (var, t, tick), so a second row with the same three values replaces the first
    // instead of failing the batch.
    insert_ = db_.prepare("INSERT OR REPLACE INTO sample (var, t, tick, value) VALUES (?1, ?2, ?3, ?4)");
    // Expressions on the right see the row as it was: the old extremes are
    // compared with the batch's before either is replaced.
    minute_ = db_.prepare(
        "INSERT INTO minute (var, minute, n, vmin, tmin, vmax, tmax, vlast, tlast) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) "
        "ON CONFLICT (var, minute) DO UPDATE SET n = n + excluded.n, "
        "tmin = CASE WHEN excluded.vmin < vmin THEN excluded.tmin ELSE tmin END, vmin = min(vmin, excluded.vmin), "
        "tmax = CASE WHEN excluded.vmax > vmax THEN excluded.tmax ELSE tmax END, vmax = max(vmax, excluded.vmax), "
        "vlast = CASE WHEN excluded.tlast >= tlast THEN excluded.vlast ELSE vlast END, tlast = max(tlast, excluded.tlast)");
    // A known name keeps its id and takes the new type. The update on conflict is also what makes
    // RETURNING give a row for a name already there; DO NOTHING would give none.
    variable_ = db_.prepare("INSERT INTO variable (name, type) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET type = "
                            "excluded.type RETURNING id");
    if (!insert_.valid() || !minute_.valid() || !variable_.valid()) return db_.error();
    return {};
}

// Turns a row of the variables table into the database id, adding the variable on first use. Later
// calls are answered from ids_, so the upsert runs once per row until write() clears the cache.
// Returns -1 when the upsert gives no row.
int64_t SqliteHistoryStore::variable_id(uint32_t row) {
    if (auto it = ids_.find(row); it != ids_.end()) return it->second;
    variable_.bind(1, variables[row].name);
    variable_.bind(2, int64_t{variables[row].type_code});
    int64_t id = -1;
    if (variable_.step() == SQLITE_ROW) id = variable_.column_int(0);
    // Steps on past the returned row, so that the statement has finished before it is reset for
    // the next variable.
    while (variable_.step() == SQLITE_ROW) {}
    variable_.reset();
    // A failed id is not cached, so the next call tries the database again.
    if (id >= 0) ids_[row] = id;
    return id;
}

// Stores a batch in one transaction: first each sample, then the minute rows they add up to. The
// first failure clears ok, which skips the remaining work and the commit, and t's destructor then
// rolls everything back. Samples and minute aggregates therefore never differ by half a batch.
bool SqliteHistoryStore::write(const std::vector<HistoryRow> &rows, std::string &error) {
    SqliteTransaction t(db_);
    bool ok = t.began();
    // The batch is summed in memory first, so a minute row is written once per batch: 600 samples
    // of one variable within one minute make 600 inserts but a single upsert.
    std::map<MinuteKey, MinuteAggregate> minutes;
    for (const HistoryRow &r : rows) {
        if (!ok) break;
        const int64_t var = variable_id(r.row);
        ok = var >= 0;
        if (!ok) break;
        insert_.bind(1, var);
        insert_.bind(2, r.time_ms);
        insert_.bind(3, int64_t{r.tick});
        insert_.bind(4, r.value);
        ok = insert_.step() == SQLITE_DONE;
        insert_.reset();
        add_to_minute(minutes, var, r);
    }
    for (const auto &[key, m] : minutes) {
        if (!ok) break;
        minute_.bind(1, key.first);
        minute_.bind(2, key.second);
        minute_.bind(3, m.n);
        minute_.bind(4, m.vmin);
        minute_.bind(5, m.tmin);
        minute_.bind(6, m.vmax);
        minute_.bind(7, m.tmax);
        minute_.bind(8, m.vlast);
        minute_.bind(9, m.tlast);
        ok = minute_.step() == SQLITE_DONE;
        minute_.reset();
    }
    if (ok) ok = t.commit();
    if (!ok) {
        // The text is read here, while t is still alive, because the rollback in its destructor
        // could replace the connection's last error.
        error = db_.error();
        ids_.clear();  // ids made in the rolled-back transaction are gone
    }
    return ok;
}

// Counts pages in use, leaving out the free list: 1000 pages of 4096 bytes with 200 free give 800
// * 4096 = 3276800. Deleted rows thus lower the figure before the file itself shrinks, which the
// loop in prune() relies on. A failed query gives 0, which also ends that loop.
int64_t SqliteHistoryStore::bytes_used() {
    SqliteStatement s = db_.prepare(
        "SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM pragma_freelist_count()), "
        "(SELECT page_size FROM pragma_page_size())");
    if (!s.valid() || s.step() != SQLITE_ROW) return 0;
    return s.column_int(0) * s.column_int(1);
}

// Applies the age limit, then the size limit; a value of zero or less turns that limit off.
// Returns the number of samples deleted, minute rows not counted, or -1 with the error. Each cut
// commits by itself, so cuts made before a failure stay.
int64_t SqliteHistoryStore::prune(int64_t before_ms, int64_t max_bytes, std::string &error) {
    int64_t removed = 0;
    auto cut = [&](int64_t cutoff) {
        SqliteTransaction t(db_);
        SqliteStatement a = db_.prepare("DELETE FROM sample WHERE t < ?1");
        SqliteStatement b = db_.prepare("DELETE FROM minute WHERE minute < ?1");
        if (!t.began() || !a.valid() || !b.valid()) return false;
        a.bind(1, cutoff);
        if (a.step() != SQLITE_DONE) return false;
        // Read before the second delete runs, since the count is that of the latest statement.
        removed += db_.changes();
        // The minute holding the cutoff is kept whole: a cutoff of 150000 ms gives minute 2, so
        // minutes 0 and 1 go, while samples are deleted right up to 150000.
        b.bind(1, floor_div(cutoff, 60'000));
        if (b.step() != SQLITE_DONE) return false;
        return t.commit();
    };
    if (before_ms > 0 && !cut(before_ms)) {
        error = db_.error();
        return -1;
    }
    // By size: the oldest twentieth of what is left, until it fits (bounded).
    for (int round = 0; max_bytes > 0 && round < 40 && bytes_used() > max_bytes; ++round) {
        SqliteStatement span = db_.prepare("SELECT min(t), max(t) FROM sample");
        // min() over an empty table still yields a row, holding NULL; with no samples left there
        // is nothing more to cut.
        if (!span.valid() || span.step() != SQLITE_ROW || span.column_null(0)) break;
        const int64_t lo = span.column_int(0), hi = span.column_int(1);
        // Lets go of the statement, which still stands on its row, before cut() begins a
        // transaction on the same connection.
        span = {};
        // The twentieth is one of time, not of rows: samples from 0 to 2000000 ms are cut at
        // 100000. At least 1 ms is added, so the oldest sample goes even when the span is under 20
        // ms.
        if (!cut(lo + std::max<int64_t>(1, (hi - lo) / 20))) {
            error = db_.error();
            return -1;
        }
    }
    db_.exec("PRAGMA incremental_vacuum");
    return removed;
}

// Finds a variable's id and type by name, ignoring the case of ASCII letters. On failure id and
// type are left unset, so callers must return before using them.
bool SqliteHistoryStore::lookup(const std::string &name, int64_t &id, uint32_t &type, std::string &error) {
    SqliteStatement s = db_.prepare("SELECT id, type FROM variable WHERE name = ?1 COLLATE NOCASE");
    if (!s.valid()) {
        error = db_.error();
        return false;
    }
    s.bind(1, name);
    if (s.step() != SQLITE_ROW) {
        error = "no history of '" + name + "'";
        return false;
    }
    id = s.column_int(0);
    type = static_cast<uint32_t>(s.column_int(1));
    return true;
}

// Reads samples with both ends of the range included, oldest first, so a limit drops the newest.
// The stored values are plain integers; the type found by lookup() goes with each to
// history_point(). When the name is unknown, out keeps its former content.
bool SqliteHistoryStore::rows(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t limit,
                        std::vector<HistoryPoint> &out, std::string &error) {
    int64_t id;
    uint32_t type;
    if (!lookup(name, id, type, error)) return false;
    SqliteStatement s = db_.prepare("SELECT t, tick, value FROM sample WHERE var = ?1 AND t BETWEEN ?2 AND ?3 "
                                    "ORDER BY t, tick LIMIT ?4");
    s.bind(1, id);
    s.bind(2, from_ms);
    s.bind(3, to_ms);
    // SQLite takes a negative LIMIT as no limit; the clamp keeps a huge limit from turning
    // negative in the cast.
    s.bind(4, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    out.clear();
    while (s.step() == SQLITE_ROW)
        out.push_back(history_point(type, s.column_int(0), static_cast<uint32_t>(s.column_int(1)), s.column_int(2)));
    return true;
}

// Feeds visit from either table through one column layout: start time, lowest value and its time,
// highest value and its time. A raw sample serves as both its own minimum and maximum, so the loop
// below is the same for both.
bool SqliteHistoryStore::extremes(const std::string &name, int64_t from_ms, int64_t to_ms, bool by_minute,
                                  uint32_t &type, const Visit &visit, std::string &error) {
    int64_t id;
    if (!lookup(name, id, type, error)) return false;
    SqliteStatement s = db_.prepare(
        by_minute ? "SELECT minute * 60000, vmin, tmin, vmax, tmax FROM minute WHERE var = ?1 AND minute BETWEEN ?2 AND ?3 "
                    "ORDER BY minute"
                  : "SELECT t, value, t, value, t FROM sample WHERE var = ?1 AND t BETWEEN ?2 AND ?3 ORDER BY t");
    if (!s.valid()) {
        error = db_.error();
        return false;
    }
    s.bind(1, id);
    // Both ends are rounded down to minutes: 90000 to 200000 ms reads minutes 1 to 3. The edge
    // minutes come whole, so a visited time can lie outside the range asked for.
    s.bind(2, by_minute ? floor_div(from_ms, 60'000) : from_ms);
    s.bind(3, by_minute ? floor_div(to_ms, 60'000) : to_ms);
    while (s.step() == SQLITE_ROW)
        visit(s.column_int(0), {s.column_int(1), s.column_int(2)}, {s.column_int(3), s.column_int(4)});
    return true;
}

}  // namespace host::records
