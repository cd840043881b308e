// options.h - plc-host's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records_settings.h"

namespace host {

enum class Command { run, vars, retain, config, modbus_map, fleet, history, help, version };

// The Modbus TCP server: --modbus [ADDR:]PORT and its companions.
struct ModbusOptions {
    bool on = false;
    std::string address = "127.0.0.1", port;  // port "0": one the system picks
    std::string map_file;                     // empty: the default map
    bool read_only = false;
    std::size_t max_clients = 8;
    int64_t idle_timeout_ms = 60'000;
    std::string allow;  // --modbus-allow: addresses and networks; empty: see main
    int64_t first_request_timeout_ms = 5'000;  // a client that sends nothing for this long is closed
    std::size_t max_per_address = 0;           // 0: no limit per peer address
    int unit_id = -1;                          // -1: every unit id is answered
};

// The web server's bounds: --web-request-timeout, --web-max-per-address,
// --web-max-connections.
struct WebLimits {
    int64_t request_timeout_ms = 10'000;
    std::size_t max_per_address = 64;
    std::size_t max_connections = 512;
};

// The OPC UA gateway plc-host runs as its child: --opcua [ADDR:]PORT and its
// companions (docs/opcua.md). The password is never given in the clear:
// a salted hash, or a file that holds it.
struct OpcuaOptions {
    bool on = false;
    std::string address = "127.0.0.1";
    int port = 4840;
    std::string user, password_hash, password_file;
    std::string hostname;          // advertised in the endpoints and the certificate
    bool allow_anonymous = false;  // read-only
    bool security_none = false;    // a None endpoint as well (for a wire capture, never in production)
    // --opcua-feed [ADDR:]PORT: only the feed, for a gateway run as a unit of
    // its own (plc-opcua.service); its token from --opcua-feed-token-file.
    std::optional<std::pair<std::string, int>> feed;
    std::string feed_token_file;
};

struct Options {
    Command command = Command::run;
    std::string lib;                    // empty: the library beside plc-host
    std::string plc_id = "56454C445241"; // fixed default identifier
    std::string workdir;                // empty: the current directory
    std::optional<int64_t> for_ns;      // run time; none: until Ctrl-C
    std::vector<uint32_t> trace;        // rows, in the order given
    std::vector<uint32_t> clock_times;  // TIME rows holding an absolute time, besides NOW, FALL_TIME, RISE_TIME
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> force;
    std::string vcd, csv;
    std::optional<int> rt_priority;
    std::optional<int> plc_cpu;         // --plc-cpu: the PLC thread alone on this CPU
    bool plain = false;                 // no live view even on a terminal
    std::string retain_file;            // for `retain`
    std::string config_file;            // --config: where the settings came from, empty: flags only
    std::string log_format = "auto";    // --log-format: plain, syslog, json, auto
    int64_t python_time_limit_ms = 5000; // --python-time-limit: per evaluation of a Python block's text
    ModbusOptions modbus;
    OpcuaOptions opcua;
    // --web [ADDR:]PORT (port 0: any free one), --web-token (or
    // PLC_HOST_WEB_TOKEN), --web-host NAME (repeatable)
    std::optional<std::pair<std::string, int>> web;
    std::string web_token;
    std::vector<std::string> web_hosts;
    // --web-tls-cert FILE --web-tls-key FILE: HTTPS (both or neither)
    std::string web_tls_cert, web_tls_key;
    WebLimits web_limits;
    // MQTT (run, fleet): --mqtt URL, --mqtt-ca, --mqtt-prefix, --mqtt-rate, --mqtt-commands; fleet --json
    std::string mqtt_url, mqtt_ca, mqtt_prefix;
    double mqtt_rate = 10;
    bool mqtt_commands = false, json = false;
    // Who may do what: --operable NAMES (the rows an operator may change;
    // none: every row), the roles of Modbus clients and MQTT commands, the
    // users file, the audit trail's retention.
    std::vector<uint32_t> operable;
    std::string modbus_role = "operator", mqtt_role = "operator";
    // --mqtt-require-credentials: an MQTT command without a user's key or
    // password is refused (else it acts with mqtt_role).
    bool mqtt_require_credentials = false;
    std::string users_file;
    int64_t audit_keep_days = 0;
    int64_t audit_max_mb = 0;  // 0: no limit by size
    // Alarms ([[alarm]]) and history ([history]), from the configuration file only.
    RecordsSettings records;
    // history NAME --since DURATION [--csv|--json]
    std::string history_name;
    int64_t history_since_ms = 3'600'000;
    bool history_csv = false;
    // --mqtt-format json|iec, --mqtt-qos, --mqtt-batch; [mqtt.vars]: --mqtt-exclude
    // PATTERN, --mqtt-var-rate PATTERN=HZ, --mqtt-deadband PATTERN=N (each repeatable)
    std::string mqtt_format = "json";           // json, iec or sparkplug
    std::string mqtt_group, mqtt_edge_node;     // --mqtt-group, --mqtt-edge-node (Sparkplug)
    int mqtt_qos = 0;
    bool mqtt_batch = false;
    std::vector<std::string> mqtt_exclude;
    std::vector<std::pair<std::string, double>> mqtt_var_rate;
    std::vector<std::pair<std::string, int64_t>> mqtt_deadband;
};

// Parses argv; on a bad argument fills `error` with one line and returns
// false. Names and values are checked against the variable list here, so a
// bad one stops plc-host before anything is loaded or started.
bool parse_options(int argc, char **argv, Options &options, std::string &error);

// `plc-host --help`: the commands and options of this build (usage.cpp).
std::string usage();

// What makes the --opcua settings unusable as a whole (nobody could log in,
// a user without a password, ...), or empty. Checked by `run` once every
// flag and key is read.
// `users_file`: plc-host has users, whom the gateway lets in as well.
std::string opcua_settings_problem(const OpcuaOptions &opcua, bool users_file = false);

// The effective configuration as a TOML file (secrets masked), for `plc-host config`.
std::string effective_config(const Options &options);

// A path given on the command line made absolute (relative to where
// plc-host was started, before --workdir); unchanged when empty or when it
// cannot be made so.
std::string absolute_path(const std::string &path);

}  // namespace host
