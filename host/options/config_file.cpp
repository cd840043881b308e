// config_file.cpp - reading the TOML configuration with toml++.
#include "config_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <toml++/toml.h>

#include "iec_values.h"
#include "variable_names.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// What a key's value must be, and how it becomes a flag.
enum class kind {
    text,        // a string: --flag VALUE
    path,        // a string, relative to the file's directory: --flag PATH
    integer,     // an integer: --flag N
    number,      // an integer or a float: --flag N
    duration,    // a string ("9s", "T#2s"): --flag VALUE
    flag,        // true or false: --flag when true
    names,       // an array of strings: --flag A,B,C
    repeated,    // an array of strings: --flag A --flag B
    assignments  // a table NAME = value: --flag NAME=VALUE for each
};

struct key_rule {
    const char *table;  // "" for the top level
    const char *key;
    const char *flag;
    kind type;
};

// Every key of the file. Kept in the order of docs/configuration.md.
constexpr key_rule rules[] = {
    {"", "lib", "--lib", kind::path},
    {"", "plc_id", "--plc-id", kind::text},
    {"", "workdir", "--workdir", kind::path},
    {"", "for", "--for", kind::duration},
    {"", "trace", "--trace", kind::names},
    {"", "force", "--force", kind::assignments},
    {"", "clock_times", "--clock-time", kind::names},
    {"", "vcd", "--vcd", kind::path},
    {"", "csv", "--csv", kind::path},
    {"", "rt_priority", "--rt-priority", kind::integer},
    {"", "plc_cpu", "--plc-cpu", kind::integer},
    {"", "plain", "--plain", kind::flag},
    {"log", "format", "--log-format", kind::text},
    {"python", "time_limit", "--python-time-limit", kind::duration},
    {"modbus", "listen", "--modbus", kind::text},
    {"modbus", "map", "--modbus-map", kind::path},
    {"modbus", "read_only", "--modbus-read-only", kind::flag},
    {"modbus", "max_clients", "--modbus-max-clients", kind::integer},
    {"modbus", "idle_timeout", "--modbus-idle-timeout", kind::duration},
    {"modbus", "first_request_timeout", "--modbus-first-request-timeout", kind::duration},
    {"modbus", "max_per_address", "--modbus-max-per-address", kind::integer},
    {"modbus", "unit_id", "--modbus-unit-id", kind::integer},
    {"web", "listen", "--web", kind::text},
    {"web", "token", "--web-token", kind::text},
    {"web", "hosts", "--web-host", kind::repeated},
    {"web", "request_timeout", "--web-request-timeout", kind::duration},
    {"web", "max_per_address", "--web-max-per-address", kind::integer},
    {"web", "max_connections", "--web-max-connections", kind::integer},
    {"web", "tls_cert", "--web-tls-cert", kind::path},
    {"web", "tls_key", "--web-tls-key", kind::path},
    {"opcua", "listen", "--opcua", kind::text},
    {"opcua", "user", "--opcua-user", kind::text},
    {"opcua", "password_hash", "--opcua-password-hash", kind::text},
    {"opcua", "password_file", "--opcua-password-file", kind::path},
    {"opcua", "hostname", "--opcua-hostname", kind::text},
    {"opcua", "allow_anonymous", "--opcua-allow-anonymous", kind::flag},
    {"opcua", "security_none", "--opcua-security-none", kind::flag},
    {"opcua", "feed", "--opcua-feed", kind::text},
    {"opcua", "feed_token_file", "--opcua-feed-token-file", kind::path},
    {"mqtt", "url", "--mqtt", kind::text},
    {"mqtt", "ca", "--mqtt-ca", kind::path},
    {"mqtt", "prefix", "--mqtt-prefix", kind::text},
    {"mqtt", "rate", "--mqtt-rate", kind::number},
    {"mqtt", "commands", "--mqtt-commands", kind::flag},
    {"mqtt", "format", "--mqtt-format", kind::text},
    {"mqtt", "qos", "--mqtt-qos", kind::integer},
    {"mqtt", "batch", "--mqtt-batch", kind::flag},
    {"mqtt", "group", "--mqtt-group", kind::text},
    {"mqtt", "edge_node", "--mqtt-edge-node", kind::text},
    {"mqtt.vars", "exclude", "--mqtt-exclude", kind::repeated},
    {"mqtt.vars", "rate", "--mqtt-var-rate", kind::assignments},
    {"mqtt.vars", "deadband", "--mqtt-deadband", kind::assignments},
    {"mqtt", "role", "--mqtt-role", kind::text},
    {"mqtt", "require_credentials", "--mqtt-require-credentials", kind::flag},
    {"modbus", "role", "--modbus-role", kind::text},
    {"modbus", "allow", "--modbus-allow", kind::text},
    {"access", "operable", "--operable", kind::names},
    {"users", "file", "--users", kind::path},
    {"audit", "keep_days", "--audit-keep-days", kind::integer},
    {"audit", "max_mb", "--audit-max-mb", kind::integer},
};

