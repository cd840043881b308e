// modbus_map.cpp - the map's entries, its lookup by address and the default map.
#include "modbus_map.h"

#include "variable_names.h"

namespace host::modbus {

namespace {

// Holds the map twice: as a list of entries and, for each area, as an array from address to entry
// index, so find() is a single array read. add() fills both, and it checks range and overlap
// before changing either. The name arrays are indexed by enum value, so their order must follow
// the enum declarations.
constexpr std::array<SpecialInfo, 7> special_table = {{
    {Special::plc_state, "plc_state", "UINT", 1},
    {Special::plc_tick, "plc_tick", "UDINT", 2},
    {Special::cycle_count, "cycle_count", "UDINT", 2},
    {Special::exec_time_last_us, "exec_time_last_us", "UDINT", 2},
    {Special::exec_time_max_us, "exec_time_max_us", "UDINT", 2},
    {Special::overruns, "overruns", "UDINT", 2},
    {Special::release_all_forces, "release_all_forces", "UINT", 1},
}};

constexpr std::array<std::string_view, area_count> area_names = {"coil", "discrete_input", "holding_register",
                                                                 "input_register"};
constexpr std::array<std::string_view, 3> access_names = {"read", "write", "force"};

}  // namespace

const std::array<SpecialInfo, 7> &specials() { return special_table; }

std::string_view area_name(Area area) { return area_names[static_cast<std::size_t>(area)]; }
std::string_view access_name(Access access) { return access_names[static_cast<std::size_t>(access)]; }

std::optional<Area> parse_area(std::string_view text) {
    for (std::size_t i = 0; i < area_names.size(); ++i)
        if (area_names[i] == text) return static_cast<Area>(i);
    return std::nullopt;
}

std::optional<Access> parse_access(std::string_view text) {
    for (std::size_t i = 0; i < access_names.size(); ++i)
        if (access_names[i] == text) return static_cast<Access>(i);
    return std::nullopt;
}

// A row takes precedence over the special; "?" is left for an entry that has neither a row nor a
// listed special.
std::string_view entry_type(const MapEntry &entry) {
    if (entry.row) return type_name(variables[*entry.row].type_code);
    for (const SpecialInfo &s : special_table)
        if (s.special == entry.special) return s.type;
    return "?";
}

uint16_t entry_count(uint32_t type_code, Area area) {
    switch (type_code) {
    case TYPE_BOOL: return 1;
    case TYPE_SINT: return is_bit_area(area) ? 0 : 1;
    case TYPE_TIME: return is_bit_area(area) ? 0 : 2;
    default: return 0;
    }
}

// Does not check whether the type fits the area: a TIME gets time_ms even for a coil. Callers rely
// on entry_count() being 0 there to reject the entry.
Encoding entry_encoding(uint32_t type_code, Area area) {
    switch (type_code) {
    case TYPE_BOOL: return is_bit_area(area) ? Encoding::bit : Encoding::boolean;
    case TYPE_SINT: return Encoding::sint;
    default: return Encoding::time_ms;
    }
}

bool ModbusMap::add(MapEntry entry, std::string &error) {
    // Computed in 32 bits so that the end cannot wrap: address 65535 with count 1 ends at 65536
    // and fits, with count 2 it ends at 65537 and is refused.
    const uint32_t first = entry.address, end = first + entry.count;
    if (entry.count == 0 || end > 65536) {
        error = std::string(area_name(entry.area)) + " " + std::to_string(first) + " + " +
                std::to_string(entry.count) + " runs past address 65535";
        return false;
    }
    auto &at = at_[static_cast<std::size_t>(entry.area)];
    // Addresses beyond the array's current size are free, so the scan stops there. The whole range
    // is checked before anything is written, which leaves the map as it was after a refusal.
    for (uint32_t a = first; a < end && a < at.size(); ++a)
        if (at[a] >= 0) {
            error = std::string(area_name(entry.area)) + " " + std::to_string(a) + " already holds " +
                    entries_[static_cast<std::size_t>(at[a])].name;
            return false;
        }
    if (at.size() < end) at.resize(end, -1);
    // size() is the index the entry will get from the push_back below, so this loop has to run
    // first.
    for (uint32_t a = first; a < end; ++a) at[a] = static_cast<int32_t>(entries_.size());
    entries_.push_back(std::move(entry));
    return true;
}

int ModbusMap::find(Area area, uint32_t address) const {
    const auto &at = at_[static_cast<std::size_t>(area)];
    return address < at.size() ? at[address] : -1;
}

ModbusMap default_map() {
    ModbusMap map;
    std::string unused;
    // Bits and registers are numbered separately: rows BOOL, TIME, SINT, BOOL get bit 0, registers
    // 0 and 1, register 2, and bit 1.
    uint16_t bit = 0, reg = 0;
    for (uint32_t row = 0; row < variables.size(); ++row) {
        const VariableInfo &v = variables[row];
        const bool is_bool = v.type_code == TYPE_BOOL;
        const Area pair[2] = {is_bool ? Area::coil : Area::holding_register,
                              is_bool ? Area::discrete_input : Area::input_register};
        uint16_t &next = is_bool ? bit : reg;
        for (Area area : pair)
            map.add({std::string(v.name), row, Special::none, area, next, entry_count(v.type_code, area),
                     is_writable_area(area) ? Access::write : Access::read, entry_encoding(v.type_code, area)},
                    unused);
        // Advances once for both areas, which keeps their addresses equal. A type with count 0 is
        // refused by add() and leaves no gap here.
        next = static_cast<uint16_t>(next + entry_count(v.type_code, pair[0]));
    }
    for (const SpecialInfo &s : special_table) {
        const bool release = s.special == Special::release_all_forces;
        const Area area = release ? Area::holding_register : Area::input_register;
        // Read again for each special, since the previous add() may have moved it. With 10 input
        // registers taken, plc_state lands at 10, plc_tick at 11 and cycle_count at 13.
        const uint32_t address = map.extent(area);
        map.add({std::string(s.name), std::nullopt, s.special, area, static_cast<uint16_t>(address), s.count,
                 release ? Access::write : Access::read, s.count == 1 ? Encoding::uint16 : Encoding::uint32},
                unused);
    }
    return map;
}

}  // namespace host::modbus
