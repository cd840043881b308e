// history_store.h - the historian's store, one interface over its backends:
// SQLite (sqlite_history_store.h, the embedded default) and PostgreSQL
// (postgres_history_store.h, a fleet's shared server). The recorder, the
// queries and `plc-host history` know only this.
//
// Every backend keeps the same three things: the rows as recorded, the
// per-minute aggregates kept as rows arrive (in the batch's transaction),
// and the variables by name; values are integers (BOOL 0/1, SINT, TIME ns).
//
// Threads: one store per connection and thread: the writer thread owns the
// writing one; queries use one of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records_access.h"
#include "store_location.h"

namespace host::records {

struct HistoryRow {
    uint32_t row;      // the variable's row
    uint32_t tick;
    int64_t time_ms;
    int64_t value;     // BOOL 0/1, SINT, TIME ns
};

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    // One transaction: the rows and their minutes. False with `error` on
    // failure, and then nothing of the batch is stored.
    virtual bool write(const std::vector<HistoryRow> &rows, std::string &error) = 0;
    // Prunes this PLC's rows older than `before_ms` (0: none), then the
    // oldest rows until the store uses at most `max_bytes` (0: no limit;
    // where the backend cannot tell its size, not applied). The rows
    // removed; -1 with `error` on failure.
    virtual int64_t prune(int64_t before_ms, int64_t max_bytes, std::string &error) = 0;
    // Bytes in use; -1 where the backend cannot tell (a shared server).
    virtual int64_t bytes_used() = 0;
    // Rows of `name` in [from, to], oldest first (at most `limit`).
    virtual bool rows(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t limit,
                      std::vector<HistoryPoint> &out, std::string &error) = 0;
    // At most `points` points of `name` in [from, to]: every row when there
    // are no more; else the smallest and the largest value of each of
    // points/2 time buckets, each at its own time (so a one-cycle spike that
    // was recorded survives), from the minute table when a bucket spans a
    // minute or more.
    bool reduced(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t points,
                 std::vector<HistoryPoint> &out, std::string &error);

protected:
    struct Extreme {
        int64_t value, t;
    };
    // Called in time order: a row (lo == hi) or a minute's extremes, `at`
    // its time (a minute's start).
    using Visit = std::function<void(int64_t at, Extreme lo, Extreme hi)>;
    // Walks the rows (or, `by_minute`, the minutes) of `name` in [from, to];
    // `type` set to the variable's type code.
    virtual bool extremes(const std::string &name, int64_t from_ms, int64_t to_ms, bool by_minute, uint32_t &type,
                          const Visit &visit, std::string &error) = 0;
};

// Opens the store `where` names: a PostgreSQL URL, or else a SQLite file.
// Null with `error` when it cannot (a file that does not open, a URL libpq
// does not take or that holds a password, a build without libpq). A
// PostgreSQL server that does not answer yet is no error: the store
// connects when it is used, with a back-off.
std::unique_ptr<HistoryStore> open_history_store(const StoreLocation &where, bool read_only, std::string &error);

// A batch's minutes: (variable id, minute) -> aggregate, as both backends
// merge them into their minute tables.
struct MinuteAggregate {
    int64_t n = 0, vmin = 0, tmin = 0, vmax = 0, tmax = 0, vlast = 0, tlast = 0;
};
using MinuteKey = std::pair<int64_t, int64_t>;
void add_to_minute(std::map<MinuteKey, MinuteAggregate> &minutes, int64_t var, const HistoryRow &row);

int64_t floor_div(int64_t a, int64_t b);

// A value as a point: IEC text, and a number (TIME in ms).
HistoryPoint history_point(uint32_t type_code, int64_t time_ms, uint32_t tick, int64_t value);

}  // namespace host::records
