// modbus_registers.h - a value of the table in Modbus bits and registers.
//
//   BOOL  a bit (coil, discrete input) or a register holding 0 or 1
//   SINT  one register, sign-extended (-5 reads 0xFFFB)
//   TIME  signed 32-bit milliseconds in two registers, high word first;
//         durations beyond the 32 bits read as the nearest end (saturated),
//         fractions of a millisecond are cut towards zero
//   UINT / UDINT (the server's own rows) one register / two, high word first
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "modbus_map.h"
#include "process_image.h"

namespace host::modbus {

using ValueBytes = std::array<uint8_t, max_value_size>;

// The registers of a variable entry (entry.count of them) from its value
// bytes as the library lays them out. For a bit entry, regs[0] is 0 or 1.
void encode_value(Encoding encoding, const uint8_t *bytes, std::span<uint16_t> regs);

// The value bytes of a variable entry from its registers; false, with `out`
// untouched, when the registers hold no value of the type (a SINT outside
// -128..127, a BOOL other than 0 or 1).
bool decode_value(Encoding encoding, std::span<const uint16_t> regs, ValueBytes &out);

// A 32-bit figure in two registers, high word first, saturated.
void encode_uint32(uint64_t value, std::span<uint16_t> regs);

}  // namespace host::modbus
