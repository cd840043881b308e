// audit_sink.h - where the core records every action, done or refused.
//
// The core calls `record` on the thread of whoever asked, before the action
// takes effect; `record` returns once the record is durable (or could not be
// made so). An action whose record fails is not done: the caller gets the
// error. Refusals are recorded too, and a refusal stays a refusal whether
// its record was made or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_result.h"

namespace host {

struct AuditEvent {
    int64_t time_ms = 0;     // UTC, milliseconds since 1970 (set by the sink when 0)
    std::string front_end;   // "terminal", "web", "modbus", "mqtt", "host", "cli"
    std::string who;         // the origin's text: "terminal alice", "modbus 127.0.0.1:40312"
    std::string action;      // "force", "write", "release", "release all", "stop", "login", "user add", ...
    std::string variable;    // empty when the action has none
    std::string old_value, new_value;  // IEC literals, empty when they do not apply
    std::string result;      // "ok", "refused: ...", "failed: ..."
};

// What a reader of the trail asks for, as `plc-host audit` takes it.
struct AuditQuery {
    std::string since;     // UTC time as `plc-host audit --since` takes it; empty: from the first record
    std::string until;     // the same form; empty: up to the newest
    std::string user;      // a word of `who` ("alice", "127.0.0.1"), or all of it; empty: everyone
    std::string variable;  // empty: any
    std::size_t limit = 0; // the newest this many (0: all)
};
struct AuditEntry {
    int64_t seq = 0;
    std::string time;      // "2026-12-26T05:30:01.123Z"
    AuditEvent event;
    // Why it does not verify (its MAC against its fields, and its link to
    // the entry before it when that is the record just before it); empty
    // when it does. A reader's quick look: `plc-host audit verify` checks
    // the whole chain.
    std::string broken;
};

class AuditSink {
public:
    virtual ~AuditSink() = default;
    // Any thread; blocks until the record is on disk. False with `error` set
    // (one line) when it is not.
    virtual bool record(AuditEvent event, std::string &error) = 0;
    // Records that pass the query, oldest first; a bad_request result for a
    // malformed `since`, failed when the trail cannot be read. Any thread.
    virtual CommandResult query(const AuditQuery &, std::vector<AuditEntry> &) const {
        return CommandResult::error(Status::failed, "this audit trail cannot be read back");
    }
};

}  // namespace host
