// plc_debugger_table.cpp - access to the variable table: the type catalogue's
// value sizes, UnpackVar, the walk every per-row pass follows, and the sizing
// of the retained data.
//
// The table is constant and the walks run on one thread at a time (the start
// thread for the sizing and restore passes, the PLC thread for the per-cycle
// passes); only the flags bytes and values in the cells are shared with host
// threads, and those are read through the relaxed accessors of
// variable_cells.h.
#include <array>

#include "runtime.h"
#include "variable_cells.h"

extern "C" {
PLC_API uint32_t retain_size = 0;
}

namespace {

// Value size of each elementary code; the reference and output reference
// codes (code + 20, code + 40) have the size of their elementary code.
constexpr std::array<uint8_t, 20> elementary_sizes = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8,
                                                      8, 1, 2, 4, 8, 1, 127, 8, 8, 8};

// The 60-entry size lookup, indexed by type code.
constexpr std::array<uint8_t, 60> value_sizes = [] {
    std::array<uint8_t, 60> sizes{};
    for (size_t code = 0; code < sizes.size(); ++code) sizes[code] = elementary_sizes[code % 20];
    return sizes;
}();
static_assert(value_sizes[TYPE_BOOL] == 1 && value_sizes[TYPE_TIME] == 8 && value_sizes[TYPE_SINT] == 1);
static_assert(value_sizes[TYPE_STRING + 20] == 127 && value_sizes[TYPE_STRING + 40] == 127);

// A test's substitute for dbgvardsc; empty when the application's table is used.
std::span<const variable_descriptor> fixture_rows;

void GetRetainSizeIterator(const variable_descriptor *dsc) {
    void *real = nullptr;
    char flags = 0;
    UnpackVar(dsc, &real, &flags);
    if (static_cast<uint8_t>(flags) & VAR_FLAG_RETAIN) retain_size += plc::type_size(dsc->type_code);
}

}  // namespace

namespace plc {

std::span<const variable_descriptor> variable_table() {
    if (!fixture_rows.empty()) return fixture_rows;
    return {dbgvardsc, dbgvardsc_size};
}

void use_variable_table(std::span<const variable_descriptor> rows) { fixture_rows = rows; }

uint32_t type_size(uint32_t type_code) { return type_code < value_sizes.size() ? value_sizes[type_code] : 0; }

}  // namespace plc

extern "C" {

void *UnpackVar(const variable_descriptor *dsc, void **real_value_p, char *flags) {
    *flags = 0;
    const uint32_t code = dsc->type_code;
    void *cell = dsc->cell;
    const uint32_t size = plc::type_size(code);
    switch (plc::cells::shape_of(code)) {
        case plc::cells::shape::none:
            return *real_value_p;
        case plc::cells::shape::value:
            *flags = static_cast<char>(plc::cells::load_flags(plc::cells::flags_of(cell, code, size)));
            *real_value_p = plc::cells::value_of(cell);
            return *real_value_p;
        case plc::cells::shape::reference:
        case plc::cells::shape::output_reference: {
            uint8_t f = plc::cells::load_flags(plc::cells::flags_of(cell, code, size));
            if (plc::cells::shape_of(code) == plc::cells::shape::output_reference) f |= VAR_FLAG_OUTPUT;
            *flags = static_cast<char>(f);
            *real_value_p = plc::cells::target_of(cell);
            return (f & VAR_FLAG_FORCE) ? plc::cells::forced_of(cell, code) : *real_value_p;
        }
    }
    return *real_value_p;
}

// Visits the rows in index order. Rows of the skip code are not visited; no
// catalogue code lies above it, so any such row is skipped as well.
void __for_each_variable_do(variable_iterator fn) {
    for (const variable_descriptor &row : plc::variable_table())
        if (row.type_code < TYPE_NONE) fn(&row);
}

uint32_t GetRetainSize(void) {
    retain_size = 0;
    __for_each_variable_do(GetRetainSizeIterator);
    return retain_size;
}

}  // extern "C"
