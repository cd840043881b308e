// modbus_map.h - where the PLC's variables lie in the four Modbus areas.
//
// A map is a list of entries; each puts one variable (a row of the table) or
// one of the server's own registers (the runtime's status, the release
// register) at an address of one area. Within an area no two entries
// overlap; the same variable may appear in several areas. Built once before
// the server starts and read-only afterwards, so any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::modbus {

enum class Area : uint8_t { coil, discrete_input, holding_register, input_register };
inline constexpr std::size_t area_count = 4;

enum class Access : uint8_t { read, write, force };

// The server's own entries, those with an empty index.
enum class Special : uint8_t {
    none,                // a variable of the table
    plc_state,           // 0 stopped, 1 running
    plc_tick,            // __tick now
    cycle_count,         // cycles counted by the task monitor since the start (low 32 bits)
    exec_time_last_us,   // execution time of the last cycle, microseconds
    exec_time_max_us,    // largest execution time since the start, microseconds
    overruns,            // cycles that ran past their period
    release_all_forces,  // writing any value releases every force
};

// How a value lies in its register(s) or bit.
enum class Encoding : uint8_t {
    bit,      // a BOOL as a coil or discrete input
    boolean,  // a BOOL in a register: 0 or 1
    sint,     // a SINT sign-extended in one register
    time_ms,  // a TIME as signed 32-bit milliseconds, high word first, saturated
    uint16,   // one register
    uint32,   // two registers, high word first, saturated
};

struct MapEntry {
    std::string name;              // the variable's name as the table spells it, or the special's name
    std::optional<uint32_t> row;   // the variable's row; none for a special
    Special special = Special::none;
    Area area = Area::coil;
    uint16_t address = 0;
    uint16_t count = 1;            // bits or registers it takes
    Access access = Access::read;
    Encoding encoding = Encoding::bit;
};

class ModbusMap {
public:
    // Adds `entry`; false with `error` (one line, no position) when it
    // overlaps an entry of its area or runs past address 65535.
    bool add(MapEntry entry, std::string &error);

    const std::vector<MapEntry> &entries() const { return entries_; }
    // Index in entries() of the entry covering `address` of `area`, or -1.
    int find(Area area, uint32_t address) const;
    // One past the highest address used in `area` (0 when none is).
    uint32_t extent(Area area) const { return static_cast<uint32_t>(at_[static_cast<std::size_t>(area)].size()); }

private:
    std::vector<MapEntry> entries_;
    std::array<std::vector<int32_t>, area_count> at_;  // address -> entry index, -1 where nothing lies
};

// The default map: every BOOL row a coil and a discrete input at the same
// address, every other row a holding and an input register at the same
// address, each in table order; the status input registers and the release
// holding register after the variables.
ModbusMap default_map();

// Text forms, as the map file writes them.
std::string_view area_name(Area area);
std::string_view access_name(Access access);
std::optional<Area> parse_area(std::string_view text);
std::optional<Access> parse_access(std::string_view text);

// The specials by name; the IEC type each is read as ("UINT", "UDINT").
struct SpecialInfo {
    Special special;
    std::string_view name;
    std::string_view type;
    uint16_t count;
};
const std::array<SpecialInfo, 7> &specials();

// The type an entry shows in the map ("BOOL", "TIME", "SINT", "UINT", "UDINT").
std::string_view entry_type(const MapEntry &entry);
// Bits or registers a variable of `type_code` takes in `area` (0: it cannot lie there).
uint16_t entry_count(uint32_t type_code, Area area);
Encoding entry_encoding(uint32_t type_code, Area area);

inline bool is_bit_area(Area area) { return area == Area::coil || area == Area::discrete_input; }
inline bool is_writable_area(Area area) { return area == Area::coil || area == Area::holding_register; }

}  // namespace host::modbus
