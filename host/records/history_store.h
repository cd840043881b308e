// history_store.h - the historian's tables in SQLite: rows as recorded, a
// table of per-minute aggregates kept as rows arrive, retention, and the
// reduced queries for trends.
//
// Tables:
//   variable (id, name, type)                  one per variable ever recorded
//   sample   (var, t, tick, value)             key (var, t, tick): a range of
//                                              one variable is one index walk
//   minute   (var, minute, n, vmin, tmin,      one per variable and minute,
//             vmax, tmax, vlast, tlast)         updated in the batch's transaction
// Values are integers: BOOL 0/1, SINT, TIME in ns.
//
// Threads: one HistoryStore per connection: the writer thread owns the
// writing one; queries use a read-only one of their own (WAL: readers never
// wait for the writer).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records_access.h"
#include "sqlite_database.h"

namespace host::records {

struct HistoryRow {
    uint32_t row;      // the variable's row
    uint32_t tick;
    int64_t time_ms;
    int64_t value;     // BOOL 0/1, SINT, TIME ns
};

class HistoryStore {
public:
    std::string open(const std::string &path, bool read_only = false);
    // One transaction: the rows and their minutes. False with `error` on
    // failure, and then nothing of the batch is stored.
    bool write(const std::vector<HistoryRow> &rows, std::string &error);
    // Prunes rows older than `before_ms` (0: none), then the oldest rows
    // until the pages in use are at most `max_bytes` (0: no limit). The rows
    // removed; -1 with `error` on failure.
    int64_t prune(int64_t before_ms, int64_t max_bytes, std::string &error);
    // Bytes of the pages in use.
    int64_t bytes_used();
    // Rows of `name` in [from, to], oldest first (at most `limit`).
    bool rows(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t limit, std::vector<HistoryPoint> &out,
              std::string &error);
    // At most `points` points of `name` in [from, to]: every row when there
    // are no more; else the smallest and the largest value of each of
    // points/2 time buckets, each at its own time (so a one-cycle spike that
    // was recorded survives), from the minute table when a bucket spans a
    // minute or more.
    bool reduced(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t points,
                 std::vector<HistoryPoint> &out, std::string &error);

private:
    int64_t variable_id(uint32_t row);
    bool lookup(const std::string &name, int64_t &id, uint32_t &type, std::string &error);

    SqliteDatabase db_;
    SqliteStatement insert_, minute_, variable_;
    std::map<uint32_t, int64_t> ids_;  // row -> variable id
};

// A value as a point: IEC text, and a number (TIME in ms).
HistoryPoint history_point(uint32_t type_code, int64_t time_ms, uint32_t tick, int64_t value);

}  // namespace host::records
