// iec_values.h - values of the program's variables in IEC notation.
//
//   BOOL  TRUE / FALSE (also 1 / 0, BOOL#TRUE; any case)
//   SINT  -128 .. 127 (also SINT#-5, 16#7F, 2#1010, 8#17; _ between digits)
//   TIME  T#3s, T#1s500ms, TIME#250ms, T#-2.5s, t#1h2m, T#1m_30s (d h m s ms us ns)
//
// Values travel as the bytes the library lays out for the row's type code:
// BOOL one byte 0/1, SINT one byte, TIME tv_sec then tv_nsec (4 bytes each,
// little-endian), STRING a length byte then 126 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plc_veldra.h"

namespace host {

// Parses `text` as a value of `type_code` into `out` (value-size bytes). On
// failure fills `error` with what was expected, leaves `out` empty and
// returns false.
bool parse_value(uint32_t type_code, std::string_view text, std::vector<uint8_t> &out, std::string &error);

// IEC notation of the value at `bytes` (value-size bytes of `type_code`).
std::string format_value(uint32_t type_code, const uint8_t *bytes);

// A TIME literal, with or without its T#/TIME# prefix; a bare number counts
// as seconds ("9" = T#9s). Nanoseconds, or nothing when malformed.
std::optional<int64_t> parse_duration_ns(std::string_view text);

// T#... notation of a duration in nanoseconds: T#0s, T#1s500ms, T#-20ms.
std::string format_duration(int64_t ns);

// Nanoseconds of a TIME value laid out as the library stores it.
int64_t time_value_ns(const uint8_t *bytes);

// The bytes of a TIME of `ns` nanoseconds, normalised (negative durations
// carry a negative tv_nsec); false when the seconds do not fit 32 bits.
bool time_bytes(int64_t ns, uint8_t out[8]);

}  // namespace host
