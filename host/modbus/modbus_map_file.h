// modbus_map_file.h - the map as CSV, printed by `plc-host modbus-map` and
// read by `--modbus-map FILE`.
//
//   name,index,type,area,address,count,access
//   FLIP,0,BOOL,coil,0,1,write
//   plc_state,,UINT,input_register,27,1,read
//
// A variable's row has its index and the name the table gives it (any case);
// the server's own rows have an empty index. Blank lines and lines starting
// with # are skipped.
#pragma once

#include <string>
#include <string_view>

#include "modbus_map.h"

namespace host::modbus {

inline constexpr std::string_view map_header = "name,index,type,area,address,count,access";

// The map as CSV, area by area in address order, header first.
std::string format_map(const ModbusMap &map);

// Reads a map from CSV text. On the first bad line fills `error` with
// "line N: what was expected" and returns false; `map` is then unchanged.
bool parse_map(std::string_view text, ModbusMap &map, std::string &error);

// Reads the file at `path`; the error names the file.
bool read_map_file(const std::string &path, ModbusMap &map, std::string &error);

}  // namespace host::modbus
