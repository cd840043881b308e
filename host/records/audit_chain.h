// audit_chain.h - the audit trail's tamper evidence: an HMAC-SHA-256 chain.
//
// Each record's MAC covers its own fields and the MAC of the record before
// it, keyed by a secret kept outside the database (audit.key, mode 0600, or a
// systemd credential of that name). Whoever can edit the database but not
// read the key cannot change, insert or remove a record without breaking the
// chain; the head (last sequence number and MAC) goes to the log every 100
// records and at each stop, so that a whole chain made anew shows too.
//
// A checkpoint record stands where pruning removed the oldest records: it
// keeps the MAC of the last record removed as its own MAC (so the chain goes
// on from it) and carries a seal, the MAC of its fields and that MAC, in its
// `prev_mac` column. It may only be the first record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "audit_sink.h"

namespace host::records {

using AuditKey = std::array<uint8_t, 32>;

struct AuditRecord {
    int64_t seq = 0;
    AuditEvent event;
    std::string prev_mac;  // hex; for a checkpoint, its seal
    std::string mac;       // hex
};

// The MAC before the first record: 64 zeros.
std::string chain_start();
// HMAC-SHA-256 over the record's sequence number and fields and `prev_mac`, hex.
std::string record_mac(const AuditKey &key, int64_t seq, const AuditEvent &event, const std::string &prev_mac);
// The action name of a checkpoint record.
inline constexpr const char *checkpoint_action = "checkpoint";

// The key: from $CREDENTIALS_DIRECTORY/audit.key when systemd hands one over,
// else `path`, made (32 random bytes, hex, mode 0600) when it does not exist
// and `create` is set. A key file readable or writable by group or others is
// refused. False with `error` set.
bool load_audit_key(const std::string &path, bool create, AuditKey &key, std::string &error);

}  // namespace host::records
