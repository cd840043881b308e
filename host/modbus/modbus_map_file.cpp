// modbus_map_file.cpp - printing and reading the map's CSV.
#include "modbus_map_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "variable_names.h"

namespace host::modbus {

namespace {

// Writes the map as CSV and reads it back. On reading, parse_map() splits the text into lines and
// fields, parse_entry() checks each data line by itself, and ModbusMap::add() checks it against
// the lines before it. The error gains context on the way out: a bare reason, then the line
// number, then the file's path. The fields are views into the text, so the text has to outlive the
// parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The sizes are compared first because std::equal reads as many characters from b as a holds. The
// casts matter too: toupper() is undefined for a negative char.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// The whole field must be digits: "12x", "-1", "+5" and an empty field give nothing. A value too
// large for 32 bits is reported through ec, one above max by the last test.
std::optional<uint32_t> number(std::string_view s, uint32_t max) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

std::string special_names() {
    std::string names;
    for (const SpecialInfo &s : specials()) names += (names.empty() ? "" : ", ") + std::string(s.name);
    return names;
}

// One data line into an entry; false with `error` saying what was expected.
bool parse_entry(const std::vector<std::string_view> &f, MapEntry &e, std::string &error) {
    // Must come first, as the code below reads f[0] to f[6] unchecked.
    if (f.size() != 7) {
        error = "expected 7 fields (" + std::string(map_header) + "), found " + std::to_string(f.size());
        return false;
    }
    const std::string_view name = f[0], index = f[1], type = f[2];
    uint16_t expected_count = 0;
    std::string_view expected_type;
    auto area = parse_area(f[3]);
    if (!area) {
        error = "expected an area (coil, discrete_input, holding_register or input_register), found '" +
                std::string(f[3]) + "'";
        return false;
    }
    e.area = *area;
    if (!index.empty()) {
        // The index picks the variable and the name only confirms it. A map whose indexes no
        // longer match the variable table is thus refused instead of exposing a different
        // variable.
        auto row = number(index, variable_count - 1);
        if (!row) {
            error = "expected an index from 0 to " + std::to_string(variable_count - 1) + " or nothing, found '" +
                    std::string(index) + "'";
            return false;
        }
        const VariableInfo &v = variables[*row];
        if (!same_text(name, v.name)) {
            error = "index " + std::to_string(*row) + " is " + std::string(v.name) + ", not '" + std::string(name) +
                    "' (plc-host vars lists them)";
            return false;
        }
        // Keeps the table's spelling, so a name typed in another case is printed back as the table
        // has it.
        e.name = std::string(v.name);
        e.row = *row;
        expected_type = type_name(v.type_code);
        expected_count = entry_count(v.type_code, e.area);
        if (expected_count == 0) {
            error = "a " + std::string(expected_type) + " cannot be a " + std::string(area_name(e.area)) +
                    " (BOOL only in coils and discrete inputs)";
            return false;
        }
        e.encoding = entry_encoding(v.type_code, e.area);
    } else {
        // With no index to go by, the name alone selects the special.
        auto s = std::find_if(specials().begin(), specials().end(),
                              [&](const SpecialInfo &i) { return same_text(i.name, name); });
        if (s == specials().end()) {
            error = "a row with an empty index is one of the server's own (" + special_names() + "), not '" +
                    std::string(name) + "'";
            return false;
        }
        const bool release = s->special == Special::release_all_forces;
        // The specials are 16 or 32 bits wide, so a bit area cannot hold them. The release entry
        // also needs an area that clients can write.
        if (is_bit_area(e.area) || (release && e.area != Area::holding_register)) {
            error = std::string(s->name) + " is " + (release ? "a holding_register" : "an input_register or a holding_register");
            return false;
        }
        e.name = std::string(s->name);
        e.special = s->special;
        expected_type = s->type;
        expected_count = s->count;
        e.encoding = s->count == 1 ? Encoding::uint16 : Encoding::uint32;
    }
    if (!same_text(type, expected_type)) {
        error = "expected type " + std::string(expected_type) + " for " + e.name + ", found '" + std::string(type) + "'";
        return false;
    }
    auto address = number(f[4], 65535);
    if (!address) {
        error = "expected an address from 0 to 65535, found '" + std::string(f[4]) + "'";
        return false;
    }
    e.address = static_cast<uint16_t>(*address);
    // A malformed count gives an empty optional, which is unequal to any number, so "x" and a
    // wrong count share this error. A TIME with count 1 fails here because 2 is expected.
    if (number(f[5], 65535) != expected_count) {
        error = "expected count " + std::to_string(expected_count) + " for a " + std::string(expected_type) + " " +
                std::string(area_name(e.area)) + ", found '" + std::string(f[5]) + "'";
        return false;
    }
    e.count = expected_count;
    auto access = parse_access(f[6]);
    if (!access) {
        error = "expected an access (read, write or force), found '" + std::string(f[6]) + "'";
        return false;
    }
    e.access = *access;
    const bool writable = is_writable_area(e.area);
    const char *allowed = nullptr;
    // The first rule that applies names the one access permitted. A status register stays read
    // only even in a holding register; a variable in a coil or holding register passes with read,
    // write or force.
    if (!writable && e.access != Access::read) allowed = "read (a discrete_input or input_register is read only)";
    else if (e.special == Special::release_all_forces && e.access != Access::write) allowed = "write for release_all_forces";
    else if (e.special != Special::none && e.special != Special::release_all_forces && e.access != Access::read)
        allowed = "read for a status register";
    if (allowed) {
        error = "expected access " + std::string(allowed) + ", found '" + std::string(f[6]) + "'";
        return false;
    }
    return true;
}

}  // namespace

std::string format_map(const ModbusMap &map) {
    std::vector<const MapEntry *> order;
    for (const MapEntry &e : map.entries()) order.push_back(&e);
    // Areas sort by enum value, so coils come first and input registers last. Only pointers are
    // sorted; the map keeps its own order, on which its address arrays depend.
    std::stable_sort(order.begin(), order.end(), [](const MapEntry *a, const MapEntry *b) {
        return a->area != b->area ? a->area < b->area : a->address < b->address;
    });
    std::string out = std::string(map_header) + "\n";
    for (const MapEntry *e : order)
        out += e->name + "," + (e->row ? std::to_string(*e->row) : "") + "," + std::string(entry_type(*e)) + "," +
               std::string(area_name(e->area)) + "," + std::to_string(e->address) + "," + std::to_string(e->count) +
               "," + std::string(access_name(e->access)) + "\n";
    return out;
}

bool parse_map(std::string_view text, ModbusMap &out, std::string &error) {
    ModbusMap map;
    bool header = false;
    std::size_t line_no = 0;
    // A spreadsheet's CSV export may begin with a UTF-8 byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a newline substr() takes the rest, so the last line needs no terminator. trim()
        // also removes the carriage return of a CRLF file.
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        if (line.empty() || line.front() == '#') continue;
        auto fail = [&](const std::string &why) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        };
        if (!header) {
            // Compared exactly, unlike names and types: another case or a space after a comma is
            // refused.
            if (line != map_header) return fail("expected the header " + std::string(map_header));
            header = true;
            continue;
        }
        std::vector<std::string_view> fields;
        // The field is stored before the end test, so empty fields count: "a,,b" gives three, and
        // a trailing comma adds an empty one. Quotes have no special meaning.
        for (std::size_t start = 0;;) {
            auto comma = line.find(',', start);
            fields.push_back(trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        MapEntry entry;
        std::string why;
        // add() runs only on an entry that parse_entry() accepted. An overlap is therefore
        // reported at the later of the two lines.
        if (!parse_entry(fields, entry, why) || !map.add(std::move(entry), why)) return fail(why);
    }
    if (!header) {
        error = "line " + std::to_string(line_no + 1) + ": expected the header " + std::string(map_header);
        return false;
    }
    if (map.entries().empty()) {
        error = "line " + std::to_string(line_no + 1) + ": expected at least one entry after the header";
        return false;
    }
    out = std::move(map);
    return true;
}

bool read_map_file(const std::string &path, ModbusMap &map, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the Modbus map " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until this call returns, long enough for the views into it;
    // entries copy what they keep.
    if (!parse_map(text.str(), map, error)) {
        error = "Modbus map " + path + " " + error;
        return false;
    }
    return true;
}

}  // namespace host::modbus
