// audit_database.cpp - the audit table of audit_database.h.
#include "audit_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace host::records {

namespace {

// Keeps the audit trail in one SQLite table whose rows are chained by their MACs. Appending reads
// the head, computes each new MAC over the one before it and commits the batch as a whole;
// verifying walks the rows in sequence order and recomputes them. Pruning takes records only from
// the old end and leaves a checkpoint row that holds the last removed MAC, so the next record
// still links. prepare_audit_database has to have created the table before the other functions can
// use it.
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

// read_row fetches by position, 0 to 10, so this list and its indices must change together.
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
    // No column names are given, so the bindings follow the column order of the schema. `seq` is
    // the primary key: a number already in the table makes the insert fail.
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
    // WAL lets readers go on while a record is appended, and FULL syncs the log at each commit, so
    // a committed record survives a power loss. The schema uses IF NOT EXISTS and can run at every
    // start.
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
    // An empty table is not an error: with head 0 and the starting MAC, the first record appended
    // becomes number 1.
    seq = 0;
    mac = chain_start();
    return true;
}

std::string append_audit_records(SqliteDatabase &db, const AuditKey &key, const std::vector<AuditEvent> &events,
                                 int64_t &seq, std::string &mac) {
    SqliteTransaction t(db);
    if (!t.began()) return db.error();
    // The work is done on local copies, and the caller's `seq` and `mac` change only after the
    // commit. A failed batch leaves them at the last stored head.
    int64_t s = 0;
    std::string prev, error;
    if (!audit_head(db, s, prev, error)) return error;
    for (const AuditEvent &e : events) {
        // With the head at 41, three events become 42, 43 and 44, and the MAC of 42 goes into 43
        // as its prev_mac.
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
    // The placeholders are numbered, so ?3 keeps its number when the ?2 clause is left out; the
    // bindings below repeat the same conditions.
    std::string sql = std::string("SELECT ") + columns + " FROM audit WHERE time_ms >= ?1";
    if (!f.variable.empty()) sql += " AND variable = ?2";
    if (f.until_ms) sql += " AND time_ms <= ?3";
    sql += f.limit ? " ORDER BY seq DESC" : " ORDER BY seq";  // with a limit: the newest, turned round below
    SqliteStatement s = db.prepare(sql.c_str());
    if (!s.valid()) {
        error = db.error();
        return false;
    }
    s.bind(1, f.since_ms.value_or(INT64_MIN));
    if (!f.variable.empty()) s.bind(2, f.variable);
    if (f.until_ms) s.bind(3, *f.until_ms);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        AuditRecord r = read_row(s);
        // The user is matched here and not in the SQL, so the query has no LIMIT: the limit counts
        // matching records, not rows read. `out` must come in empty, because its size is compared
        // with the limit and the whole of it is reversed.
        if (user_matches(r.event.who, f.user)) out.push_back(std::move(r));
        if (f.limit && out.size() == f.limit) break;
    }
    // Stopping at the limit leaves `rc` at SQLITE_ROW, which is therefore no error here.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        error = db.error();
        return false;
    }
    if (f.limit) std::reverse(out.begin(), out.end());
    return true;
}

// Stops at the first record at fault and names it in bad_seq. A database error sets only `why`,
// and `ok` becomes true only after the last row.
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
        // Checkpoints come first because their prev_mac is a seal, not a link, and would fail the
        // chain test below. After pruning through 500 the first row is checkpoint 500, and the
        // next must be 501 with a prev_mac equal to the checkpoint's `mac`.
        if (r.event.action == checkpoint_action) {
            why = v.records != 0 ? "a checkpoint after the first record" : record_fault(key, r, nullptr);
        } else if (v.records == 0 && r.seq != 1) {
            why = "the first record is not 1 and no checkpoint stands before it (records removed)";
        } else if (v.records != 0 && r.seq != expected_seq) {
            why = "record " + std::to_string(expected_seq) + " is missing";
        } else if (r.prev_mac != prev) {
            why = "it does not chain on the record before it";
        } else {
            // The link to the record before was tested just above, so record_fault gets null for
            // it and checks the record's own fields.
            why = record_fault(key, r, nullptr);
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
    // An empty table gets here too, with zero records and the starting MAC as its head.
    v.head_mac = prev;
    v.ok = true;
    return v;
}

