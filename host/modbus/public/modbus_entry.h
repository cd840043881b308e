// modbus_entry.h - the Modbus TCP front end as the rest of plc-host sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "front_end.h"
#include "host_runtime.h"

namespace host {

struct ModbusSettings {
    std::string address = "127.0.0.1", port = "502";  // port "0": one the system picks
    std::string map_file;                             // empty: the default map
    bool read_only = false;
    std::size_t max_clients = 8;
    int64_t idle_timeout_ms = 60'000;
    int64_t first_request_timeout_ms = 5'000;
    std::size_t max_per_address = 0;  // 0: no limit
    int unit_id = -1;                 // -1: every unit id answered
    Role role = Role::operator_role;  // what every client may do (the core checks it)
    std::string allow;                // client addresses and networks; empty: see make_modbus_front_end
};

// The text `plc-host modbus-map` prints: the map of `map_file` (the default
// map when empty). False with `error` set when the file is bad.
bool modbus_map_text(const std::string &map_file, std::string &text, std::string &error);

// Whether this plc-host has the Modbus TCP server (libmodbus).
bool have_modbus_server();

// The server, its map read now (null with `error` set when the map file is
// bad or the server is not built in). prepare: binds the port; serve:
// answers; stop: closes every connection; its status: the request counters.
std::unique_ptr<FrontEnd> make_modbus_front_end(HostRuntime &runtime, const ModbusSettings &settings, LineSink say,
                                                LineSink warn, std::string &error);

}  // namespace host
