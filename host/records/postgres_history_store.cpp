// postgres_history_store.cpp - the historian's tables in PostgreSQL (postgres_history_store.h).
#include "postgres_history_store.h"

#include <algorithm>

#include "postgres_schema.h"
#include "variable_names.h"

namespace host::records {

namespace {

// A PostgreSQL array literal of integers: "{1,2,3}".
template <typename Get>
std::string int_array(std::size_t n, Get get) {
    // Calls get once for each index in order; n of 0 gives "{}", a valid empty array.
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += std::to_string(get(i));
    }
    return out + "}";
}

}  // namespace

// The hook runs inside ready(), on each new connection. It captures this, so it relies on the
// store staying at its address as long as pg_ lives. Writing goes from variable rows to database
// ids, then to samples and minutes in one transaction; reading goes through lookup(), which finds
// the id by name.
PostgresHistoryStore::PostgresHistoryStore(StoreLocation location)
    : pg_(std::move(location), [this](PostgresConnection &pg, std::string &error) {
          ids_.clear();  // a new session: ids are looked up again
          return prepare_postgres_schema(pg, error);
      }) {}

std::string PostgresHistoryStore::open() {
    std::vector<std::string> keywords, values;
    std::string error;
    if (!postgres_parameters(pg_.location(), keywords, values, error)) return error;
    pg_.ready(error);  // a server not up yet is tried again when used
    return {};
}

// Gives the database id of a variable, from the cache or by an upsert that also refreshes its
// type. DO UPDATE matters here: with DO NOTHING, RETURNING would give no row for a name that
// already exists. row indexes variables without a check, so the caller must pass a valid one.
bool PostgresHistoryStore::variable_id(uint32_t row, int64_t &id, std::string &error) {
    if (auto it = ids_.find(row); it != ids_.end()) {
        id = it->second;
        return true;
    }
    PostgresResult r = pg_.exec(
        "INSERT INTO history_variable (plc_id, name, type) VALUES ($1, $2, $3) "
        "ON CONFLICT (plc_id, name) DO UPDATE SET type = excluded.type RETURNING id",
        {pg_.location().plc_id, std::string(variables[row].name), std::to_string(variables[row].type_code)});
    if (!r.ok() || r.rows() != 1) {
        error = r.ok() ? "no variable id returned" : r.error();
        return false;
    }
    id = r.integer(0, 0);
    // Cached before the surrounding transaction commits, which is why write() empties the cache
    // when it fails.
    ids_[row] = id;
    return true;
}