// Returns an empty string when no fault is found. `before` may be null, in which case the link to
// the preceding record is not compared.
std::string record_fault(const AuditKey &key, const AuditRecord &r, const AuditRecord *before) {
    if (r.event.action == checkpoint_action)
        return record_mac(key, r.seq, r.event, r.mac) == r.prev_mac ? std::string() : "its seal does not match its fields";
    if (record_mac(key, r.seq, r.event, r.prev_mac) != r.mac) return "its MAC does not match its fields (changed)";
    if (r.seq == 1 && r.prev_mac != chain_start()) return "it does not chain on the record before it";
    // The link can be judged only between neighbours: with `before` at 7 and this record at 9,
    // record 8 is not at hand and nothing is compared.
    if (before && before->seq + 1 == r.seq && r.prev_mac != before->mac) return "it does not chain on the record before it";
    return {};
}

namespace {

// Inside the caller's transaction: removes the records up to `upto` (never
// the head) and puts a checkpoint where they were. The number removed; -1
// with `error` set.
int64_t prune_through(SqliteDatabase &db, const AuditKey &key, int64_t upto, int64_t now_ms, const std::string &why,
                      std::string &error) {
    SqliteStatement last = db.prepare("SELECT mac FROM audit WHERE seq = ?1");
    SqliteStatement first = db.prepare("SELECT MIN(seq) FROM audit");
    SqliteStatement del = db.prepare("DELETE FROM audit WHERE seq <= ?1");
    if (!last.valid() || !first.valid() || !del.valid()) return error = db.error(), -1;
    last.bind(1, upto);
    if (last.step() != SQLITE_ROW || first.step() != SQLITE_ROW) return error = db.error(), -1;
    // The MAC must be read before the delete, as the checkpoint has to carry it on. The delete
    // also frees the number `upto`, which the checkpoint then takes.
    const std::string mac = last.column_text(0);
    const int64_t from = first.column_int(0);
    del.bind(1, upto);
    if (del.step() != SQLITE_DONE) return error = db.error(), -1;
    AuditEvent e;
    e.time_ms = now_ms;
    e.front_end = "host";
    e.who = "host";
    e.action = checkpoint_action;
    e.result = "records " + std::to_string(from) + " to " + std::to_string(upto) + " pruned (" + why + ")";
    // The checkpoint keeps the removed record's MAC, so the next record
    // still chains on it; its seal covers its own fields.
    if (std::string failed = insert(db, upto, e, record_mac(key, upto, e, mac), mac); !failed.empty())
        return error = failed, -1;
    // This counts sequence numbers and includes an earlier checkpoint: pruning from checkpoint 500
    // through 800 gives 301.
    return upto - from + 1;
}

}  // namespace

// Time chooses the cut, but the removal goes by sequence number, since the chain can lose only its
// oldest end. A record before the cut goes even if its own time is later, as after a clock was set
// back.
int64_t prune_audit(SqliteDatabase &db, const AuditKey &key, int64_t before_ms, int64_t now_ms, std::string &error) {
    SqliteTransaction t(db);
    if (!t.began()) return error = db.error(), -1;
    // The last record to go: the newest one older than the limit, the head excepted.
    SqliteStatement last = db.prepare(
        "SELECT seq FROM audit WHERE time_ms < ?1 AND seq < (SELECT MAX(seq) FROM audit) ORDER BY seq DESC LIMIT 1");
    if (!last.valid()) return error = db.error(), -1;
    last.bind(1, before_ms);
    const int rc = last.step();
    // No row means that nothing but perhaps the head is older than the limit, so there is nothing
    // to remove.
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return error = db.error(), -1;
    const int64_t upto = last.column_int(0);
    // Drops the SELECT so that it is not still open on the table during the delete and the commit.
    last = {};
    const int64_t removed = prune_through(db, key, upto, now_ms, "older than " + format_utc_ms(before_ms), error);
    if (removed < 0) return -1;
    if (!t.commit()) return error = db.error(), -1;
    return removed;
}

