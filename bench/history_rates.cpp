// history_rates: the historian's storage against bare SQLite, and the trend
// query on a month of data. A program, not a benchmark (bench/run prints it).
//
//   rows stored per second: HistoryStore::write (rows, variable ids, the
//     per-minute aggregates) against bare inserts of the same rows into the
//     same table, in the same transactions of 5000 rows, in this run;
//   trend query: one variable over 30 days, reduced to 1000 points, in a
//     database of a once-a-second SINT and a BOOL that changes every 4 s (a
//     20 ms BOOL recorded on change, in the program's rhythm).
//
//   with --postgres URL, the same for PostgreSQL: PostgresHistoryStore::write
//     (variable ids, every row and every minute as multi-row upserts) against
//     bare libpq COPY of the same rows into a table of the same key, in the
//     same transactions of 5000 rows (URL: a scratch database; the password
//     as libpq finds it, PGPASSWORD or ~/.pgpass).
//
//   build/bench/history_rates [DIR] [--postgres URL]   (DIR: where the databases go, default /tmp)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlite_history_store.h"
#include "sqlite_database.h"
#include "variable_names.h"
#if defined(PLC_HOST_HAVE_POSTGRES)
#include <libpq-fe.h>

#include "postgres_history_store.h"
#endif

using namespace host;
using namespace host::records;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

std::vector<HistoryRow> rows_of_84(std::size_t samples) {
    std::vector<HistoryRow> rows;
    rows.reserve(samples * variable_count);
    for (uint32_t s = 0; s < samples; ++s)
        for (uint32_t row = 0; row < variable_count; ++row)
            rows.push_back({row, s, 1'700'000'000'000 + int64_t{s} * 20, (s + row) % 7});
    return rows;
}

double ours(const std::string &path, const std::vector<HistoryRow> &rows, std::size_t batch) {
    std::filesystem::remove(path);
    SqliteHistoryStore store;
    if (!store.open(path).empty()) return 0;
    std::string error;
    const auto t = clock_type::now();
    for (std::size_t at = 0; at < rows.size(); at += batch) {
        std::vector<HistoryRow> part(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                     rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + batch)));
        if (!store.write(part, error)) return 0;
    }
    return static_cast<double>(rows.size()) / seconds_since(t);
}

double bare(const std::string &path, const std::vector<HistoryRow> &rows, std::size_t batch) {
    std::filesystem::remove(path);
    SqliteDatabase db;
    if (!db.open(path).empty()) return 0;
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE sample (var INTEGER NOT NULL, t INTEGER "
            "NOT NULL, tick INTEGER NOT NULL, value INTEGER NOT NULL, PRIMARY KEY (var, t, tick)) WITHOUT ROWID;");
    SqliteStatement insert = db.prepare("INSERT OR REPLACE INTO sample (var, t, tick, value) VALUES (?1, ?2, ?3, ?4)");
    const auto t = clock_type::now();
    for (std::size_t at = 0; at < rows.size(); at += batch) {
        SqliteTransaction tx(db);
        for (std::size_t k = at; k < std::min(rows.size(), at + batch); ++k) {
            insert.bind(1, int64_t{rows[k].row} + 1);
            insert.bind(2, rows[k].time_ms);
            insert.bind(3, int64_t{rows[k].tick});
            insert.bind(4, rows[k].value);
            insert.step();
            insert.reset();
        }
        tx.commit();
    }
    return static_cast<double>(rows.size()) / seconds_since(t);
}

#if defined(PLC_HOST_HAVE_POSTGRES)
bool exec_ok(PGconn *pg, const char *sql) {
    PGresult *r = PQexec(pg, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "history_rates: %s: %s", sql, PQerrorMessage(pg));
    PQclear(r);
    return ok;
}