const char *expected(kind k) {
    switch (k) {
        case kind::text: return "a string";
        case kind::path: return "a string (a path)";
        case kind::integer: return "an integer";
        case kind::number: return "a number";
        case kind::duration: return "a string holding a duration, such as \"9s\" or \"T#2s\"";
        case kind::flag: return "true or false";
        case kind::names: return "an array of variable names, such as [\"OUT_A\", \"FLIP\"]";
        case kind::repeated: return "an array of strings";
        case kind::assignments: return "a table of NAME = value, such as { FLIP = \"TRUE\" }";
    }
    return "?";
}

std::string place(const std::string &file, const toml::source_region &at) {
    return file + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

// The keys a table may hold, for the message about an unknown one.
std::string keys_of(const std::string &table) {
    std::string list;
    for (const key_rule &r : rules)
        if (table == r.table) list += (list.empty() ? "" : ", ") + std::string(r.key);
    // The sections one level below: [mqtt] at the top, [mqtt.vars] in [mqtt].
    const std::string below = table.empty() ? "" : table + ".";
    for (const key_rule &r : rules) {
        const std::string t = r.table;
        if (t.size() <= below.size() || t.compare(0, below.size(), below) != 0) continue;
        if (t.find('.', below.size()) != std::string::npos) continue;
        if (list.find("[" + t + "]") == std::string::npos) list += (list.empty() ? "[" : ", [") + t + "]";
    }
    if (table.empty()) list += ", [[alarm]], [history]";
    return list;
}

// An IEC literal written in TOML: a string as it stands, a boolean or a number
// in IEC notation (FLIP = true, "TOF1.PT" = "T#5s", SINT = -5).
std::optional<std::string> literal(const toml::node &value) {
    if (auto s = value.value<std::string>(); s && value.is_string()) return *s;
    if (value.is_boolean()) return *value.value<bool>() ? "TRUE" : "FALSE";
    if (value.is_integer()) return std::to_string(*value.value<int64_t>());
    if (value.is_floating_point()) return std::to_string(*value.value<double>());  // a rate in [mqtt.vars]
    return std::nullopt;
}

// Bounds on the file, checked before it is parsed: the TOML parser descends
// once per dotted part of a key, so a key of tens of thousands of parts would
// exhaust the stack; no key of this file has more than three.
constexpr std::uintmax_t max_file_bytes = 1024 * 1024;
constexpr std::size_t max_key_parts = 8;
constexpr std::size_t max_key_bytes = 256;

// Finds a key with too many dotted parts or too many bytes, without parsing:
// outside strings and comments, the text before each '=' (a key) or before a
// table header's ']' is counted. Values are skipped as they stand (their
// dots are not keys). An error names the line and column where the key starts.
bool keys_within_bounds(const std::string &path, std::string_view text, std::string &error) {
    std::size_t start = 0, dots = 0;
    bool in_header = false;
    auto check = [&](std::size_t end) {
        std::string_view key = text.substr(start, end - start);
        std::size_t from = start;
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t' || key.front() == '[')) key.remove_prefix(1), ++from;
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (dots + 1 <= max_key_parts && key.size() <= max_key_bytes) return true;
        std::size_t line = 1, column = 1;
        for (std::size_t k = 0; k < from; ++k) {
            if (text[k] == '\n') ++line, column = 1;
            else ++column;
        }
        error = path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": a key of " +
                (dots + 1 > max_key_parts ? std::to_string(dots + 1) + " dotted parts" : std::to_string(key.size()) + " bytes") +
                " (at most " + std::to_string(max_key_parts) + " parts and " + std::to_string(max_key_bytes) + " bytes)";
        return false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == ',' || c == '{') {
            if (c == '\n') in_header = false;
            start = i + 1;
            dots = 0;
        } else if (c == '#') {  // a comment, to the end of the line
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            // A string, skipped whole: basic ones have escapes, multi-line
            // ones three quotes; an unclosed one is left to the parser.
            const std::string_view triple = c == '"' ? "\"\"\"" : "\'\'\'";
            const bool multi = text.substr(i, 3) == triple;
            const std::size_t width = multi ? 3 : 1;
            std::size_t k = i + width;
            while (k < text.size() && text.substr(k, width) != (multi ? triple : text.substr(i, 1))) {
                if (!multi && text[k] == '\n') break;
                if (c == '"' && text[k] == '\\') ++k;
                ++k;
            }
            i = std::min(k + width, text.size()) - 1;
            if (!multi && k < text.size() && text[k] == '\n') i = k - 1;
        } else if (c == '[' && text.substr(start, i - start).find_first_not_of(" \t[") == std::string_view::npos) {
            in_header = true;
        } else if (c == '.') {
            ++dots;
        } else if (c == '=' || (c == ']' && in_header)) {
            if (!check(i)) return false;
            in_header = false;
            start = i + 1;
            dots = 0;
        }
    }
    return true;
}

class Reader {
public:
    Reader(const std::string &path, std::vector<ConfigArgument> &out) : path_(path), out_(out) {
        base_ = fs::absolute(path).parent_path();
    }

    bool table(const toml::table &t, const std::string &name, std::string &error) {
        for (auto &&[key, node] : t) {
            const std::string k(key.str());
            const key_rule *rule = nullptr;
            for (const key_rule &r : rules)
                if (name == r.table && k == r.key) rule = &r;
            // Read by read_records_settings.
            if (name.empty() && (k == "alarm" || k == "history")) continue;
            // A section: [mqtt], or one nested in it ([mqtt.vars]).
            const std::string inner = name.empty() ? k : name + "." + k;
            if (node.is_table() && !rule) {
                bool known = false;
                for (const key_rule &r : rules) known |= inner == r.table;
                if (known) {
                    if (!table(*node.as_table(), inner, error)) return false;
                    continue;
                }
            }
            if (!rule) {
                error = place(path_, key.source()) + ": unknown key '" + k + "'" +
                        (name.empty() ? "" : " in [" + name + "]") + " (expected " + keys_of(name) + ")";
                return false;
            }
            if (!value(*rule, node, error)) return false;
        }
        return true;
    }

private:
    bool value(const key_rule &r, const toml::node &node, std::string &error) {
        const std::string where = place(path_, node.source());
        const std::string key = *r.table ? std::string(r.table) + "." + r.key : r.key;
        auto wrong = [&] {
            error = where + ": " + key + ": expected " + expected(r.type);
            return false;
        };
        auto add = [&](std::optional<std::string> v) { out_.push_back({r.flag, std::move(v), where, key}); };
        switch (r.type) {
            case kind::text:
            case kind::duration:
                if (!node.is_string()) return wrong();
                add(*node.value<std::string>());
                return true;
            case kind::path: {
                if (!node.is_string()) return wrong();
                fs::path p = *node.value<std::string>();
                add(p.empty() || p.is_absolute() ? p.string() : (base_ / p).lexically_normal().string());
                return true;
            }
            case kind::integer:
                if (!node.is_integer()) return wrong();
                add(std::to_string(*node.value<int64_t>()));
                return true;
            case kind::number:
                if (node.is_integer()) add(std::to_string(*node.value<int64_t>()));
                else if (node.is_floating_point()) add(std::to_string(*node.value<double>()));
                else return wrong();
                return true;
            case kind::flag:
                if (!node.is_boolean()) return wrong();
                if (*node.value<bool>()) add(std::nullopt);
                return true;
            case kind::names:
            case kind::repeated: {
                if (!node.is_array()) return wrong();
                std::string joined;
                for (const toml::node &item : *node.as_array()) {
                    if (!item.is_string()) {
                        error = place(path_, item.source()) + ": " + key + ": expected " + expected(r.type);
                        return false;
                    }
                    if (r.type == kind::repeated) add(*item.value<std::string>());
                    else joined.append(joined.empty() ? "" : ",").append(*item.value<std::string>());
                }
                if (r.type == kind::names) add(joined);
                return true;
            }
            case kind::assignments: {
                if (!node.is_table()) return wrong();
                // Names compare without case: FLIP and flip are one variable,
                // and two values for it are a mistake, not a choice of the last.
                std::vector<std::pair<std::string, std::string>> seen;  // upper-case name, place
                for (auto &&[name, v] : *node.as_table()) {
                    std::string upper(name.str());
                    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    for (const auto &[other, at] : seen)
                        if (other == upper) {
                            error = place(path_, name.source()) + ": " + key + "." + std::string(name.str()) +
                                    ": names the variable of " + at + " again (names compare without case)";
                            return false;
                        }
                    seen.emplace_back(upper, place(path_, name.source()));
                    auto text = literal(v);
                    if (!text) {
                        error = place(path_, v.source()) + ": " + key + "." + std::string(name.str()) +
                                ": expected a value as a string, true/false or an integer";
                        return false;
                    }
                    out_.push_back({r.flag, std::string(name.str()) + "=" + *text, place(path_, v.source()),
                                    key + "." + std::string(name.str())});
                }
                return true;
            }
        }
        return wrong();
    }

    std::string path_;
    fs::path base_;
    std::vector<ConfigArgument> &out_;
};

// ---- [[alarm]] and [history] ------------------------------------------------

// A PostgreSQL URL with a password in it: "postgresql://user:secret@host/db"
// or a password parameter. (The records check again with libpq's own parser
// before they connect; this one points at the line.)
bool url_holds_password(std::string_view url) {
    if (!url.starts_with("postgresql://") && !url.starts_with("postgres://")) return false;
    url.remove_prefix(url.find("://") + 3);
    const std::string_view authority = url.substr(0, url.find_first_of("/?"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
    const auto query = url.find('?');
    if (query == std::string_view::npos) return false;
    const std::string_view params = url.substr(query + 1);
    for (std::size_t from = 0; from <= params.size();) {
        const std::size_t end = std::min(params.find('&', from), params.size());
        if (params.substr(from, end - from).starts_with("password=")) return true;
        from = end + 1;
    }
    return false;
}

class RecordsReader {
public:
    explicit RecordsReader(const std::string &path) : path_(path) {}

    bool alarms(const toml::node &node, std::vector<AlarmDefinition> &out, std::string &error) {
        const toml::array *list = node.as_array();
        if (!list || !list->is_array_of_tables())
            return fail(node, "alarm: expected [[alarm]] tables", error);
        std::set<std::string> names;
        for (const toml::node &item : *list) {
            AlarmDefinition d;
            if (!alarm(*item.as_table(), d, error)) return false;
            if (!names.insert(upper(d.name)).second)
                return fail(item, "alarm: a second alarm named '" + d.name + "'", error);
            out.push_back(std::move(d));
        }
        return true;
    }

    bool history(const toml::node &node, HistorySettings &h, std::string &error) {
        const toml::table *t = node.as_table();
        if (!t) return fail(node, "history: expected a table [history]", error);
        h.on = true;
        int64_t deadband = 0, time_deadband = 0, min_interval = 0;
        const toml::node *vars = nullptr;
        for (auto &&[key, value] : *t) {
            const std::string k(key.str());
            const std::string what = "history." + k;
            if (k == "vars") vars = &value;
            else if (k == "deadband") { if (!integer(value, what, deadband, error)) return false; }
            else if (k == "time_deadband") { if (!duration_ms(value, what, time_deadband, error)) return false; }
            else if (k == "min_interval") { if (!duration_ms(value, what, min_interval, error)) return false; }
            else if (k == "heartbeat") { if (!duration_ms(value, what, h.heartbeat_ms, error)) return false; }
            else if (k == "batch_interval") {
                if (!duration_ms(value, what, h.batch_ms, error)) return false;
                if (h.batch_ms < 10) return fail(value, what + ": expected 10ms or more", error);
            } else if (k == "batch_rows" || k == "queue_rows") {
                int64_t n = 0;
                if (!integer(value, what, n, error)) return false;
                if (n < 1 || n > 10'000'000) return fail(value, what + ": expected a number from 1 to 10000000", error);
                (k == "batch_rows" ? h.batch_rows : h.queue_rows) = static_cast<std::size_t>(n);
            } else if (k == "retention") { if (!duration_ms(value, what, h.retention_ms, error)) return false; }
            else if (k == "max_size_mb") {
                int64_t mb = 0;
                if (!integer(value, what, mb, error)) return false;
                if (mb < 0) return fail(value, what + ": expected 0 (no limit) or more", error);
                h.max_bytes = mb * 1024 * 1024;
            } else if (k == "database") {
                if (!value.is_string())
                    return fail(value, what + ": expected a string (a file name or postgresql://USER@HOST/DB)", error);
                h.database = *value.value<std::string>();
                if (h.database.empty()) return fail(value, what + ": expected a file name", error);
                if (url_holds_password(h.database))
                    return fail(value, what + ": the URL holds a password, which would be shown and logged with it: "
                                       "give it in password_file, a systemd credential (plc-history-password) or "
                                       "PGPASSWORD instead", error);
            } else if (k == "password_file") {
                if (!value.is_string() || value.value<std::string>()->empty())
                    return fail(value, what + ": expected a file name", error);
                // As every path of the file: relative to the file's folder.
                const fs::path file = *value.value<std::string>();
                h.password_file = file.is_absolute()
                                      ? file.string()
                                      : (fs::absolute(path_).parent_path() / file).lexically_normal().string();
            } else {
                return fail_key(key, "unknown key '" + k + "' in [history] (expected vars, deadband, time_deadband, "
                                     "min_interval, heartbeat, batch_interval, batch_rows, queue_rows, retention, "
                                     "max_size_mb, database, password_file)", error);
            }
        }
        if (!vars) return fail(node, "history: expected vars = [\"NAME\", ...] or vars = \"*\"", error);
        auto add = [&](uint32_t row, const toml::node &at, std::optional<int64_t> band, std::optional<int64_t> interval) {
            for (const HistoryVariable &v : h.vars)
                if (v.row == row) return fail(at, "history.vars: " + std::string(variables[row].name) + " twice", error);
            const bool is_time = variables[row].type_code == TYPE_TIME;
            h.vars.push_back({row, band.value_or(is_time ? time_deadband * 1'000'000 : deadband), interval.value_or(min_interval)});
            return true;
        };
        if (vars->is_string() && *vars->value<std::string>() == "*") {
            for (uint32_t row = 0; row < variable_count; ++row) add(row, *vars, {}, {});
            return true;
        }
        const toml::array *list = vars->as_array();
        if (!list) return fail(*vars, "history.vars: expected an array of names (or tables) or \"*\"", error);
        for (const toml::node &item : *list) {
            std::string name;
            std::optional<int64_t> band, interval;
            if (item.is_string()) {
                name = *item.value<std::string>();
            } else if (const toml::table *v = item.as_table()) {
                for (auto &&[key, value] : *v) {
                    const std::string k(key.str());
                    if (k == "name" && value.is_string()) name = *value.value<std::string>();
                    else if (k == "deadband") {
                        band = 0;
                        const bool text = value.is_string();
                        if (text ? !duration_ms(value, "history.vars.deadband", *band, error)
                                 : !integer(value, "history.vars.deadband", *band, error))
                            return false;
                        if (text) *band *= 1'000'000;
                    } else if (k == "min_interval") {
                        interval = 0;
                        if (!duration_ms(value, "history.vars.min_interval", *interval, error)) return false;
                    } else {
                        return fail_key(key, "history.vars: unknown key '" + k + "' (expected name, deadband, min_interval)", error);
                    }
                }
            } else {
                return fail(item, "history.vars: expected a name or { name = \"...\", deadband = ..., min_interval = \"...\" }", error);
            }
            auto row = find_variable(name);
            if (!row) return fail(item, "history.vars: unknown variable '" + name + "' (plc-host vars lists them)", error);
            if (!add(*row, item, band, interval)) return false;
        }
        return true;
    }

private:
    bool fail(const toml::node &at, const std::string &what, std::string &error) {
        error = place(path_, at.source()) + ": " + what;
        return false;
    }
    bool fail_key(const toml::key &at, const std::string &what, std::string &error) {
        error = place(path_, at.source()) + ": " + what;
        return false;
    }
    bool integer(const toml::node &v, const std::string &what, int64_t &out, std::string &error) {
        if (!v.is_integer()) return fail(v, what + ": expected an integer", error);
        out = *v.value<int64_t>();
        return true;
    }
    // A duration string ("500ms", "1h", "T#2s") in ms.
    bool duration_ms(const toml::node &v, const std::string &what, int64_t &out, std::string &error) {
        auto ns = v.is_string() ? parse_duration_ns(*v.value<std::string>()) : std::nullopt;
        if (!ns || *ns < 0) return fail(v, what + ": expected a string holding a duration, such as \"500ms\" or \"1h\"", error);
        out = *ns / 1'000'000;
        return true;
    }

    bool alarm(const toml::table &t, AlarmDefinition &d, std::string &error) {
        const toml::node *condition = nullptr, *limit = nullptr, *deadband = nullptr, *variable = nullptr, *log = nullptr;
        bool has_name = false;
        for (auto &&[key, value] : t) {
            const std::string k(key.str());
            const std::string what = "alarm." + k;
            if (k == "name") {
                if (!value.is_string() || value.value<std::string>()->empty())
                    return fail(value, what + ": expected a non-empty string", error);
                d.name = *value.value<std::string>();
                has_name = true;
                // The name is an MQTT topic level and a word at the prompt.
                bool plain = d.name.size() <= 128;
                for (unsigned char c : d.name) plain &= c > 0x20 && c != 0x7F && c != '/' && c != '+' && c != '#';
                if (!plain)
                    return fail(value, what + ": expected at most 128 characters without spaces, '/', '+' or '#'", error);
            } else if (k == "variable") variable = &value;
            else if (k == "log") log = &value;
            else if (k == "condition") condition = &value;
            else if (k == "limit") limit = &value;
            else if (k == "deadband") deadband = &value;
            else if (k == "on_delay") { if (!duration_ms(value, what, d.on_delay_ms, error)) return false; }
            else if (k == "off_delay") { if (!duration_ms(value, what, d.off_delay_ms, error)) return false; }
            else if (k == "severity") { if (!severity(value, d.severity, error)) return false; }
            else if (k == "message") {
                if (!value.is_string()) return fail(value, what + ": expected a string", error);
                d.message = *value.value<std::string>();
            } else if (k == "ack_required") {
                if (!value.is_boolean()) return fail(value, what + ": expected true or false", error);
                d.ack_required = *value.value<bool>();
            } else {
                return fail_key(key, "unknown key '" + k + "' in [[alarm]] (expected name, variable, log, condition, "
                                     "limit, deadband, on_delay, off_delay, severity, message, ack_required)", error);
            }
        }
        if (!has_name) return fail(t, "alarm: expected name = \"...\"", error);
        if (d.message.empty()) d.message = d.name;
        if (log) {
            if (variable) return fail(*log, "alarm " + d.name + ": either variable or log, not both", error);
            if (!log->is_string() || upper(*log->value<std::string>()) != "CRITICAL")
                return fail(*log, "alarm.log: expected \"CRITICAL\"", error);
            if (condition || limit || deadband)
                return fail(*log, "alarm " + d.name + ": a log alarm takes no condition, limit or deadband", error);
            d.condition = AlarmCondition::log_critical;
            return true;
        }
        if (!variable) return fail(t, "alarm " + d.name + ": expected variable = \"NAME\" (or log = \"CRITICAL\")", error);
        if (!variable->is_string()) return fail(*variable, "alarm.variable: expected a variable name", error);
        auto row = find_variable(*variable->value<std::string>());
        if (!row)
            return fail(*variable, "alarm.variable: unknown variable '" + *variable->value<std::string>() +
                                       "' (plc-host vars lists them)", error);
        d.row = *row;
        const uint32_t type = variables[*row].type_code;
        std::string op = condition && condition->is_string() ? *condition->value<std::string>() : "";
        if (condition && !condition->is_string()) return fail(*condition, "alarm.condition: expected a string", error);
        if (type == TYPE_BOOL) {
            if (limit || deadband) return fail(limit ? *limit : *deadband, "alarm " + d.name + ": a BOOL alarm takes no limit or deadband", error);
            if (op.empty() || upper(op) == "TRUE") d.condition = AlarmCondition::is_true;
            else if (upper(op) == "FALSE") d.condition = AlarmCondition::is_false;
            else return fail(*condition, "alarm.condition: expected \"TRUE\" or \"FALSE\" for the BOOL " + std::string(variables[*row].name), error);
            return true;
        }
        static constexpr std::pair<const char *, AlarmCondition> ops[] = {
            {">", AlarmCondition::greater}, {">=", AlarmCondition::greater_equal}, {"<", AlarmCondition::less},
            {"<=", AlarmCondition::less_equal}, {"==", AlarmCondition::equal}, {"!=", AlarmCondition::not_equal}};
        bool known = false;
        for (auto &[text, c] : ops)
            if (op == text) d.condition = c, known = true;
        if (!known) return fail(condition ? *condition : static_cast<const toml::node &>(t),
                                "alarm.condition: expected one of >, >=, <, <=, ==, != for " + std::string(variables[*row].name), error);
        if (!limit) return fail(t, "alarm " + d.name + ": expected limit = ...", error);
        if (!value_of(*limit, type, "alarm.limit", d.limit, error)) return false;
        if (deadband) {
            if (d.condition == AlarmCondition::equal || d.condition == AlarmCondition::not_equal)
                return fail(*deadband, "alarm.deadband: only for >, >=, < and <=", error);
            if (!value_of(*deadband, type, "alarm.deadband", d.deadband, error)) return false;
            if (d.deadband < 0) return fail(*deadband, "alarm.deadband: expected 0 or more", error);
        }
        return true;
    }

    // A SINT as an integer, a TIME as a duration string (kept in ns).
    bool value_of(const toml::node &v, uint32_t type, const std::string &what, int64_t &out, std::string &error) {
        if (type == TYPE_SINT) {
            if (!v.is_integer() || *v.value<int64_t>() < -128 || *v.value<int64_t>() > 127)
                return fail(v, what + ": expected an integer from -128 to 127", error);
            out = *v.value<int64_t>();
            return true;
        }
        auto ns = v.is_string() ? parse_duration_ns(*v.value<std::string>()) : std::nullopt;
        if (!ns) return fail(v, what + ": expected a duration string, such as \"T#5s\" or \"250ms\"", error);
        out = *ns;
        return true;
    }

    bool severity(const toml::node &v, int &out, std::string &error) {
        if (v.is_integer()) {
            const int64_t n = *v.value<int64_t>();
            if (n < 1 || n > 1000) return fail(v, "alarm.severity: expected 1 to 1000", error);
            out = static_cast<int>(n);
            return true;
        }
        if (v.is_string())
            for (const SeverityLevel &l : severity_levels)
                if (*v.value<std::string>() == l.name) {
                    out = l.value;
                    return true;
                }
        return fail(v, "alarm.severity: expected 1 to 1000 or low, medium, high, critical", error);
    }

    std::string path_;
};

// The file as a table; false with FILE:LINE:COLUMN on a syntax error.
// Reads and parses the file within its limits (size, key shape), so a file
// that would exhaust the parser is refused before it is parsed.
bool parse(const std::string &path, toml::table &root, std::string &error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = "cannot read the configuration file " + path + ": " +
                (fs::exists(path, ec) ? "not a regular file" : "no such file");
        return false;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > max_file_bytes) {
        error = path + ": " + (ec ? "cannot read: " + ec.message()
                                  : "too large (" + std::to_string(size) + " bytes; at most " +
                                        std::to_string(max_file_bytes) + ")");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        error = "cannot read the configuration file " + path;
        return false;
    }
    if (text.size() > max_file_bytes) {  // grown since its size was taken
        error = path + ": too large (at most " + std::to_string(max_file_bytes) + " bytes)";
        return false;
    }
    if (!keys_within_bounds(path, text, error)) return false;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        error = place(path, e.source()) + ": " + std::string(e.description());
        return false;
    }
    return true;
}

}  // namespace

bool read_records_settings(const std::string &path, RecordsSettings &out, std::string &error) {
    toml::table root;
    if (!parse(path, root, error)) return false;
    RecordsReader reader(path);
    if (const toml::node *alarms = root.get("alarm"); alarms && !reader.alarms(*alarms, out.alarms, error)) return false;
    if (const toml::node *history = root.get("history"); history && !reader.history(*history, out.history, error))
        return false;
    return true;
}

bool read_config_file(const std::string &path, std::vector<ConfigArgument> &out, std::string &error) {
    toml::table root;
    if (!parse(path, root, error)) return false;
    out.clear();
    return Reader(path, out).table(root, "", error);
}

}  // namespace host
