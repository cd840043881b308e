// options.cpp - parsing and checking plc-host's arguments.
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "host_platform.h"
#include "iec_values.h"
#include "python_eval.h"
#include "roles.h"
#include "variable_names.h"
#include "config_file.h"
#include "terminal_entry.h"

namespace host {

namespace {

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The rows a comma-separated list of `flag` names, in order, each once.
bool set_rows(const std::string &list, const char *flag, std::vector<uint32_t> &rows, std::string &error) {
    rows.clear();
    std::set<uint32_t> seen;
    for (const std::string &name : split(list, ',')) {
        if (name.empty()) continue;
        auto row = find_variable(name);
        if (!row) {
            error = unknown_variable_text(name) + " in " + flag + " (plc-host vars lists them)";
            return false;
        }
        if (seen.insert(*row).second) rows.push_back(*row);
    }
    return true;
}

bool set_trace(const std::string &list, Options &o, std::string &error) {
    return set_rows(list, "--trace", o.trace, error);
}

bool set_clock_times(const std::string &list, Options &o, std::string &error) {
    if (!set_rows(list, "--clock-time", o.clock_times, error)) return false;
    for (uint32_t row : o.clock_times)
        if (variables[row].type_code != TYPE_TIME) {
            error = "--clock-time " + std::string(variables[row].name) + ": not a TIME (" +
                    std::string(type_name(variables[row].type_code)) + ")";
            return false;
        }
    return true;
}

bool add_force(const std::string &assignment, Options &o, std::string &error) {
    auto eq = assignment.find('=');
    if (eq == std::string::npos) {
        error = "bad --force '" + assignment + "': expected NAME=VALUE";
        return false;
    }
    std::string name = assignment.substr(0, eq);
    auto row = find_variable(name);
    if (!row) {
        error = unknown_variable_text(name) + " in --force (plc-host vars lists them)";
        return false;
    }
    std::vector<uint8_t> value;
    std::string why;
    if (!parse_value(variables[*row].type_code, assignment.substr(eq + 1), value, why)) {
        error = "--force " + std::string(variables[*row].name) + ": " + why;
        return false;
    }
    for (auto &f : o.force)
        if (f.first == *row) {
            f.second = value;
            return true;
        }
    o.force.emplace_back(*row, std::move(value));
    return true;
}

bool valid_hex_id(const std::string &id) {
    if (id.size() % 2 || id.size() < 2 || id.size() > 32) return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A whole decimal number from `low` to `high` (digits only: no sign, no
// space), or none.
std::optional<long> number_in(const std::string &text, long low, long high) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (*end || errno == ERANGE || n < low || n > high) return std::nullopt;
    return n;
}

// "bad OPTION 'VALUE': expected WHAT" in `error`; false.
bool bad_value(const std::string &option, const std::string &value, const char *what, std::string &error) {
    error = "bad " + option + " '" + value + "': expected " + what;
    return false;
}

// "[ADDR:]PORT", "[::1]:PORT"; the address defaults to loopback.
bool set_listen_address(const std::string &option, const std::string &v, std::optional<std::pair<std::string, int>> &out,
                        std::string &error) {
    std::string addr = "127.0.0.1", port = v;
    if (auto colon = v.rfind(':'); colon != std::string::npos) {
        addr = v.substr(0, colon), port = v.substr(colon + 1);
        if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    }
    const std::optional<long> n = number_in(port, 0, 65535);
    if (addr.empty() || !n) {
        error = "bad " + option + " '" + v + "': expected [ADDRESS:]PORT, e.g. 8080 or 127.0.0.1:8080 (port 0: any free one)";
        return false;
    }
    out.emplace(addr, static_cast<int>(*n));
    return true;
}

bool set_modbus_endpoint(const std::string &text, ModbusOptions &m, std::string &error) {
    std::optional<std::pair<std::string, int>> at;
    if (!set_listen_address("--modbus", text, at, error)) return false;
    m.on = true, m.address = at->first, m.port = std::to_string(at->second);
    return true;
}

// A token goes into the page's address as it is: URL-safe characters only,
// and long enough not to be guessed.
// A whole number from `low` to `high`, for an option that counts.
bool count_option(const std::string &option, const std::string &v, long low, long high, std::size_t &out, std::string &error) {
    const std::optional<long> n = number_in(v, low, high);
    if (!n) {
        const std::string what = "a number from " + std::to_string(low) + " to " + std::to_string(high);
        return bad_value(option, v, what.c_str(), error);
    }
    out = static_cast<std::size_t>(*n);
    return true;
}

// A duration of 1 ms or more, in whole milliseconds.
bool milliseconds_of(const std::string &flag, const std::string &v, int64_t most_ms, const char *expected,
                     int64_t &out_ms, std::string &error) {
    auto ns = parse_duration_ns(v);
    if (!ns || *ns < 1'000'000 || *ns / 1'000'000 > most_ms) {
        error = "bad " + flag + " '" + v + "': expected a duration " + expected;
        return false;
    }
    out_ms = *ns / 1'000'000;
    return true;
}

bool milliseconds_option(const std::string &option, const std::string &v, const char *example, int64_t &out_ms,
                         std::string &error) {
    return milliseconds_of(option, v, INT64_MAX, (std::string("of 1ms or more, such as ") + example).c_str(), out_ms,
                           error);
}

bool valid_token(const std::string &t) {
    if (t.size() < 16) return false;
    for (char c : t)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '~') return false;
    return true;
}

}  // namespace

std::string opcua_settings_problem(const OpcuaOptions &o, bool users_file) {
    if (o.feed.has_value() != !o.feed_token_file.empty()) return "--opcua-feed and --opcua-feed-token-file go together";
    if (o.feed && o.on)
        return "--opcua runs the gateway as plc-host's child, --opcua-feed feeds one run on its own: give one";
    if (!o.on) return {};
    if (!o.user.empty() && o.password_hash.empty() && o.password_file.empty())
        return "--opcua-user needs --opcua-password-hash or --opcua-password-file";
    if (!o.password_hash.empty() && !o.password_file.empty())
        return "--opcua-password-hash and --opcua-password-file: give one";
    if (o.user.empty() && !o.allow_anonymous && !users_file)
        return "--opcua: no client could log in: add users (plc-host user add), or give --opcua-user with a password, "
               "or --opcua-allow-anonymous";
    return {};
}

namespace {

// A duration flag held in whole milliseconds, from 1 ms to `most_ms`.
bool parse_arguments(const std::vector<std::string> &args, Options &o, std::string &error) {
    const int argc = static_cast<int>(args.size());
    auto argv = [&args](int k) { return args[static_cast<std::size_t>(k)]; };
    o.trace.clear();
    set_trace("OUT_A,PAUSE,OUT_B,FLIP", o, error);
    int i = 1;
    if (i < argc) {
        std::string first = argv(i);
        if (first == "run") ++i;
        else if (first == "vars") o.command = Command::vars, ++i;
        else if (first == "retain") o.command = Command::retain, ++i;
        else if (first == "--version") o.command = Command::version, ++i;
        else if (first == "config") o.command = Command::config, ++i;
        else if (first == "modbus-map") o.command = Command::modbus_map, ++i;
        else if (first == "fleet") o.command = Command::fleet, ++i;
        else if (first == "history") o.command = Command::history, ++i;
        else if (first == "help" || first == "--help" || first == "-h") {
            o.command = Command::help;
            return true;
        }
    }
    for (; i < argc; ++i) {
        std::string arg = argv(i);
        std::string value;
        bool has_inline = false;
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        auto take = [&](std::string &out) {
            if (has_inline) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            out = argv(++i);
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            o.command = Command::help;
            return true;
        } else if (arg == "--version") {
            o.command = Command::version;
        } else if (o.command == Command::retain && arg.rfind("--", 0) != 0 && o.retain_file.empty()) {
            o.retain_file = arg;
        } else if (arg == "--workdir") {
            if (!take(o.workdir)) return false;
        } else if (arg == "--modbus-map" && (o.command == Command::run || o.command == Command::modbus_map ||
                                             o.command == Command::config)) {
            if (!take(o.modbus.map_file)) return false;
        } else if (arg == "--mqtt" &&
                   (o.command == Command::run || o.command == Command::fleet || o.command == Command::config)) {
            if (!take(o.mqtt_url)) return false;
        } else if (arg == "--mqtt-ca" &&
                   (o.command == Command::run || o.command == Command::fleet || o.command == Command::config)) {
            if (!take(o.mqtt_ca)) return false;
        } else if (o.command == Command::fleet && (arg == "--plain" || arg == "--json")) {
            (arg == "--plain" ? o.plain : o.json) = true;
        } else if (o.command == Command::history && (arg == "--csv" || arg == "--json")) {
            (arg == "--csv" ? o.history_csv : o.json) = true;
        } else if (o.command == Command::history && arg == "--since") {
            if (!take(v)) return false;
            auto ns = parse_duration_ns(v);
            if (!ns || *ns <= 0) {
                error = "bad --since '" + v + "': expected a duration such as 1h, 30m or 7d";
                return false;
            }
            o.history_since_ms = *ns / 1'000'000;
        } else if (o.command == Command::history && arg.rfind("--", 0) != 0 && o.history_name.empty()) {
            o.history_name = arg;
        } else if (o.command != Command::run && o.command != Command::config &&
                   !(o.command == Command::version && arg == "--lib") &&
                   !(o.command == Command::history && arg == "--plc-id")) {
            error = "unknown argument '" + arg + "' (plc-host --help)";
            return false;
        } else if (arg == "--lib") {
            if (!take(o.lib)) return false;
        } else if (arg == "--plc-id") {
            if (!take(v)) return false;
            if (!valid_hex_id(v)) {
                error = "bad --plc-id '" + v + "': expected an even number of hex digits, 2 to 32, e.g. 0A1B2C3D";
                return false;
            }
            o.plc_id = v;
        } else if (arg == "--for") {
            if (!take(v)) return false;
            auto ns = parse_duration_ns(v);
            if (!ns || *ns <= 0) {
                error = "bad --for '" + v + "': expected a duration such as 9s, 500ms, 1m30s or T#2s";
                return false;
            }
            o.for_ns = ns;
        } else if (arg == "--trace") {
            if (!take(v) || !set_trace(v, o, error)) return false;
        } else if (arg == "--clock-time") {
            if (!take(v) || !set_clock_times(v, o, error)) return false;
        } else if (arg == "--force") {
            if (!take(v) || !add_force(v, o, error)) return false;
        } else if (arg == "--vcd") {
            if (!take(o.vcd)) return false;
        } else if (arg == "--csv") {
            if (!take(o.csv)) return false;
        } else if (arg == "--rt-priority") {
            if (!take(v)) return false;
            const std::optional<long> n = number_in(v, 1, 99);
            if (!n) return bad_value(arg, v, "a priority from 1 to 99", error);
            o.rt_priority = static_cast<int>(*n);
        } else if (arg == "--plc-cpu") {
            if (!take(v)) return false;
            const std::optional<long> n = number_in(v, 0, 1023);
            if (!n) return bad_value(arg, v, "a CPU number from 0 to 1023", error);
            o.plc_cpu = static_cast<int>(*n);
        } else if (arg == "--plain") {
            o.plain = true;
        } else if (arg == "--log-format") {
            if (!take(v)) return false;
            if (!is_line_format(v)) {
                error = "bad --log-format '" + v + "': expected plain, syslog, json or auto";
                return false;
            }
            o.log_format = v;
        } else if (arg == "--modbus") {
            if (!take(v) || !set_modbus_endpoint(v, o.modbus, error)) return false;
        } else if (arg == "--modbus-allow") {
            if (!take(o.modbus.allow)) return false;
        } else if (arg == "--modbus-read-only") {
            o.modbus.read_only = true;
        } else if (arg == "--modbus-max-clients") {
            if (!take(v) || !count_option(arg, v, 1, 1000, o.modbus.max_clients, error)) return false;
        } else if (arg == "--modbus-idle-timeout") {
            if (!take(v) || !milliseconds_option(arg, v, "60s", o.modbus.idle_timeout_ms, error)) return false;
        } else if (arg == "--modbus-first-request-timeout") {
            if (!take(v) || !milliseconds_option(arg, v, "5s", o.modbus.first_request_timeout_ms, error)) return false;
        } else if (arg == "--modbus-max-per-address") {
            if (!take(v) || !count_option(arg, v, 1, 1000, o.modbus.max_per_address, error)) return false;
        } else if (arg == "--modbus-unit-id") {
            std::size_t id = 0;
            if (!take(v) || !count_option(arg, v, 1, 247, id, error)) return false;
            o.modbus.unit_id = static_cast<int>(id);
        } else if (arg == "--web-request-timeout") {
            if (!take(v)) return false;
            auto ns = parse_duration_ns(v);
            if (!ns || *ns < 100'000'000 || *ns > 3'600'000'000'000) {
                error = "bad --web-request-timeout '" + v + "': expected a duration from 100ms to 1h, such as 10s";
                return false;
            }
            o.web_limits.request_timeout_ms = *ns / 1'000'000;
        } else if (arg == "--web-max-per-address") {
            if (!take(v) || !count_option(arg, v, 1, 100000, o.web_limits.max_per_address, error)) return false;
        } else if (arg == "--web-max-connections") {
            if (!take(v) || !count_option(arg, v, 1, 100000, o.web_limits.max_connections, error)) return false;
        } else if (arg == "--python-time-limit") {
            if (!take(v)) return false;
            if (!milliseconds_of(arg, v, 3'600'000, "from 1ms to 1h, such as 5s", o.python_time_limit_ms, error))
                return false;
        } else if (arg == "--web") {
            if (!take(v) || !set_listen_address(arg, v, o.web, error)) return false;
        } else if (arg == "--web-token") {
            if (!take(o.web_token)) return false;
        } else if (arg == "--web-tls-cert") {
            if (!take(o.web_tls_cert)) return false;
        } else if (arg == "--web-tls-key") {
            if (!take(o.web_tls_key)) return false;
        } else if (arg == "--web-host") {
            if (!take(v)) return false;
            o.web_hosts.push_back(v);
        } else if (arg == "--opcua") {
            std::optional<std::pair<std::string, int>> at;
            if (!take(v) || !set_listen_address(arg, v, at, error)) return false;
            o.opcua.on = true, o.opcua.address = at->first, o.opcua.port = at->second;
        } else if (arg == "--opcua-feed") {
            if (!take(v) || !set_listen_address(arg, v, o.opcua.feed, error)) return false;
        } else if (arg == "--opcua-feed-token-file") {
            if (!take(o.opcua.feed_token_file)) return false;
        } else if (arg == "--opcua-user") {
            if (!take(o.opcua.user)) return false;
        } else if (arg == "--opcua-password-hash") {
            if (!take(o.opcua.password_hash)) return false;
        } else if (arg == "--opcua-password-file") {
            if (!take(o.opcua.password_file)) return false;
        } else if (arg == "--opcua-hostname") {
            if (!take(o.opcua.hostname)) return false;
        } else if (arg == "--opcua-allow-anonymous") {
            o.opcua.allow_anonymous = true;
        } else if (arg == "--opcua-security-none") {
            o.opcua.security_none = true;
        } else if (arg == "--mqtt-prefix") {
            if (!take(o.mqtt_prefix)) return false;
        } else if (arg == "--mqtt-rate") {
            if (!take(v)) return false;
            char *end = nullptr;
            o.mqtt_rate = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(o.mqtt_rate >= 0.1 && o.mqtt_rate <= 1000)) {
                error = "bad --mqtt-rate '" + v + "': expected messages per second from 0.1 to 1000";
                return false;
            }
        } else if (arg == "--mqtt-commands") {
            o.mqtt_commands = true;
        } else if (arg == "--mqtt-require-credentials") {
            o.mqtt_require_credentials = true;
        } else if (arg == "--mqtt-format") {
            if (!take(v)) return false;
            if (v != "json" && v != "iec" && v != "sparkplug") {
                error = "bad --mqtt-format '" + v + "': expected json, iec or sparkplug";
                return false;
            }
            o.mqtt_format = v;
        } else if (arg == "--mqtt-qos") {
            if (!take(v)) return false;
            if (v != "0" && v != "1" && v != "2") {
                error = "bad --mqtt-qos '" + v + "': expected 0, 1 or 2";
                return false;
            }
            o.mqtt_qos = v[0] - '0';
        } else if (arg == "--mqtt-group") {
            if (!take(o.mqtt_group)) return false;
        } else if (arg == "--mqtt-edge-node") {
            if (!take(o.mqtt_edge_node)) return false;
        } else if (arg == "--mqtt-batch") {
            o.mqtt_batch = true;
        } else if (arg == "--mqtt-exclude") {
            if (!take(v)) return false;
            o.mqtt_exclude.push_back(v);
        } else if (arg == "--mqtt-var-rate" || arg == "--mqtt-deadband") {
            if (!take(v)) return false;
            const auto eq = v.rfind('=');
            const std::string pattern = eq == std::string::npos ? "" : v.substr(0, eq);
            const std::string number = eq == std::string::npos ? "" : v.substr(eq + 1);
            char *end = nullptr;
            const double n = std::strtod(number.c_str(), &end);
            const bool rate = arg == "--mqtt-var-rate";
            if (pattern.empty() || number.empty() || *end || (rate && !(n >= 0.1 && n <= 1000)) ||
                (!rate && !(n >= 0 && n <= 1e12 && n == static_cast<double>(static_cast<int64_t>(n))))) {
                error = "bad " + arg + " '" + v + "': expected PATTERN=" +
                        (rate ? "HZ, HZ from 0.1 to 1000" : "N, N a whole number of ms (TIME) or counts (SINT), 0 or more");
                return false;
            }
            if (rate) o.mqtt_var_rate.emplace_back(pattern, n);
            else o.mqtt_deadband.emplace_back(pattern, static_cast<int64_t>(n));
        } else if (arg == "--operable") {
            if (!take(v)) return false;
            std::vector<uint32_t> traced = o.trace;
            if (!set_trace(v, o, error)) return false;  // the same list of names
            o.operable = o.trace;
            o.trace = traced;
        } else if (arg == "--modbus-role" || arg == "--mqtt-role") {
            if (!take(v)) return false;
            if (!parse_role(v)) {
                error = "bad " + arg + " '" + v + "': expected viewer, operator or engineer";
                return false;
            }
            (arg == "--modbus-role" ? o.modbus_role : o.mqtt_role) = v;
        } else if (arg == "--users") {
            if (!take(o.users_file)) return false;
        } else if (arg == "--audit-keep-days") {
            if (!take(v)) return false;
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 0 || n > 36500) {
                error = "bad --audit-keep-days '" + v + "': expected days from 0 (keep all) to 36500";
                return false;
            }
            o.audit_keep_days = n;
        } else if (arg == "--audit-max-mb") {
            if (!take(v)) return false;
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 0 || n > 1'000'000) {
                error = "bad --audit-max-mb '" + v + "': expected megabytes from 0 (no limit) to 1000000";
                return false;
            }
            o.audit_max_mb = n;
        } else {
            error = "unknown argument '" + arg + "' (plc-host --help)";
            return false;
        }
    }
    const ModbusOptions defaults;
    if (o.command == Command::run && !o.modbus.on &&
        (!o.modbus.map_file.empty() || o.modbus.read_only || o.modbus.max_clients != defaults.max_clients ||
         o.modbus.idle_timeout_ms != defaults.idle_timeout_ms ||
         o.modbus.first_request_timeout_ms != defaults.first_request_timeout_ms ||
         o.modbus.max_per_address != defaults.max_per_address || o.modbus.unit_id != defaults.unit_id)) {
        error = "the --modbus-... options need --modbus [ADDR:]PORT";
        return false;
    }
    if (o.command == Command::run && !o.opcua.on &&
        (!o.opcua.user.empty() || !o.opcua.password_hash.empty() || !o.opcua.password_file.empty() ||
         !o.opcua.hostname.empty() || o.opcua.allow_anonymous || o.opcua.security_none)) {
        error = "the --opcua-... options need --opcua [ADDR:]PORT";
        return false;
    }
    if (const char *env = std::getenv("PLC_HOST_WEB_TOKEN"); env && o.web_token.empty()) o.web_token = env;
    if (!o.web_token.empty() && !valid_token(o.web_token)) {
        error = "bad web token: expected at least 16 of A-Z a-z 0-9 - _ . ~";
        return false;
    }
    if (o.web_tls_cert.empty() != o.web_tls_key.empty()) {
        error = "--web-tls-cert and --web-tls-key go together";
        return false;
    }
    if (o.command == Command::fleet && o.mqtt_url.empty()) {
        error = "plc-host fleet needs --mqtt URL";
        return false;
    }
    if (o.command == Command::history && o.history_name.empty()) {
        error = "plc-host history needs a variable name (plc-host history OUT_A --since 1h)";
        return false;
    }
    if (o.command == Command::history && o.history_csv && o.json) {
        error = "plc-host history takes --csv or --json, not both";
        return false;
    }
    if (o.command == Command::fleet && o.plain && o.json) {
        error = "plc-host fleet takes --plain or --json, not both";
        return false;
    }
    if (o.command == Command::run && o.mqtt_url.empty() &&
        (!o.mqtt_ca.empty() || !o.mqtt_prefix.empty() || o.mqtt_commands || o.mqtt_require_credentials || o.mqtt_batch || o.mqtt_qos != 0 ||
         o.mqtt_format != "json" || !o.mqtt_group.empty() || !o.mqtt_edge_node.empty() || !o.mqtt_exclude.empty() || !o.mqtt_var_rate.empty() || !o.mqtt_deadband.empty())) {
        error = "the --mqtt-... options need --mqtt URL";
        return false;
    }
    return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options &o, std::string &error) {
    std::vector<std::string> args(argv, argv + argc);
    // --config FILE (or --config=FILE) anywhere: the file's settings go in
    // first, right after the command word, so that typed flags override them.
    std::string config;
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k] == "--config" || args[k].rfind("--config=", 0) == 0) {
            bool inline_value = args[k].size() > 8;
            if (!inline_value && k + 1 >= args.size()) {
                error = "option --config needs a value";
                return false;
            }
            config = inline_value ? args[k].substr(9) : args[k + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(k),
                       args.begin() + static_cast<std::ptrdiff_t>(k + (inline_value ? 1 : 2)));
            break;
        }
    }
    RecordsSettings records;
    if (!config.empty()) {
        std::vector<ConfigArgument> from_file;
        if (!read_config_file(config, from_file, error)) return false;
        if (!read_records_settings(config, records, error)) return false;
        std::vector<std::string> flags;
        for (const ConfigArgument &a : from_file) {
            // Each setting checked alone first, so that a bad value is
            // reported at its place in the file.
            // (As `config`, which takes every option of run but asks no
            // option for another: a file's [modbus] keys need not repeat
            // `listen` to be checked.)
            std::vector<std::string> one{args[0], "config", a.flag};
            if (a.value) one.push_back(*a.value);
            Options scratch;
            std::string why;
            if (!parse_arguments(one, scratch, why)) {
                error = a.where + ": " + a.key + ": " + why;
                return false;
            }
            flags.insert(flags.end(), one.begin() + 2, one.end());
        }
        std::size_t at = 1;
        if (args.size() > 1 && (args[1] == "run" || args[1] == "config")) at = 2;
        if (args.size() > 1 && args[1] == "history") {
            // Of the file's flags, history takes only where the work directory
            // is and the PLC identifier (whose rows a shared server answers).
            at = 2;
            std::vector<std::string> kept;
            for (std::size_t k = 0; k + 1 < flags.size(); ++k)
                if (flags[k] == "--workdir" || flags[k] == "--plc-id") kept.insert(kept.end(), {flags[k], flags[k + 1]});
            flags = kept;
        }
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), flags.begin(), flags.end());
    }
    if (!parse_arguments(args, o, error)) return false;
    o.config_file = config;
    o.records = std::move(records);
    return true;
}

std::string absolute_path(const std::string &path) {
    if (path.empty()) return path;
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.string();
}

}  // namespace host
