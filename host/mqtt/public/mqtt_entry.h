// mqtt_entry.h - the MQTT front end as the rest of plc-host sees it
// (`plc-host fleet`, the watcher of many PLCs, is mqtt_fleet.h).
#pragma once

#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "front_end.h"
#include "host_runtime.h"

namespace host {

struct MqttSettings {
    std::string url;          // mqtt://... or mqtts://...
    std::string ca_file;      // --mqtt-ca
    std::string prefix;       // --mqtt-prefix; empty: plc-veldra/ID
    double rate_hz = 10;      // --mqtt-rate
    bool commands = false;    // --mqtt-commands
    std::string format = "json";  // --mqtt-format: json, iec or sparkplug
    int qos = 0;                  // --mqtt-qos
    bool batch = false;           // --mqtt-batch
    // [mqtt.vars]: --mqtt-exclude, --mqtt-var-rate, --mqtt-deadband
    std::vector<std::string> exclude;
    std::vector<std::pair<std::string, double>> var_rate;
    std::vector<std::pair<std::string, int64_t>> deadband;
    std::string group, edge_node;  // --mqtt-group, --mqtt-edge-node (Sparkplug)
    std::string host_version;      // for PREFIX/meta
    Role role = Role::operator_role;  // --mqtt-role: what commands may do
    bool require_credentials = false; // --mqtt-require-credentials: commands without a user's credentials refused
    std::string users_file;           // the users whose credentials commands may carry (empty: none)
};

// prepare: checks the settings and subscribes to the core (so that the
// start's own log messages are published); serve: connects to the broker;
// stop: "offline" (retained) while the PLC still runs, then disconnects.
// A bad setting ends plc-host with status 2, as a bad argument does.
std::unique_ptr<FrontEnd> make_mqtt_front_end(HostRuntime &runtime, const MqttSettings &settings, LineSink say);

}  // namespace host
