// postgres_history_store.h - the historian's tables in PostgreSQL, shared by
// the plc-hosts of a fleet (history_store.h gives the contract,
// postgres_schema.h the tables). Each host's variables are its own rows of
// history_variable, keyed by its PLC identifier, so hosts never touch each
// other's rows.
//
// A batch is one transaction of three statements at most: the variables
// not yet known, then every row and every minute each as one multi-row
// upsert (arrays unnested); a batch tried again after a commit whose answer
// was lost so changes nothing.
//
// Threads: one store per connection, as every store.
#pragma once

#include <map>

#include "history_store.h"
#include "postgres_connection.h"

namespace host::records {

class PostgresHistoryStore final : public HistoryStore {
public:
    explicit PostgresHistoryStore(StoreLocation location);
    // Checks the URL and the credentials and tries to connect once; only
    // the first is an error (a server not up yet is tried again when used).
    std::string open();
    bool write(const std::vector<HistoryRow> &rows, std::string &error) override;
    // By age only: the server's disk is its administrator's to manage.
    int64_t prune(int64_t before_ms, int64_t max_bytes, std::string &error) override;
    int64_t bytes_used() override { return -1; }
    bool rows(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t limit, std::vector<HistoryPoint> &out,
              std::string &error) override;

private:
    bool extremes(const std::string &name, int64_t from_ms, int64_t to_ms, bool by_minute, uint32_t &type,
                  const Visit &visit, std::string &error) override;
    bool variable_id(uint32_t row, int64_t &id, std::string &error);
    bool lookup(const std::string &name, int64_t &id, uint32_t &type, std::string &error);

    PostgresConnection pg_;
    std::map<uint32_t, int64_t> ids_;  // row -> variable id
};

}  // namespace host::records