bool PostgresHistoryStore::write(const std::vector<HistoryRow> &rows, std::string &error) {
    // An empty batch succeeds without a connection.
    if (rows.empty()) return true;
    if (!pg_.ready(error)) return false;
    bool ok = false;
    {
        // The inner block ends the transaction, by commit or rollback, before the cache is dealt
        // with below.
        PostgresTransaction t(pg_);
        ok = t.began();
        if (!ok) error = t.error();
        // One row per (var, t, tick): a multi-row upsert may not touch a key twice.
        struct Keyed {
            int64_t var;
            HistoryRow row;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(rows.size());
        std::map<MinuteKey, MinuteAggregate> minutes;
        for (const HistoryRow &r : rows) {
            if (!ok) break;
            int64_t var = 0;
            ok = variable_id(r.row, var, error);
            if (ok) keyed.push_back({var, r});
        }
        // Stable, so rows with equal keys keep their batch order and the later one comes last. The
        // order by time also lets add_to_minute meet each variable's rows oldest first.
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
            return std::tie(a.var, a.row.time_ms, a.row.tick) < std::tie(b.var, b.row.time_ms, b.row.tick);
        });
        // The last of equal keys wins, as in the SQLite store.
        std::vector<Keyed> unique;
        unique.reserve(keyed.size());
        // Equal keys are neighbours after the sort: value 1 and then value 0 for the same
        // variable, time and tick leave one row with 0.
        for (const Keyed &k : keyed) {
            if (!unique.empty() && unique.back().var == k.var && unique.back().row.time_ms == k.row.time_ms &&
                unique.back().row.tick == k.row.tick)
                unique.back() = k;
            else
                unique.push_back(k);
        }
        // Built from the rows without duplicates, so n does not count a row twice that is stored
        // once.
        for (const Keyed &k : unique) add_to_minute(minutes, k.var, k.row);
        if (ok) {
            const std::size_t n = unique.size();
            // The four arrays run in parallel: element i of each makes row i. That keeps it to one
            // statement with four parameters, however large the batch is.
            PostgresResult r = pg_.exec(
                "INSERT INTO history_sample (var, t, tick, value) "
                "SELECT * FROM unnest($1::integer[], $2::bigint[], $3::bigint[], $4::bigint[]) "
                "ON CONFLICT (var, t, tick) DO UPDATE SET value = excluded.value",
                {int_array(n, [&](std::size_t i) { return unique[i].var; }),
                 int_array(n, [&](std::size_t i) { return unique[i].row.time_ms; }),
                 int_array(n, [&](std::size_t i) { return int64_t{unique[i].row.tick}; }),
                 int_array(n, [&](std::size_t i) { return unique[i].row.value; })});
            ok = r.ok();
            if (!ok) error = r.error();
        }
        if (ok) {
            // Copied to a vector for access by index, which int_array needs. The map's keys are
            // unique, so this upsert does not touch a minute twice either.
            std::vector<std::pair<MinuteKey, MinuteAggregate>> m(minutes.begin(), minutes.end());
            const std::size_t n = m.size();
            auto column = [&](auto field) { return int_array(n, [&](std::size_t i) { return field(m[i]); }); };
            // Expressions on the right see the row as it was: the old
            // extremes are compared with the batch's before either is replaced.
            PostgresResult r = pg_.exec(
                "INSERT INTO history_minute AS m (var, minute, n, vmin, tmin, vmax, tmax, vlast, tlast) "
                "SELECT * FROM unnest($1::integer[], $2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[], "
                "$6::bigint[], $7::bigint[], $8::bigint[], $9::bigint[]) "
                "ON CONFLICT (var, minute) DO UPDATE SET n = m.n + excluded.n, "
                "tmin = CASE WHEN excluded.vmin < m.vmin THEN excluded.tmin ELSE m.tmin END, "
                "vmin = least(m.vmin, excluded.vmin), "
                "tmax = CASE WHEN excluded.vmax > m.vmax THEN excluded.tmax ELSE m.tmax END, "
                "vmax = greatest(m.vmax, excluded.vmax), "
                "vlast = CASE WHEN excluded.tlast >= m.tlast THEN excluded.vlast ELSE m.vlast END, "
                "tlast = greatest(m.tlast, excluded.tlast)",
                {column([](const auto &e) { return e.first.first; }), column([](const auto &e) { return e.first.second; }),
                 column([](const auto &e) { return e.second.n; }), column([](const auto &e) { return e.second.vmin; }),
                 column([](const auto &e) { return e.second.tmin; }), column([](const auto &e) { return e.second.vmax; }),
                 column([](const auto &e) { return e.second.tmax; }), column([](const auto &e) { return e.second.vlast; }),
                 column([](const auto &e) { return e.second.tlast; })});
            ok = r.ok();
            if (!ok) error = r.error();
        }
        if (ok) {
            ok = t.commit();
            if (!ok) error = t.error();
        }
    }
    if (!ok) ids_.clear();  // ids made in the rolled-back transaction are gone
    return ok;
}