double postgres_ours(const std::string &url, const std::string &plc_id, const std::vector<HistoryRow> &rows,
                     std::size_t batch) {
    PostgresHistoryStore store(StoreLocation(url, plc_id));
    if (std::string e = store.open(); !e.empty()) return 0;
    std::string error;
    const auto t = clock_type::now();
    for (std::size_t at = 0; at < rows.size(); at += batch) {
        std::vector<HistoryRow> part(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                     rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + batch)));
        if (!store.write(part, error)) {
            std::fprintf(stderr, "history_rates: %s\n", error.c_str());
            return 0;
        }
    }
    return static_cast<double>(rows.size()) / seconds_since(t);
}

bool bare_table(PGconn *pg) {
    return exec_ok(pg, "DROP TABLE IF EXISTS history_rates_bare; CREATE TABLE history_rates_bare (var integer NOT NULL, "
                       "t bigint NOT NULL, tick bigint NOT NULL, value bigint NOT NULL, PRIMARY KEY (var, t, tick))");
}

// Plain multi-row INSERTs of the same rows (VALUES lists), no upsert, no minutes.
double postgres_bare_insert(PGconn *pg, const std::vector<HistoryRow> &rows, std::size_t batch) {
    if (!bare_table(pg)) return 0;
    const auto t = clock_type::now();
    std::string sql;
    for (std::size_t at = 0; at < rows.size(); at += batch) {
        sql = "BEGIN; INSERT INTO history_rates_bare (var, t, tick, value) VALUES ";
        for (std::size_t k = at; k < std::min(rows.size(), at + batch); ++k)
            sql += (k == at ? "(" : ",(") + std::to_string(rows[k].row + 1) + ',' + std::to_string(rows[k].time_ms) +
                   ',' + std::to_string(rows[k].tick) + ',' + std::to_string(rows[k].value) + ')';
        sql += "; COMMIT";
        if (!exec_ok(pg, sql.c_str())) return 0;
    }
    return static_cast<double>(rows.size()) / seconds_since(t);
}

double postgres_bare_copy(PGconn *pg, const std::vector<HistoryRow> &rows, std::size_t batch) {
    if (!bare_table(pg)) return 0;
    const auto t = clock_type::now();
    std::string text;
    for (std::size_t at = 0; at < rows.size(); at += batch) {
        if (!exec_ok(pg, "BEGIN")) return 0;
        PGresult *r = PQexec(pg, "COPY history_rates_bare (var, t, tick, value) FROM STDIN");
        const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!copying) return 0;
        text.clear();
        for (std::size_t k = at; k < std::min(rows.size(), at + batch); ++k)
            text += std::to_string(rows[k].row + 1) + '\t' + std::to_string(rows[k].time_ms) + '\t' +
                    std::to_string(rows[k].tick) + '\t' + std::to_string(rows[k].value) + '\n';
        if (PQputCopyData(pg, text.data(), static_cast<int>(text.size())) != 1 || PQputCopyEnd(pg, nullptr) != 1) return 0;
        while (PGresult *done = PQgetResult(pg)) PQclear(done);
        if (!exec_ok(pg, "COMMIT")) return 0;
    }
    return static_cast<double>(rows.size()) / seconds_since(t);
}

