// sqlite_history_store.h - the historian's tables in SQLite, the embedded
// default (history_store.h gives the contract).
//
// Tables:
//   variable (id, name, type)                  one per variable ever recorded
//   sample   (var, t, tick, value)             key (var, t, tick): a range of
//                                              one variable is one index walk
//   minute   (var, minute, n, vmin, tmin,      one per variable and minute,
//             vmax, tmax, vlast, tlast)         updated in the batch's transaction
//
// Threads: one store per connection: the writer thread owns the writing one;
// queries use a read-only one of their own (WAL: readers never wait for the
// writer).
#pragma once

#include <map>

#include "history_store.h"
#include "sqlite_database.h"

namespace host::records {

class SqliteHistoryStore final : public HistoryStore {
public:
    std::string open(const std::string &path, bool read_only = false);
    bool write(const std::vector<HistoryRow> &rows, std::string &error) override;
    int64_t prune(int64_t before_ms, int64_t max_bytes, std::string &error) override;
    // Bytes of the pages in use.
    int64_t bytes_used() override;
    bool rows(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t limit, std::vector<HistoryPoint> &out,
              std::string &error) override;

private:
    bool extremes(const std::string &name, int64_t from_ms, int64_t to_ms, bool by_minute, uint32_t &type,
                  const Visit &visit, std::string &error) override;
    int64_t variable_id(uint32_t row);
    bool lookup(const std::string &name, int64_t &id, uint32_t &type, std::string &error);

    SqliteDatabase db_;
    SqliteStatement insert_, minute_, variable_;
    std::map<uint32_t, int64_t> ids_;  // row -> variable id
};

}  // namespace host::records
