// audit_command.cpp - reading and verifying the audit trail from the command line.
#include "audit_command.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "audit_database.h"

namespace host::records {

namespace {

// Runs the audit subcommand: the arguments become a filter, the database in the work directory is
// opened, and then either the whole chain is verified or the matching records are printed as JSON
// or text. Errors go through fail to stderr, while results, including a broken chain, go to
// stdout. The exit status is 2 for bad arguments, 1 for a failure or a broken chain and 0
// otherwise.
int fail(const std::string &line, int code = 1) {
    std::fprintf(stderr, "plc-host: %s\n", line.c_str());
    return code;
}

}  // namespace

int run_audit_command(int argc, char **argv) {
    bool verify = false, json = false;
    std::string workdir = ".";
    AuditFilter filter;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves `i` onto it, so the loop does not read the
        // value as an option of its own. False when the option is the last argument.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        // The word counts only in first place; anywhere else it ends as an unknown argument.
        if (a == "verify" && i == 0) verify = true;
        else if (a == "--json") json = true;
        else if (a == "--workdir") {
            if (!value(workdir)) return fail("--workdir needs a directory", 2);
        } else if (a == "--since") {
            if (!value(v)) return fail("--since needs a time", 2);
            filter.since_ms = parse_utc(v);
            // An empty since_ms means no lower bound to query_audit, so a mistyped time must stop
            // here or it would list the whole trail.
            if (!filter.since_ms)
                return fail("bad --since '" + v + "': expected 2026-12-26, 2026-12-26T05:30[:00][Z] (UTC) or ms", 2);
        } else if (a == "--user") {
            if (!value(filter.user)) return fail("--user needs a name or address", 2);
        } else if (a == "--name") {
            if (!value(filter.variable)) return fail("--name needs a variable", 2);
        } else {
            return fail("unknown argument '" + a + "' (plc-host --help)", 2);
        }
    }
    const std::string path = (std::filesystem::path(workdir) / audit_database_file).string();
    if (!std::filesystem::exists(path)) return fail(path + ": no audit trail here (--workdir DIR)");
    SqliteDatabase db;
    if (std::string why = db.open(path, true); !why.empty()) return fail(why);
    // Verification walks every record, since each MAC depends on the one before; the filter
    // options and --json have no effect on it.
    if (verify) {
        AuditKey key;
        std::string error;
        // `create` is false because a newly made key could not match any MAC already stored.
        if (!load_audit_key((std::filesystem::path(workdir) / audit_key_file).string(), false, key, error))
            return fail(error);
        const VerifyResult v = verify_audit(db, key);
        // bad_seq is set only when a record was read and found at fault. Without it, a false `ok`
        // means the database could not be read to the end.
        if (v.bad_seq) {
            std::printf("audit trail broken at record %lld: %s\n", static_cast<long long>(*v.bad_seq), v.why.c_str());
            return 1;
        }
        if (!v.ok) return fail(path + ": " + v.why);
        std::printf("audit trail verified: %lld records, head record %lld mac %s\n"
                    "(compare the head with the last one plc-host logged)\n",
                    static_cast<long long>(v.records), static_cast<long long>(v.head_seq), v.head_mac.c_str());
        return 0;
    }
    std::vector<AuditRecord> rows;
    std::string error;
    if (!query_audit(db, filter, rows, error)) return fail(path + ": " + error);
    if (json) {
        nlohmann::json out = nlohmann::json::array();
        for (const AuditRecord &r : rows)
            out.push_back({{"seq", r.seq}, {"time", format_utc_ms(r.event.time_ms)}, {"time_ms", r.event.time_ms},
                           {"front_end", r.event.front_end}, {"who", r.event.who}, {"action", r.event.action},
                           {"variable", r.event.variable}, {"old", r.event.old_value}, {"new", r.event.new_value},
                           {"result", r.event.result}});
        std::printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    for (const AuditRecord &r : rows) {
        std::string line = std::to_string(r.seq) + " " + format_utc_ms(r.event.time_ms) + " " + r.event.who + " " +
                           r.event.action;
        if (!r.event.variable.empty()) line += " " + r.event.variable;
        // An empty side gets a placeholder: only a new value 5 prints "? -> 5", only an old value
        // 5 prints "5 -> -". With both empty the part is left out.
        if (!r.event.old_value.empty() || !r.event.new_value.empty())
            line += " " + (r.event.old_value.empty() ? "?" : r.event.old_value) + " -> " +
                    (r.event.new_value.empty() ? "-" : r.event.new_value);
        line += ": " + r.event.result;
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

}  // namespace host::records