// Deletes this PLC's samples and minutes older than before_ms in one transaction. The size limit
// is unnamed because it is not applied here; without a cut-off time nothing is removed.
int64_t PostgresHistoryStore::prune(int64_t before_ms, int64_t, std::string &error) {
    if (before_ms <= 0) return 0;
    if (!pg_.ready(error)) return -1;
    PostgresTransaction t(pg_);
    const std::string plc = pg_.location().plc_id;
    PostgresResult a = pg_.exec(
        "DELETE FROM history_sample WHERE var IN (SELECT id FROM history_variable WHERE plc_id = $1) AND t < $2",
        {plc, std::to_string(before_ms)});
    // The minute that holds before_ms is kept whole: 150000 gives minute 2, so minutes 0 and 1 go
    // while minute 2, from 120000 to 179999, stays. If the first delete failed, its error is
    // passed on in place of a second statement.
    PostgresResult b = a.ok() ? pg_.exec("DELETE FROM history_minute WHERE var IN (SELECT id FROM history_variable "
                                         "WHERE plc_id = $1) AND minute < $2",
                                         {plc, std::to_string(floor_div(before_ms, 60'000))})
                              : PostgresResult(nullptr, a.error());
    // The order counts: commit() is reached only when both deletes have succeeded.
    if (!t.began() || !b.ok() || !t.commit()) {
        error = !t.began() ? t.error() : !b.ok() ? b.error() : t.error();
        return -1;
    }
    const std::string done = a.command();  // "DELETE n"
    // Skips the seven characters of "DELETE ", so "DELETE 42" gives 42. Only samples are counted,
    // not minutes.
    return done.size() > 7 ? std::stoll(done.substr(7)) : 0;
}

// Finds the id and type of a name without regard to case. It calls ready() itself, so rows() and
// extremes() need not. A name without an entry is an error, unlike a known name with no rows in
// the range.
bool PostgresHistoryStore::lookup(const std::string &name, int64_t &id, uint32_t &type, std::string &error) {
    if (!pg_.ready(error)) return false;
    PostgresResult r = pg_.exec("SELECT id, type FROM history_variable WHERE plc_id = $1 AND lower(name) = lower($2)",
                                {pg_.location().plc_id, name});
    if (!r.ok()) {
        error = r.error();
        return false;
    }
    if (r.rows() == 0) {
        error = "no history of '" + name + "'";
        return false;
    }
    id = r.integer(0, 0);
    type = static_cast<uint32_t>(r.integer(0, 1));
    return true;
}

bool PostgresHistoryStore::rows(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t limit,
                                std::vector<HistoryPoint> &out, std::string &error) {
    int64_t id;
    uint32_t type;
    if (!lookup(name, id, type, error)) return false;
    // Ordered by tick within a time, as several cycles may share a millisecond. The limit is
    // capped to fit a signed 64-bit LIMIT.
    PostgresResult r = pg_.exec("SELECT t, tick, value FROM history_sample WHERE var = $1 AND t BETWEEN $2 AND $3 "
                                "ORDER BY t, tick LIMIT $4",
                                {std::to_string(id), std::to_string(from_ms), std::to_string(to_ms),
                                 std::to_string(std::min<std::size_t>(limit, INT64_MAX))});
    if (!r.ok()) {
        error = r.error();
        return false;
    }
    // Cleared only after the query succeeded, so on failure out keeps what it held.
    out.clear();
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(history_point(type, r.integer(i, 0), static_cast<uint32_t>(r.integer(i, 1)), r.integer(i, 2)));
    return true;
}

bool PostgresHistoryStore::extremes(const std::string &name, int64_t from_ms, int64_t to_ms, bool by_minute,
                                    uint32_t &type, const Visit &visit, std::string &error) {
    int64_t id;
    if (!lookup(name, id, type, error)) return false;
    // Both queries return the same five columns, time, low, its time, high, its time, so one loop
    // serves both; a single sample is its own low and high. By minute, the bounds become the
    // minutes holding them: 90000 to 200000 reads minutes 1 to 3.
    PostgresResult r = pg_.exec(
        by_minute ? "SELECT minute * 60000, vmin, tmin, vmax, tmax FROM history_minute WHERE var = $1 AND minute "
                    "BETWEEN $2 AND $3 ORDER BY minute"
                  : "SELECT t, value, t, value, t FROM history_sample WHERE var = $1 AND t BETWEEN $2 AND $3 ORDER BY t",
        {std::to_string(id), std::to_string(by_minute ? floor_div(from_ms, 60'000) : from_ms),
         std::to_string(by_minute ? floor_div(to_ms, 60'000) : to_ms)});
    if (!r.ok()) {
        error = r.error();
        return false;
    }
    // The whole result has arrived before the first visit, so a failed query never leaves the
    // visitor with part of a walk.
    for (int i = 0; i < r.rows(); ++i)
        visit(r.integer(i, 0), {r.integer(i, 1), r.integer(i, 2)}, {r.integer(i, 3), r.integer(i, 4)});
    return true;
}

}  // namespace host::records
