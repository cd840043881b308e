// plc_debugger_table.cpp - access to the variable table: the type catalogue's
// value sizes (their table is in variable_cells.h), UnpackVar, the walk every
// per-row pass follows, the rows the per-cycle passes visit (marked_rows.h),
// and the sizing of the retained data.
//
// The table is constant and the walks run on one thread at a time (the start
// thread for the sizing and restore passes, the PLC thread for the per-cycle
// passes); only the flags bytes and values in the cells are shared with host
// threads, and those are read through the relaxed accessors of
// variable_cells.h.
#include "marked_rows.h"
#include "runtime.h"
#include "variable_cells.h"

extern "C" {
PLC_API uint32_t retain_size = 0;
}

namespace {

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

void use_variable_table(std::span<const variable_descriptor> rows) {
    fixture_rows = rows;
    marked_rows::rebuild();
}

uint32_t type_size(uint32_t type_code) { return cells::value_size(type_code); }

namespace marked_rows {

uint64_t words[capacity / word_bits];
uint32_t traced = 1;  // until the first rebuild: every pass walks

void rebuild() {
    uint64_t fresh[capacity / word_bits] = {};
    const std::span<const variable_descriptor> rows = variable_table();
    bool any_traced = rows.size() > capacity;  // such a table is walked whole
    for (uint32_t i = 0; i < rows.size() && i < capacity; ++i) {
        if (rows[i].type_code >= TYPE_NONE) continue;
        const uint8_t flags = cells::row_flags(rows[i]);
        if (flags & (VAR_FLAG_DEBUG | VAR_FLAG_RETAIN)) fresh[i / word_bits] |= uint64_t{1} << (i % word_bits);
        if (flags & VAR_FLAG_DEBUG) any_traced = true;
    }
    for (uint32_t w = 0; w < capacity / word_bits; ++w)
        std::atomic_ref<uint64_t>(words[w]).store(fresh[w], std::memory_order_release);
    std::atomic_ref<uint32_t>(traced).store(any_traced ? 1u : 0u, std::memory_order_release);
}

void mark(uint32_t row_index) {
    std::atomic_ref<uint32_t>(traced).store(1u, std::memory_order_seq_cst);
    if (row_index >= capacity) return;  // such a table is walked whole
    std::atomic_ref<uint64_t>(words[row_index / word_bits])
        .fetch_or(uint64_t{1} << (row_index % word_bits), std::memory_order_seq_cst);
}

}  // namespace marked_rows

}  // namespace plc

extern "C" {

void *UnpackVar(const variable_descriptor *dsc, void **real_value_p, char *flags) {
    *flags = 0;
    if (plc::cells::shape_of(dsc->type_code) == plc::cells::shape::none) return *real_value_p;
    const plc::cells::unpacked_row u = plc::cells::unpack_row(*dsc, plc::cells::row_flags(*dsc));
    *flags = static_cast<char>(u.flags);
    *real_value_p = u.real;
    return u.visible;
}

// Visits the rows in index order, all but those of the skip code. A row of a
// code above it still reaches `fn`, which unpacks it to flags 0.
void __for_each_variable_do(variable_iterator fn) {
    for (const variable_descriptor &row : plc::variable_table())
        if (row.type_code != TYPE_NONE) fn(&row);
}

uint32_t GetRetainSize(void) {
    retain_size = 0;
    __for_each_variable_do(GetRetainSizeIterator);
    return retain_size;
}

}  // extern "C"
