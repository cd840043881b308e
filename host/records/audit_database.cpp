// audit_database.cpp - the audit table of audit_database.h.
#include "audit_database.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <sstream>

namespace host::records {

namespace {

constexpr const char *schema = R"(
CREATE TABLE IF NOT EXISTS audit (
  seq INTEGER PRIMARY KEY,
  time_ms INTEGER NOT NULL,
  front_end TEXT NOT NULL,
  who TEXT NOT NULL,
  action TEXT NOT NULL,
  variable TEXT NOT NULL,
  old_value TEXT NOT NULL,
  new_value TEXT NOT NULL,
  result TEXT NOT NULL,
  prev_mac TEXT NOT NULL,
  mac TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_time ON audit(time_ms);
)";

constexpr const char *columns =
    "seq, time_ms, front_end, who, action, variable, old_value, new_value, result, prev_mac, mac";

AuditRecord read_row(const SqliteStatement &s) {
    AuditRecord r;
    r.seq = s.column_int(0);
    r.event.time_ms = s.column_int(1);
    r.event.front_end = s.column_text(2);
    r.event.who = s.column_text(3);
    r.event.action = s.column_text(4);
    r.event.variable = s.column_text(5);
    r.event.old_value = s.column_text(6);
    r.event.new_value = s.column_text(7);
    r.event.result = s.column_text(8);
    r.prev_mac = s.column_text(9);
    r.mac = s.column_text(10);
    return r;
}

std::string insert(SqliteDatabase &db, int64_t seq, const AuditEvent &e, const std::string &prev,
                   const std::string &mac) {
    SqliteStatement s = db.prepare("INSERT INTO audit VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    if (!s.valid()) return db.error();
    s.bind(1, seq);
    s.bind(2, e.time_ms);
    s.bind(3, e.front_end);
    s.bind(4, e.who);
    s.bind(5, e.action);
    s.bind(6, e.variable);
    s.bind(7, e.old_value);
    s.bind(8, e.new_value);
    s.bind(9, e.result);
    s.bind(10, prev);
    s.bind(11, mac);
    return s.step() == SQLITE_DONE ? std::string() : db.error();
}

bool user_matches(const std::string &who, const std::string &user) {
    if (user.empty() || who == user) return true;
    std::istringstream words(who);
    for (std::string w; words >> w;) {
        if (w == user) return true;
        // "modbus 127.0.0.1:40312" matches the address alone.
        if (w.size() > user.size() && w.compare(0, user.size(), user) == 0 && w[user.size()] == ':') return true;
    }
    return false;
}

}  // namespace

std::string prepare_audit_database(SqliteDatabase &db) {
    for (const char *sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", schema})
        if (!db.exec(sql)) return db.error();
    return {};
}

bool audit_head(SqliteDatabase &db, int64_t &seq, std::string &mac, std::string &error) {
    SqliteStatement s = db.prepare("SELECT seq, mac FROM audit ORDER BY seq DESC LIMIT 1");
    if (!s.valid()) {
        error = db.error();
        return false;
    }
    const int rc = s.step();
    if (rc == SQLITE_ROW) {
        seq = s.column_int(0);
        mac = s.column_text(1);
        return true;
    }
    if (rc != SQLITE_DONE) {
        error = db.error();
        return false;
    }
    seq = 0;
    mac = chain_start();
    return true;
}

std::string append_audit_records(SqliteDatabase &db, const AuditKey &key, const std::vector<AuditEvent> &events,
                                 int64_t &seq, std::string &mac) {
    SqliteTransaction t(db);
    if (!t.began()) return db.error();
    int64_t s = 0;
    std::string prev, error;
    if (!audit_head(db, s, prev, error)) return error;
    for (const AuditEvent &e : events) {
        ++s;
        std::string m = record_mac(key, s, e, prev);
        if (std::string why = insert(db, s, e, prev, m); !why.empty()) return why;
        prev = std::move(m);
    }
    if (!t.commit()) return db.error();
    seq = s;
    mac = prev;
    return {};
}

bool query_audit(SqliteDatabase &db, const AuditFilter &f, std::vector<AuditRecord> &out, std::string &error) {
    std::string sql = std::string("SELECT ") + columns + " FROM audit WHERE time_ms >= ?1";
    if (!f.variable.empty()) sql += " AND variable = ?2";
    sql += " ORDER BY seq";
    SqliteStatement s = db.prepare(sql.c_str());
    if (!s.valid()) {
        error = db.error();
        return false;
    }
    s.bind(1, f.since_ms.value_or(INT64_MIN));
    if (!f.variable.empty()) s.bind(2, f.variable);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        AuditRecord r = read_row(s);
        if (user_matches(r.event.who, f.user)) out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        error = db.error();
        return false;
    }
    return true;
}

VerifyResult verify_audit(SqliteDatabase &db, const AuditKey &key) {
    VerifyResult v;
    SqliteStatement s = db.prepare((std::string("SELECT ") + columns + " FROM audit ORDER BY seq").c_str());
    if (!s.valid()) {
        v.why = db.error();
        return v;
    }
    std::string prev = chain_start();
    int64_t expected_seq = 1;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        const AuditRecord r = read_row(s);
        std::string why;
        if (r.event.action == checkpoint_action) {
            if (v.records != 0) why = "a checkpoint after the first record";
            else if (record_mac(key, r.seq, r.event, r.mac) != r.prev_mac) why = "its seal does not match its fields";
        } else if (v.records == 0 && r.seq != 1) {
            why = "the first record is not 1 and no checkpoint stands before it (records removed)";
        } else if (v.records != 0 && r.seq != expected_seq) {
            why = "record " + std::to_string(expected_seq) + " is missing";
        } else if (r.prev_mac != prev) {
            why = "it does not chain on the record before it";
        } else if (record_mac(key, r.seq, r.event, prev) != r.mac) {
            why = "its MAC does not match its fields (changed)";
        }
        if (!why.empty()) {
            v.bad_seq = r.seq;
            v.why = std::move(why);
            return v;
        }
        prev = r.mac;
        expected_seq = r.seq + 1;
        ++v.records;
        v.head_seq = r.seq;
    }
    if (rc != SQLITE_DONE) {
        v.why = db.error();
        return v;
    }
    v.head_mac = prev;
    v.ok = true;
    return v;
}

int64_t prune_audit(SqliteDatabase &db, const AuditKey &key, int64_t before_ms, int64_t now_ms, std::string &error) {
    SqliteTransaction t(db);
    if (!t.began()) {
        error = db.error();
        return -1;
    }
    // The last record to go: the newest one older than the limit, the head excepted.
    SqliteStatement last = db.prepare(
        "SELECT seq, mac FROM audit WHERE time_ms < ?1 AND seq < (SELECT MAX(seq) FROM audit) ORDER BY seq DESC LIMIT 1");
    SqliteStatement first = db.prepare("SELECT MIN(seq) FROM audit");
    if (!last.valid() || !first.valid()) {
        error = db.error();
        return -1;
    }
    last.bind(1, before_ms);
    const int rc = last.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) {
        error = db.error();
        return -1;
    }
    const int64_t upto = last.column_int(0);
    const std::string mac = last.column_text(1);
    if (first.step() != SQLITE_ROW) {
        error = db.error();
        return -1;
    }
    const int64_t from = first.column_int(0);
    SqliteStatement del = db.prepare("DELETE FROM audit WHERE seq <= ?1");
    if (!del.valid()) {
        error = db.error();
        return -1;
    }
    del.bind(1, upto);
    if (del.step() != SQLITE_DONE) {
        error = db.error();
        return -1;
    }
    const int64_t removed = upto - from + 1;
    AuditEvent e;
    e.time_ms = now_ms;
    e.front_end = "host";
    e.who = "host";
    e.action = checkpoint_action;
    e.result = "records " + std::to_string(from) + " to " + std::to_string(upto) + " pruned (older than " +
               format_utc_ms(before_ms) + ")";
    // The checkpoint keeps the removed record's MAC, so the next record
    // still chains on it; its seal covers its own fields.
    if (std::string why = insert(db, upto, e, record_mac(key, upto, e, mac), mac); !why.empty()) {
        error = why;
        return -1;
    }
    if (!t.commit()) {
        error = db.error();
        return -1;
    }
    return removed;
}

std::string format_utc_ms(int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::optional<int64_t> parse_utc(const std::string &text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return std::stoll(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail[8] = {};
    const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &y, &mo, &d, &h, &mi, &s, tail);
    if (n < 3 || n == 4 || (n == 7 && std::string(tail) != "Z")) return std::nullopt;
    if (n < 6 && text.size() > 16 && text.back() != 'Z') return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

}  // namespace host::records
