// postgres_alarm_store.h - the alarm journal in PostgreSQL, shared by the
// plc-hosts of a fleet (alarm_store.h gives the contract, postgres_schema.h
// the tables): every row carries the PLC identifier, and each host reads and
// writes only its own.
//
// Threads: one store per connection, as every store.
#pragma once

#include "alarm_store.h"
#include "postgres_connection.h"

namespace host::records {

class PostgresAlarmStore final : public AlarmStore {
public:
    explicit PostgresAlarmStore(StoreLocation location);
    // As PostgresHistoryStore::open: URL and credentials checked, one try.
    std::string open();
    bool load_states(std::map<std::string, AlarmView> &out, std::string &error) override;
    bool write(std::vector<AlarmTransition> &transitions, const std::vector<AlarmView> &views,
               std::string &error) override;
    std::vector<AlarmTransition> history(int64_t from_ms, int64_t to_ms, std::size_t limit) override;

private:
    PostgresConnection pg_;
};

}  // namespace host::records
