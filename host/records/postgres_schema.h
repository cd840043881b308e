// postgres_schema.h - the records' tables in PostgreSQL, made at the first
// connect of any plc-host of a fleet and versioned.
//
// Tables (every plc-host's rows told apart by its PLC identifier):
//   plc_records_schema (id = 1, version)         the schema's version
//   history_variable   (id, plc_id, name, type)  one per variable and PLC
//   history_sample     (var, t, tick, value)     key (var, t, tick)
//   history_minute     (var, minute, n, vmin, tmin, vmax, tmax, vlast, tlast)
//   history            a view: plc_id, name, time_ms, tick, value
//   alarm_state        (plc_id, name, ...)       the state each alarm was left in
//   alarm_transition   (id, plc_id, name, ...)   every transition, index (plc_id, time_ms)
// Values are integers as in the SQLite files: BOOL 0/1, SINT, TIME in ns.
#pragma once

#include <string>

namespace host::records {

class PostgresConnection;

// The version this plc-host writes.
inline constexpr int postgres_schema_version = 1;

// Brings the schema to postgres_schema_version in one transaction, under an
// advisory lock so that hosts connecting at the same time wait for each
// other. Idempotent. False with `error` when it fails or when the database's
// schema is newer than this plc-host knows.
bool prepare_postgres_schema(PostgresConnection &pg, std::string &error);

}  // namespace host::records