// The PostgreSQL leg: best of three each, alternated; each round of ours
// under a PLC identifier of its own, all removed at the end.
int postgres_leg(const std::string &url, const std::vector<HistoryRow> &rows, std::size_t batch) {
    PGconn *pg = PQconnectdb(url.c_str());
    if (PQstatus(pg) != CONNECTION_OK) {
        std::fprintf(stderr, "history_rates: cannot connect: %s", PQerrorMessage(pg));
        PQfinish(pg);
        return 1;
    }
    exec_ok(pg, "SET client_min_messages = warning");
    double best_ours = 0, best_insert = 0, best_copy = 0;
    for (int round = 0; round < 3; ++round) {
        best_insert = std::max(best_insert, postgres_bare_insert(pg, rows, batch));
        best_copy = std::max(best_copy, postgres_bare_copy(pg, rows, batch));
        best_ours = std::max(best_ours, postgres_ours(url, "BE0" + std::to_string(round), rows, batch));
    }
    std::printf("PostgreSQL rows stored per second: %.0f (bare libpq multi-row INSERT of the same rows: %.0f, %.2fx; "
                "bare COPY: %.0f, %.2fx)\n",
                best_ours, best_insert, best_insert > 0 ? best_ours / best_insert : 0, best_copy,
                best_copy > 0 ? best_ours / best_copy : 0);
    exec_ok(pg, "DROP TABLE IF EXISTS history_rates_bare; "
                "DELETE FROM history_sample WHERE var IN (SELECT id FROM history_variable WHERE plc_id LIKE 'BE0_'); "
                "DELETE FROM history_minute WHERE var IN (SELECT id FROM history_variable WHERE plc_id LIKE 'BE0_'); "
                "DELETE FROM history_variable WHERE plc_id LIKE 'BE0_'");
    PQfinish(pg);
    return 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    std::filesystem::path dir = "/tmp";
    std::string postgres;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--postgres" && i + 1 < argc) postgres = argv[++i];
        else dir = argv[i];
    }
    const std::size_t batch = 5000;
    const auto rows = rows_of_84(3000);  // one minute of all 84 rows at 20 ms
    if (!postgres.empty()) {
#if defined(PLC_HOST_HAVE_POSTGRES)
        if (postgres_leg(postgres, rows, batch) != 0) return 1;
#else
        std::fprintf(stderr, "history_rates: built without PostgreSQL (libpq-dev)\n");
        return 1;
#endif
    }
    double best_ours = 0, best_bare = 0;
    for (int round = 0; round < 3; ++round) {  // alternated, best of three each
        best_bare = std::max(best_bare, bare((dir / "history-bare.db").string(), rows, batch));
        best_ours = std::max(best_ours, ours((dir / "history-ours.db").string(), rows, batch));
    }
    std::printf("rows stored per second: %.0f (bare SQLite inserts of the same rows: %.0f; %.2fx)\n", best_ours,
                best_bare, best_bare > 0 ? best_ours / best_bare : 0);

    // A month: 1 Hz SINT and a BOOL every 4 s, written as the recorder would (batches).
    const std::string month = (dir / "history-month.db").string();
    std::filesystem::remove(month);
    SqliteHistoryStore store;
    if (!store.open(month).empty()) return 1;
    const uint32_t phase = *find_variable("TOF1.PHASE"), out_a = *find_variable("OUT_A");
    const int64_t t0 = 1'700'000'000'000, days = 30, span = days * 86'400'000;
    std::vector<HistoryRow> part;
    std::string error;
    const auto built = clock_type::now();
    for (int64_t ms = 0; ms < span; ms += 1000) {
        part.push_back({phase, static_cast<uint32_t>(ms / 20), t0 + ms, (ms / 1000) % 11});
        if (ms % 4000 == 0) part.push_back({out_a, static_cast<uint32_t>(ms / 20), t0 + ms + 20, (ms / 4000) % 2});
        if (part.size() >= batch) {
            if (!store.write(part, error)) return 1;
            part.clear();
        }
    }
    if (!store.write(part, error)) return 1;
    std::printf("30-day database: %.1f MB, built in %.1f s\n",
                static_cast<double>(std::filesystem::file_size(month)) / 1e6, seconds_since(built));
    for (const char *name : {"TOF1.PHASE", "OUT_A"}) {
        std::vector<double> times;
        std::vector<HistoryPoint> out;
        for (int k = 0; k < 7; ++k) {
            const auto t = clock_type::now();
            store.reduced(name, t0, t0 + span, 1000, out, error);
            times.push_back(seconds_since(t) * 1000);
        }
        std::sort(times.begin(), times.end());
        std::printf("trend query %s, 30 days to 1000 points: %zu points, median %.1f ms (min %.1f, max %.1f)\n", name,
                    out.size(), times[3], times[0], times[6]);
    }
    for (const char *f : {"history-bare.db", "history-ours.db", "history-month.db"})
        for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / (std::string(f) + suffix));
    return 0;
}
