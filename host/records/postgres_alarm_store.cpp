// postgres_alarm_store.cpp - the alarm journal in PostgreSQL (postgres_alarm_store.h).
#include "postgres_alarm_store.h"

#include "postgres_schema.h"

namespace host::records {

// Keeps the current state of each alarm and the log of its transitions in two PostgreSQL tables,
// with every statement bound to this PLC's plc_id. All the calls share one connection, and each
// asks ready() first, which connects and prepares the schema when needed. write() stores
// transitions and states in a single transaction, so that load_states() after a restart finds
// states that agree with the log read by history().
PostgresAlarmStore::PostgresAlarmStore(StoreLocation location) : pg_(std::move(location), prepare_postgres_schema) {}

std::string PostgresAlarmStore::open() {
    std::vector<std::string> keywords, values;
    std::string error;
    // Only a location that cannot be used is reported. The lists are dropped again, since ready()
    // builds its own for each attempt.
    if (!postgres_parameters(pg_.location(), keywords, values, error)) return error;
    // The result is ignored on purpose: later calls go through ready() again and report the
    // failure themselves.
    pg_.ready(error);
    return {};
}

bool PostgresAlarmStore::load_states(std::map<std::string, AlarmView> &out, std::string &error) {
    // Cleared before anything can fail, so after false the caller holds an empty map and not its
    // former one.
    out.clear();
    if (!pg_.ready(error)) return false;
    PostgresResult r = pg_.exec(
        "SELECT name, state, severity, message, value, since_ms, tick, ack_user, shelved_until_ms, shelved_by "
        "FROM alarm_state WHERE plc_id = $1",
        {pg_.location().plc_id});
    if (!r.ok()) {
        error = r.error();
        return false;
    }
    // NULL columns arrive as 0 or an empty string, so no column needs a check of its own.
    for (int i = 0; i < r.rows(); ++i) {
        AlarmView v;
        v.name = r.text(i, 0);
        v.state = alarm_state_of(r.text(i, 1));
        v.severity = static_cast<int>(r.integer(i, 2));
        v.message = r.text(i, 3);
        v.value = r.text(i, 4);
        v.since_ms = r.integer(i, 5);
        v.tick = static_cast<uint32_t>(r.integer(i, 6));
        v.ack_user = r.text(i, 7);
        v.shelved_until_ms = r.integer(i, 8);
        v.shelved_by = r.text(i, 9);
        out[v.name] = v;
    }
    return true;
}

bool PostgresAlarmStore::write(std::vector<AlarmTransition> &transitions, const std::vector<AlarmView> &views,
                               std::string &error) {
    if (!pg_.ready(error)) return false;
    const std::string &plc = pg_.location().plc_id;
    // Begun only after ready(), as BEGIN needs an open connection. Every way out without a commit
    // rolls the batch back in the destructor.
    PostgresTransaction t(pg_);
    bool ok = t.began();
    if (!ok) error = t.error();
    // One id is pushed for each inserted transition, in the same order, so ids[i] belongs to
    // transitions[i] once the loop has run to its end.
    std::vector<int64_t> ids;
    for (const AlarmTransition &a : transitions) {
        // PostgreSQL refuses further statements in a failed transaction; stopping here also keeps
        // the first error, which names the real cause.
        if (!ok) break;
        PostgresResult r = pg_.exec(
            "INSERT INTO alarm_transition (plc_id, name, event, state, severity, message, value, who, tick, time_ms, "
            "gap_cycles) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
            {plc, a.name, a.event, std::string(alarm_state_name(a.state)), std::to_string(a.severity), a.message, a.value,
             a.who, std::to_string(a.tick), std::to_string(a.time_ms), std::to_string(a.gap_cycles)});
        ok = r.ok() && r.rows() == 1;
        if (!ok) error = r.ok() ? "no transition id returned" : r.error();
        if (ok) ids.push_back(r.integer(0, 0));
    }
    // One row per alarm: the first write of a name inserts it, later ones overwrite it. If a batch
    // holds a name twice, the later view stays.
    for (const AlarmView &v : views) {
        if (!ok) break;
        PostgresResult r = pg_.exec(
            "INSERT INTO alarm_state (plc_id, name, state, severity, message, value, since_ms, tick, ack_user, "
            "shelved_until_ms, shelved_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
            "ON CONFLICT (plc_id, name) DO UPDATE SET state = excluded.state, severity = excluded.severity, "
            "message = excluded.message, value = excluded.value, since_ms = excluded.since_ms, tick = excluded.tick, "
            "ack_user = excluded.ack_user, shelved_until_ms = excluded.shelved_until_ms, shelved_by = excluded.shelved_by",
            {plc, v.name, std::string(alarm_state_name(v.state)), std::to_string(v.severity), v.message, v.value,
             std::to_string(v.since_ms), std::to_string(v.tick), v.ack_user, std::to_string(v.shelved_until_ms),
             v.shelved_by});
        ok = r.ok();
        if (!ok) error = r.error();
    }
    if (ok) {
        ok = t.commit();
        if (!ok) error = t.error();
    }
    // Ids only once they are committed: a batch tried again gets new ones.
    if (ok)
        for (std::size_t i = 0; i < transitions.size(); ++i) transitions[i].id = ids[i];
    return ok;
}

std::vector<AlarmTransition> PostgresAlarmStore::history(int64_t from_ms, int64_t to_ms, std::size_t limit) {
    std::vector<AlarmTransition> out;
    std::string error;
    if (!pg_.ready(error)) return out;
    // Newest first, so the limit cuts off the oldest transitions. The limit is capped at INT64_MAX
    // because LIMIT takes a signed 64-bit number, which a larger size_t would overflow.
    PostgresResult r = pg_.exec(
        "SELECT id, name, event, state, severity, message, value, who, tick, time_ms, gap_cycles FROM alarm_transition "
        "WHERE plc_id = $1 AND time_ms BETWEEN $2 AND $3 ORDER BY id DESC LIMIT $4",
        {pg_.location().plc_id, std::to_string(from_ms), std::to_string(to_ms),
         std::to_string(std::min<std::size_t>(limit, INT64_MAX))});
    // A failed query skips the loop, so the caller gets an empty list, just as for a range without
    // transitions.
    for (int i = 0; r.ok() && i < r.rows(); ++i) {
        AlarmTransition a;
        a.id = r.integer(i, 0);
        a.name = r.text(i, 1);
        a.event = r.text(i, 2);
        a.state = alarm_state_of(r.text(i, 3));
        a.severity = static_cast<int>(r.integer(i, 4));
        a.message = r.text(i, 5);
        a.value = r.text(i, 6);
        a.who = r.text(i, 7);
        a.tick = static_cast<uint32_t>(r.integer(i, 8));
        a.time_ms = r.integer(i, 9);
        a.gap_cycles = static_cast<uint32_t>(r.integer(i, 10));
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace host::records
