// modbus_request.h - what a Modbus request asks of the map: which entries it
// reads or writes, or the exception it is answered with.
//
// Pure functions over the request's PDU (function code and data, as
// libmodbus received it) and the map; nothing here touches the PLC, so the
// server acts only on a request decoded whole. Checks, in the order the
// protocol gives them:
//   01 illegal function  a function other than 01 02 03 04 05 06 15 16; any
//                        write when the server is read-only
//   03 illegal value     a quantity of 0 or above the protocol's limit, a byte
//                        count that does not match it, a PDU of the wrong size
//   02 illegal address   an address of the range that no entry covers, or a
//                        write to an entry with access read
//   03 illegal value     a range that cuts a multi-register entry in half, a
//                        value the entry's type cannot hold (a SINT outside
//                        -128..127, a coil other than 0x0000 / 0xFF00)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "modbus_map.h"
#include "modbus_registers.h"

namespace host::modbus {

enum Exception : uint8_t {
    no_exception = 0,
    illegal_function = 1,
    illegal_data_address = 2,
    illegal_data_value = 3,
    server_device_failure = 4,
};

struct WriteAction {
    uint32_t entry;     // index in the map's entries
    ValueBytes value;   // the variable's new value (unused for release_all_forces)
};

struct DecodedRequest {
    Exception exception = no_exception;
    uint8_t function = 0;
    bool write = false;
    Area area = Area::coil;
    uint16_t address = 0, count = 0;    // the range asked for
    std::vector<WriteAction> writes;    // a write's entries in address order, empty on an exception
};

// One of the eight function codes this server serves (reads and writes of
// coils and registers); any other is answered with exception 01.
bool served_function(uint8_t code);

DecodedRequest decode_request(const ModbusMap &map, std::span<const uint8_t> pdu, bool read_only);

}  // namespace host::modbus
