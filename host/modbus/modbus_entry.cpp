// modbus_entry.cpp - what plc-host needs of Modbus with or without libmodbus.
#include "modbus_entry.h"

#include "modbus_map_file.h"

namespace host {

// Starts from the default map, lets a named map file replace it as a whole, and returns the result
// as CSV. This works with or without the server; when the server is not built in, the factory
// returns null and sets an error.
bool modbus_map_text(const std::string &map_file, std::string &text, std::string &error) {
    modbus::ModbusMap map = modbus::default_map();
    if (!map_file.empty() && !modbus::read_map_file(map_file, map, error)) return false;
    text = modbus::format_map(map);
    return true;
}

#if !defined(PLC_HOST_HAVE_MODBUS)
bool have_modbus_server() { return false; }

std::unique_ptr<FrontEnd> make_modbus_front_end(HostRuntime &, const ModbusSettings &, LineSink, LineSink,
                                                std::string &error) {
    error = "--modbus: this plc-host is built without the Modbus server (libmodbus)";
    return nullptr;
}
#endif

}  // namespace host
