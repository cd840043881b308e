// audit_database.h - the audit trail's table in audit.db: schema, append,
// query, verify, prune. Functions of one open database, on the caller's
// thread (the writer thread, or a `plc-host audit` command).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit_chain.h"
#include "sqlite_database.h"

namespace host::records {

inline constexpr const char *audit_database_file = "audit.db";
inline constexpr const char *audit_key_file = "audit.key";

// WAL, synchronous=FULL (a record is on disk when its commit returns), the
// table. Empty on success.
std::string prepare_audit_database(SqliteDatabase &db);

// The newest record's sequence number and MAC (0 and chain_start() when the
// table is empty). False with `error` set when the database fails.
bool audit_head(SqliteDatabase &db, int64_t &seq, std::string &mac, std::string &error);

// Appends the events in one transaction, chained on the head read inside it
// (so that two processes appending take turns and never fork the chain).
// Fills `seq` and `mac` with the new head. Empty on success; nothing is
// written on failure.
std::string append_audit_records(SqliteDatabase &db, const AuditKey &key, const std::vector<AuditEvent> &events,
                                 int64_t &seq, std::string &mac);

struct AuditFilter {
    std::optional<int64_t> since_ms, until_ms;
    std::string user;      // a word of `who` ("alice", "127.0.0.1"), or all of it
    std::string variable;
    std::size_t limit = 0;  // the newest this many (0: all)
};
// Records that pass the filter, oldest first.
bool query_audit(SqliteDatabase &db, const AuditFilter &filter, std::vector<AuditRecord> &out, std::string &error);

struct VerifyResult {
    bool ok = false;
    int64_t records = 0;
    int64_t head_seq = 0;
    std::string head_mac;
    std::optional<int64_t> bad_seq;  // the first record that does not match
    std::string why;                 // what does not match, or the database error
};
VerifyResult verify_audit(SqliteDatabase &db, const AuditKey &key);
// Why `r` does not verify: its MAC (a checkpoint's seal) against its
// fields, and, when `before` is the record just before it, its link to that
// one (the first record's to the chain's start). Empty when it verifies.
std::string record_fault(const AuditKey &key, const AuditRecord &r, const AuditRecord *before);

// Removes the records older than `before_ms`, all but the newest record at
// least, and puts a checkpoint where they were, in one transaction. Returns
// the number removed; -1 with `error` set on failure.
int64_t prune_audit(SqliteDatabase &db, const AuditKey &key, int64_t before_ms, int64_t now_ms, std::string &error);

// The bytes of the pages in use (the file keeps free pages for reuse).
int64_t audit_bytes(SqliteDatabase &db);
// Removes the oldest records while the pages in use exceed `max_bytes`
// (down to about 90 % of it, the head always kept), with a checkpoint where
// they were, as prune_audit. The number removed; -1 with `error` set.
int64_t prune_audit_to_size(SqliteDatabase &db, const AuditKey &key, int64_t max_bytes, int64_t now_ms,
                            std::string &error);

// "2026-12-26T05:30:01.123Z".
std::string format_utc_ms(int64_t ms);
// "2026-12-26", "2026-12-26T05:30", "2026-12-26T05:30:01" (UTC, a trailing Z
// allowed) or milliseconds since 1970.
std::optional<int64_t> parse_utc(const std::string &text);

}  // namespace host::records
