// variable_names.h - the names and types of the 84 rows of the library's
// variable table, in row order.
//
// The library knows its variables only by row index and type code; the names
// live here, on the host's side. The row order is binding: a name's position
// in `variables` is the index the debugger expects.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plc_veldra.h"

namespace host {

struct VariableInfo {
    std::string_view name;  // "FLIP", "TOF1.PT", ...
    uint32_t type_code;     // TYPE_BOOL, TYPE_TIME or TYPE_SINT
    bool retained;          // saved in the retain file (the F_TRIG edge memories)
};

inline constexpr std::size_t variable_count = 84;

extern const std::array<VariableInfo, variable_count> variables;

// Row index of `name`, compared without regard to case (IEC identifiers are
// case-insensitive); nothing when no row has that name.
std::optional<uint32_t> find_variable(std::string_view name);

// Whether `name` matches the glob `pattern` ('*' any run of characters, '?'
// one character), without regard to case: "TOF*.NOW" matches "TOF1.NOW".
bool name_matches(std::string_view pattern, std::string_view name);

// The one text for a name no row has ("unknown variable 'X'") and for a row
// index past the table ("no row 90 (rows 0 to 83)"); callers add where the
// name or row came from.
std::string unknown_variable_text(std::string_view name);
std::string no_row_text(uint32_t row);

// `text` in capitals (ASCII): names and keywords are compared so, IEC
// identifiers and literals being case-insensitive.
std::string upper(std::string_view text);

// Width of a name column that holds every name of `rows` and is never
// narrower than 20, so that short lists keep their familiar layout.
template <class Rows>
int name_column_width(const Rows &rows);

// IEC name of a type code ("BOOL", "TIME", "SINT", "STRING", ...).
std::string_view type_name(uint32_t type_code);

// Bytes of a value of this code, as the library lays it out; 0 above 59.
uint32_t value_size(uint32_t type_code);

template <class Rows>
int name_column_width(const Rows &rows) {
    std::size_t width = 20;
    for (uint32_t row : rows)
        if (row < variables.size()) width = std::max(width, variables[row].name.size());
    return static_cast<int>(width);
}

}  // namespace host
