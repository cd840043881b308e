// postgres_schema.cpp - the records' tables in PostgreSQL (postgres_schema.h).
#include "postgres_schema.h"

#include <array>

#include "postgres_connection.h"

namespace host::records {

namespace {

// Step N brings version N-1 to N; a later version appends a step, never
// edits one that has shipped.
constexpr std::array<const char *, postgres_schema_version> steps = {
    R"(
CREATE TABLE IF NOT EXISTS history_variable (id serial PRIMARY KEY, plc_id text NOT NULL, name text NOT NULL,
  type integer NOT NULL, UNIQUE (plc_id, name));
CREATE TABLE IF NOT EXISTS history_sample (var integer NOT NULL, t bigint NOT NULL, tick bigint NOT NULL,
  value bigint NOT NULL, PRIMARY KEY (var, t, tick));
CREATE TABLE IF NOT EXISTS history_minute (var integer NOT NULL, minute bigint NOT NULL, n bigint NOT NULL,
  vmin bigint NOT NULL, tmin bigint NOT NULL, vmax bigint NOT NULL, tmax bigint NOT NULL,
  vlast bigint NOT NULL, tlast bigint NOT NULL, PRIMARY KEY (var, minute));
CREATE OR REPLACE VIEW history AS SELECT v.plc_id, v.name, s.t AS time_ms, s.tick, s.value
  FROM history_sample s JOIN history_variable v ON v.id = s.var;
CREATE TABLE IF NOT EXISTS alarm_state (plc_id text NOT NULL, name text NOT NULL, state text NOT NULL,
  severity integer NOT NULL, message text NOT NULL, value text NOT NULL, since_ms bigint NOT NULL,
  tick bigint NOT NULL, ack_user text NOT NULL, shelved_until_ms bigint NOT NULL, shelved_by text NOT NULL,
  PRIMARY KEY (plc_id, name));
CREATE TABLE IF NOT EXISTS alarm_transition (id bigserial PRIMARY KEY, plc_id text NOT NULL, name text NOT NULL,
  event text NOT NULL, state text NOT NULL, severity integer NOT NULL, message text NOT NULL, value text NOT NULL,
  who text NOT NULL, tick bigint NOT NULL, time_ms bigint NOT NULL, gap_cycles bigint NOT NULL);
CREATE INDEX IF NOT EXISTS alarm_transition_plc_time ON alarm_transition (plc_id, time_ms);
)",
};

// Any fixed number: the lock that orders schema changes between hosts.
constexpr const char *schema_lock = "SELECT pg_advisory_xact_lock(61131726163)";

}  // namespace

// The tables and the version number are written in one transaction. PostgreSQL runs CREATE
// statements transactionally too, so other sessions see both at the commit or neither. Each early
// return leaves before commit() with `error` filled, from the failed statement's result or, when
// beginning or committing fails, from the transaction.
bool prepare_postgres_schema(PostgresConnection &pg, std::string &error) {
    PostgresTransaction t(pg);
    auto failed = [&](const PostgresResult &r) {
        error = "cannot prepare the schema: " + r.error();
        return false;
    };
    if (!t.began()) {
        error = "cannot prepare the schema: " + t.error();
        return false;
    }
    // Must come before the first CREATE, because two sessions running CREATE TABLE IF NOT EXISTS
    // for the same table at once can still collide. The lock belongs to the transaction, so the
    // server releases it at commit or rollback and there is no unlock to call.
    if (PostgresResult r = pg.exec_script(schema_lock); !r.ok()) return failed(r);
    // The key and the CHECK hold the table to a single row. On a new database the row starts at 0,
    // so that every step runs; on a known one ON CONFLICT leaves the stored version alone.
    if (PostgresResult r = pg.exec_script(
            "CREATE TABLE IF NOT EXISTS plc_records_schema (id integer PRIMARY KEY CHECK (id = 1), version integer NOT NULL);"
            "INSERT INTO plc_records_schema VALUES (1, 0) ON CONFLICT (id) DO NOTHING");
        !r.ok())
        return failed(r);
    PostgresResult v = pg.exec("SELECT version FROM plc_records_schema WHERE id = 1");
    if (!v.ok()) return failed(v);
    const int64_t version = v.rows() ? v.integer(0, 0) : 0;
    // Without this stop a database at version 2 met by a program of version 1 would run no step,
    // and the UPDATE below would then lower its number to 1.
    if (version > postgres_schema_version) {
        error = "the database's schema is version " + std::to_string(version) + ", newer than this plc-host's (" +
                std::to_string(postgres_schema_version) + "): update plc-host";
        return false;
    }
    // steps[n] leads from version n to n + 1: a database at 0 with a target of 1 runs steps[0],
    // one already at 1 runs nothing.
    for (int64_t step = version; step < postgres_schema_version; ++step)
        if (PostgresResult r = pg.exec_script(steps[static_cast<std::size_t>(step)]); !r.ok()) return failed(r);
    // Runs even when no step did, and then writes the number already there.
    if (PostgresResult r = pg.exec("UPDATE plc_records_schema SET version = $1 WHERE id = 1",
                                   {std::to_string(postgres_schema_version)});
        !r.ok())
        return failed(r);
    if (!t.commit()) {
        error = "cannot prepare the schema: " + t.error();
        return false;
    }
    return true;
}

}  // namespace host::records
