// effective_config.cpp - `plc-host config`: what the file and the flags add
// up to, written as a configuration file that would give the same run.
#include <sstream>
#include <toml++/toml.h>

#include "iec_values.h"
#include "options.h"
#include "plc_api.h"
#include "variable_names.h"

namespace host {

namespace {

// Shown in place of a secret: that one is set, never what it is.
constexpr const char *masked = "********";

// A broker URL with its password (mqtt://user:PASSWORD@host) masked.
std::string masked_url(const std::string &url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    // The user part ends at the last '@', as the URL parser reads it: a
    // password may hold an '@' of its own.
    const auto at = url.rfind('@'), colon = url.find(':', scheme + 3);
    if (at == std::string::npos || at < scheme + 3 || colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + masked + url.substr(at);
}

}  // namespace

std::string effective_config(const Options &o) {
    toml::table root;
    root.insert("lib", o.lib.empty() ? default_library_path() : o.lib);
    root.insert("plc_id", o.plc_id);
    root.insert("workdir", o.workdir.empty() ? std::string(".") : o.workdir);
    if (o.for_ns) root.insert("for", format_duration(*o.for_ns));
    toml::array trace;
    for (uint32_t row : o.trace) trace.push_back(std::string(variables[row].name));
    root.insert("trace", std::move(trace));
    if (!o.clock_times.empty()) {
        toml::array clocks;
        for (uint32_t row : o.clock_times) clocks.push_back(std::string(variables[row].name));
        root.insert("clock_times", std::move(clocks));
    }
    toml::table force;
    for (const auto &[row, value] : o.force)
        force.insert(std::string(variables[row].name), format_value(variables[row].type_code, value.data()));
    root.insert("force", std::move(force));
    if (!o.vcd.empty()) root.insert("vcd", o.vcd);
    if (!o.csv.empty()) root.insert("csv", o.csv);
    if (o.rt_priority) root.insert("rt_priority", *o.rt_priority);
    if (o.plc_cpu) root.insert("plc_cpu", *o.plc_cpu);
    root.insert("plain", o.plain);
    root.insert("log", toml::table{{"format", o.log_format}});
    root.insert("python", toml::table{{"time_limit", format_duration(o.python_time_limit_ms * 1'000'000)}});
    if (o.modbus.on) {
        const bool v6 = o.modbus.address.find(':') != std::string::npos;
        toml::table modbus{{"listen", (v6 ? "[" + o.modbus.address + "]" : o.modbus.address) + ":" + o.modbus.port},
                           {"read_only", o.modbus.read_only},
                           {"max_clients", static_cast<int64_t>(o.modbus.max_clients)},
                           {"idle_timeout", format_duration(o.modbus.idle_timeout_ms * 1'000'000)},
                           {"first_request_timeout", format_duration(o.modbus.first_request_timeout_ms * 1'000'000)}};
        if (o.modbus.max_per_address) modbus.insert("max_per_address", static_cast<int64_t>(o.modbus.max_per_address));
        if (o.modbus.unit_id >= 0) modbus.insert("unit_id", static_cast<int64_t>(o.modbus.unit_id));
        if (!o.modbus.map_file.empty()) modbus.insert("map", o.modbus.map_file);
        modbus.insert("role", o.modbus_role);
        if (!o.modbus.allow.empty()) modbus.insert("allow", o.modbus.allow);
        root.insert("modbus", std::move(modbus));
    }
    if (o.web) {
        const bool v6 = o.web->first.find(':') != std::string::npos;
        toml::table web{{"listen", (v6 ? "[" + o.web->first + "]" : o.web->first) + ":" + std::to_string(o.web->second)}};
        // Set in the file, a flag or PLC_HOST_WEB_TOKEN; otherwise plc-host makes one at start.
        if (!o.web_token.empty()) web.insert("token", masked);
        toml::array hosts;
        for (const std::string &h : o.web_hosts) hosts.push_back(h);
        web.insert("hosts", std::move(hosts));
        web.insert("request_timeout", format_duration(o.web_limits.request_timeout_ms * 1'000'000));
        web.insert("max_per_address", static_cast<int64_t>(o.web_limits.max_per_address));
        web.insert("max_connections", static_cast<int64_t>(o.web_limits.max_connections));
        if (!o.web_tls_cert.empty()) web.insert("tls_cert", o.web_tls_cert), web.insert("tls_key", o.web_tls_key);
        root.insert("web", std::move(web));
    }
    if (o.opcua.on) {
        const bool v6 = o.opcua.address.find(':') != std::string::npos;
        toml::table opcua{{"listen", (v6 ? "[" + o.opcua.address + "]" : o.opcua.address) + ":" + std::to_string(o.opcua.port)},
                          {"allow_anonymous", o.opcua.allow_anonymous}};
        if (!o.opcua.user.empty()) opcua.insert("user", o.opcua.user);
        if (!o.opcua.password_hash.empty()) opcua.insert("password_hash", masked);
        if (!o.opcua.password_file.empty()) opcua.insert("password_file", o.opcua.password_file);
        if (!o.opcua.hostname.empty()) opcua.insert("hostname", o.opcua.hostname);
        if (o.opcua.security_none) opcua.insert("security_none", true);
        root.insert("opcua", std::move(opcua));
    }
    if (o.opcua.feed) {
        toml::table opcua{{"feed", o.opcua.feed->first + ":" + std::to_string(o.opcua.feed->second)},
                          {"feed_token_file", o.opcua.feed_token_file}};
        root.insert("opcua", std::move(opcua));
    }
    if (!o.mqtt_url.empty()) {
        toml::table mqtt{{"url", masked_url(o.mqtt_url)}, {"rate", o.mqtt_rate}, {"commands", o.mqtt_commands}};
        if (!o.mqtt_ca.empty()) mqtt.insert("ca", o.mqtt_ca);
        if (!o.mqtt_prefix.empty()) mqtt.insert("prefix", o.mqtt_prefix);
        mqtt.insert("format", o.mqtt_format);
        mqtt.insert("qos", o.mqtt_qos);
        mqtt.insert("batch", o.mqtt_batch);
        if (!o.mqtt_group.empty()) mqtt.insert("group", o.mqtt_group);
        if (!o.mqtt_edge_node.empty()) mqtt.insert("edge_node", o.mqtt_edge_node);
        if (!o.mqtt_exclude.empty() || !o.mqtt_var_rate.empty() || !o.mqtt_deadband.empty()) {
            toml::table vars;
            toml::array exclude;
            for (const auto &p : o.mqtt_exclude) exclude.push_back(p);
            if (!exclude.empty()) vars.insert("exclude", std::move(exclude));
            toml::table rate, deadband;
            for (const auto &[p, hz] : o.mqtt_var_rate) rate.insert_or_assign(p, hz);
            for (const auto &[p, n] : o.mqtt_deadband) deadband.insert_or_assign(p, n);
            if (!rate.empty()) vars.insert("rate", std::move(rate));
            if (!deadband.empty()) vars.insert("deadband", std::move(deadband));
            mqtt.insert("vars", std::move(vars));
        }
        mqtt.insert("role", o.mqtt_role);
        mqtt.insert("require_credentials", o.mqtt_require_credentials);
        root.insert("mqtt", std::move(mqtt));
    }
    toml::array operable;
    for (uint32_t row : o.operable) operable.push_back(std::string(variables[row].name));
    root.insert("access", toml::table{{"operable", std::move(operable)}});
    if (!o.users_file.empty()) root.insert("users", toml::table{{"file", o.users_file}});
    root.insert("audit", toml::table{{"keep_days", o.audit_keep_days}, {"max_mb", o.audit_max_mb}});
    std::ostringstream out;
    out << "# effective configuration" << (o.config_file.empty() ? "" : " (" + o.config_file + " and flags)")
        << "\n"
        << root << "\n";
    return out.str();
}

}  // namespace host
