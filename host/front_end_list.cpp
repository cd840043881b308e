// front_end_list.cpp - which front ends run, and in which order.
//
// The order of the list is the order of prepare and serve; stop and finish
// go back the other way. The network front ends come first, so that their
// start lines ("modbus: listening on ...", the web page's address) are said
// before the terminal's live view takes the screen, and they stop after the
// terminal's input (no more commands) and before the runtime; the notifier
// comes last, so that systemd hears "ready" once everything serves and
// "stopping" before anything stops. The records (alarms, history) come
// first of all: prepared before the others (which reach them when they
// serve) and finished after everything, the runtime included.
#include "front_end_list.h"

#include "built_in.h"
#include <filesystem>
#include <memory>

#if defined(PLC_HOST_HAVE_MQTT)
#include "mqtt_entry.h"
#endif
#include "modbus_entry.h"
#if defined(PLC_HOST_HAVE_OPCUA)
#include "opcua_entry.h"
#endif
#if defined(PLC_HOST_HAVE_RECORDS)
#include "records.h"
#endif
#include "service_entry.h"
#if defined(PLC_HOST_HAVE_AUDIT)
#include "users.h"
#endif
#if defined(PLC_HOST_HAVE_WEB)
#include "web_entry.h"
#if defined(PLC_HOST_HAVE_AUDIT)
#include "users.h"
#endif
#endif