// Counts pages in use, without the free ones that a delete leaves in the file: 1000 pages with 200
// free at 4096 bytes give 3276800. The file size would not fall after pruning, so the size loop
// could not see its progress.
int64_t audit_bytes(SqliteDatabase &db) {
    SqliteStatement s = db.prepare(
        "SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM pragma_freelist_count()), "
        "(SELECT page_size FROM pragma_page_size())");
    if (!s.valid() || s.step() != SQLITE_ROW) return 0;
    return s.column_int(0) * s.column_int(1);
}

int64_t prune_audit_to_size(SqliteDatabase &db, const AuditKey &key, int64_t max_bytes, int64_t now_ms,
                            std::string &error) {
    int64_t removed = 0;
    // Each round removes the oldest share of the records that should bring
    // the pages in use to 90 % of the limit (freed pages are reused, so the
    // file stops growing there); a few rounds at most, as rows and pages do
    // not free in proportion.
    for (int round = 0; max_bytes > 0 && round < 8; ++round) {
        const int64_t used = audit_bytes(db);
        if (used <= max_bytes) break;
        // Each round is a transaction of its own, so the rounds already committed stay pruned when
        // a later one fails and the call returns -1.
        SqliteTransaction t(db);
        if (!t.began()) return error = db.error(), -1;
        SqliteStatement span = db.prepare("SELECT MIN(seq), MAX(seq), COUNT(*) FROM audit");
        if (!span.valid() || span.step() != SQLITE_ROW) return error = db.error(), -1;
        const int64_t lo = span.column_int(0), hi = span.column_int(1), count = span.column_int(2);
        span = {};
        if (count < 2) break;  // the head alone: nothing more to give
        // With a limit of 100 MB and 180 MB in use the share is 1 - 90/180 = 0.5, so of 1000
        // records `n` becomes 501. The added 1 makes each round remove something, and the clamp to
        // count - 1 spares the head.
        const double share = 1.0 - 0.9 * static_cast<double>(max_bytes) / static_cast<double>(used);
        const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(count) * share) + 1, 1, count - 1);
        // The n-th oldest record (seq has gaps where earlier checkpoints are).
        SqliteStatement nth = db.prepare("SELECT seq FROM audit ORDER BY seq LIMIT 1 OFFSET ?1");
        if (!nth.valid()) return error = db.error(), -1;
        // OFFSET counts from zero: for the 501st record, 500 are skipped.
        nth.bind(1, n - 1);
        if (nth.step() != SQLITE_ROW) return error = db.error(), -1;
        const int64_t upto = std::min(nth.column_int(0), hi - 1);
        nth = {};
        if (upto < lo) break;
        const int64_t r = prune_through(db, key, upto, now_ms,
                                        "to keep the trail within " + std::to_string(max_bytes / 1048576) + " MB", error);
        if (r < 0) return -1;
        if (!t.commit()) return error = db.error(), -1;
        removed += r;
    }
    return removed;
}

// The time is written in UTC with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z.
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
    // Digits alone are milliseconds since 1970, so "2026" is about two seconds after the epoch and
    // not a year.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return std::stoll(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail[8] = {};
    const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &y, &mo, &d, &h, &mi, &s, tail);
    // `n` is the number of parts read: 3 for a date, 5 with hours and minutes, 6 with seconds, 7
    // with text after them, which must be Z. An hour without minutes gives 4 and is refused.
    if (n < 3 || n == 4 || (n == 7 && std::string(tail) != "Z")) return std::nullopt;
    // sscanf stops silently at text it cannot match. 2026-12-26T05:30 has 16 characters, so
    // anything longer without seconds must end in Z: 05:30Z passes, 05:30+02:00 does not.
    if (n < 6 && text.size() > 16 && text.back() != 'Z') return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

}  // namespace host::records