namespace host {

bool check_front_ends(const Options &o, std::string &error, int &status) {
    status = 1;
    std::string map_text;
    if (!o.modbus.map_file.empty() && !modbus_map_text(absolute_path(o.modbus.map_file), map_text, error)) return false;
    const struct {
        bool asked;
        const char *asked_by;
        Feature feature;
    } parts[] = {{o.modbus.on, "--modbus", Feature::modbus},
                 {o.web.has_value(), "--web", Feature::web},
                 {!o.mqtt_url.empty(), "--mqtt", Feature::mqtt}};
    for (const auto &part : parts)
        if (part.asked && !built_in(part.feature)) {
            error = not_built_in_text(part.asked_by, part.feature);
            status = exit_not_built_in;
            return false;
        }
    bool users_file = false;
#if defined(PLC_HOST_HAVE_AUDIT)
    std::error_code ec;
    users_file = std::filesystem::exists(o.users_file.empty() ? default_users_file(o.config_file, o.workdir) : o.users_file, ec);
#endif
    if (const std::string problem = opcua_settings_problem(o.opcua, users_file); !problem.empty()) {
        error = problem;
        status = 2;
        return false;
    }
    if ((o.opcua.on || o.opcua.feed) && !built_in(Feature::opcua)) {
        error = not_built_in_text("--opcua", Feature::opcua);
        status = exit_not_built_in;
        return false;
    }
    return true;
}

#if defined(PLC_HOST_HAVE_OPCUA)
namespace {

// The gateway's feed, then the gateway (stopped first, while its feed still
// answers), or the feed alone for a gateway run as a unit of its own.
void add_opcua(const Options &o, HostRuntime &runtime, FrontEnds &list, const LineSink &say) {
    const OpcuaOptions &u = o.opcua;
    auto feed = std::make_shared<GatewayFeed>();
    GatewayFeedSettings fs;
    if (u.feed) fs = {u.feed->first, u.feed->second, absolute_path(u.feed_token_file), {}};
#if defined(PLC_HOST_HAVE_AUDIT)
    fs.users_file = absolute_path(o.users_file.empty() ? default_users_file(o.config_file, o.workdir) : o.users_file);
#endif
    list.add(make_gateway_feed_front_end(runtime, fs, say, [feed](const GatewayFeed &f) { *feed = f; }));
    if (!u.on) return;
    const bool v6 = u.address.find(':') != std::string::npos;
    OpcuaGatewaySettings gs;
    gs.listen = (v6 ? "[" + u.address + "]" : u.address) + ":" + std::to_string(u.port);
    std::error_code ec;
    const std::string workdir = o.workdir.empty() ? std::filesystem::current_path(ec).string() : absolute_path(o.workdir);
    gs.environment = {{"PLC_OPCUA_LISTEN", gs.listen}, {"PLC_OPCUA_WORKDIR", workdir}};
    if (!u.user.empty()) gs.environment.emplace_back("PLC_OPCUA_USER", u.user);
    if (!u.password_hash.empty()) gs.environment.emplace_back("PLC_OPCUA_PASSWORD_HASH", u.password_hash);
    if (!u.password_file.empty()) gs.environment.emplace_back("PLC_OPCUA_PASSWORD_FILE", absolute_path(u.password_file));
    if (!u.hostname.empty()) gs.environment.emplace_back("PLC_OPCUA_HOSTNAME", u.hostname);
    if (u.allow_anonymous) gs.environment.emplace_back("PLC_OPCUA_ALLOW_ANONYMOUS", "1");
    if (u.security_none) gs.environment.emplace_back("PLC_OPCUA_SECURITY_NONE", "1");
    list.add(make_opcua_front_end(gs, [feed] { return std::make_pair(feed->url, feed->token); }, say));
}

}  // namespace
#endif

bool build_front_ends(const Options &o, HostRuntime &runtime, Terminal &terminal, FrontEnds &list,
                      std::string &error) {
    const LineSink say = [&terminal](const std::string &line) { terminal.line(line); };
    const bool records = !o.records.alarms.empty() || o.records.history.on;
#if defined(PLC_HOST_HAVE_RECORDS)
    if (records)
        list.add(records::make_records_front_end(runtime, o.records, o.workdir,
                                                 [&terminal](const std::string &line) { terminal.error(line); }));
#else
    if (records) terminal.error("plc-host: " + not_built_in_text("[[alarm]], [history]", Feature::records) + ": ignored");
#endif
    if (o.modbus.on) {
        const ModbusOptions &m = o.modbus;
        const ModbusSettings settings{m.address,         m.port,
                                      absolute_path(m.map_file), m.read_only,
                                      m.max_clients,     m.idle_timeout_ms,
                                      m.first_request_timeout_ms, m.max_per_address,
                                      m.unit_id, *parse_role(o.modbus_role), m.allow};
        auto modbus = make_modbus_front_end(runtime, settings, say,
                                            [&terminal](const std::string &line) { terminal.error(line); }, error);
        if (!modbus) return false;
        list.add(std::move(modbus));
    }
#if defined(PLC_HOST_HAVE_WEB)
    if (o.web) {
        const WebLimits &l = o.web_limits;
        // The work directory as it is now: the runtime enters it at its start.
        std::error_code ec;
        const auto workdir = std::filesystem::absolute(o.workdir.empty() ? "." : o.workdir, ec);
        WebSettings web;
        web.address = o.web->first;
        web.port = o.web->second;
        web.token = o.web_token;
        web.hosts = o.web_hosts;
        web.request_timeout_ms = l.request_timeout_ms;
        web.max_per_address = l.max_per_address;
        web.max_connections = l.max_connections;
        web.workdir = workdir;
        if (!o.web_tls_cert.empty()) web.tls_cert = absolute_path(o.web_tls_cert), web.tls_key = absolute_path(o.web_tls_key);
#if defined(PLC_HOST_HAVE_AUDIT)
        web.users_file = absolute_path(o.users_file.empty() ? default_users_file(o.config_file, o.workdir) : o.users_file);
#endif
        list.add(make_web_front_end(runtime, web, say));
    }
#endif
#if defined(PLC_HOST_HAVE_MQTT)
    if (!o.mqtt_url.empty()) {
        MqttSettings mqtt{o.mqtt_url, o.mqtt_ca, o.mqtt_prefix, o.mqtt_rate, o.mqtt_commands, o.mqtt_format,
                          o.mqtt_qos, o.mqtt_batch, o.mqtt_exclude, o.mqtt_var_rate, o.mqtt_deadband,
                          o.mqtt_group, o.mqtt_edge_node, PLC_HOST_VERSION, *parse_role(o.mqtt_role),
                          o.mqtt_require_credentials, {}};
#if defined(PLC_HOST_HAVE_AUDIT)
        mqtt.users_file = absolute_path(o.users_file.empty() ? default_users_file(o.config_file, o.workdir) : o.users_file);
#endif
        list.add(make_mqtt_front_end(runtime, mqtt, say));
    }
#endif
#if defined(PLC_HOST_HAVE_OPCUA)
    if (o.opcua.on || o.opcua.feed) add_opcua(o, runtime, list, say);
#endif
    list.add(terminal);
    list.add(make_service_notifier(runtime, [&runtime] { return status_line(runtime.status()); }));
    return true;
}

std::string status_line(const RuntimeStatus &s) {
    std::string line = s.state == PlcState::running ? "running, " : "stopped, ";
    line += std::to_string(s.cycles.cycles) + " cycles, " + std::to_string(s.cycles.overruns) + " overruns";
    if (!s.front_ends.empty()) {
        line += ", front ends:";
        for (const std::string &f : s.front_ends) line += " " + f;
    }
    return line;
}

}  // namespace host
