// marked_rows.h - which rows of the variable table the per-cycle passes must
// look at: a bit per row, set for every row whose flags byte may carry
// VAR_FLAG_DEBUG or VAR_FLAG_RETAIN. The passes skip every other row, so a
// cycle with nothing traced visits the three retained rows instead of all 84.
//
// The bits are a superset of the marked rows, never less, at every point
// where a pass must see a row:
//   - rebuild() sets exactly the rows whose flags byte has either bit. It runs
//     when the set of rows can change wholesale: __init_debug (start thread,
//     before the PLC thread exists, after the configuration's init has added
//     VAR_FLAG_RETAIN), ResetDebugVariables (after clearing the flags), and
//     when a test swaps the table.
//   - mark(i) runs in RegisterDebugVariable before the row's flags change, so
//     a pass that finds the bit clear has not missed a flag it could have seen
//     in that walk.
//   - A pass reads the bits, then the flags byte of each marked row, and acts
//     on the flags alone: a bit whose flags are clear costs one test.
// The debugger control changes flags inside its debug section, which the debug
// pass holds for its walk, so that pass sees every change made before the
// section was released. The retain pass runs beside such changes; a row marked
// during its walk is seen from the next cycle on, as if marked just after it.
// Beside the bits, `traced` says whether any row may carry VAR_FLAG_DEBUG:
// rebuild() sets it exactly so (and always for a table above `capacity`),
// mark(i) sets it before the row's flags change, as it sets the row's bit.
// Without a traced row and without a save under way the retain pass has
// nothing to do (a forced output is copied only for a traced row, Retain
// only keeps values of a save), so the cycle leaves it out; a row marked
// while the cycle looks is seen from the next cycle on, as above.
// All words are accessed through atomics (host threads set bits while the
// PLC thread reads them).
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace plc::marked_rows {

// Rows a bit can stand for; a table with more rows is walked whole.
constexpr uint32_t capacity = 256;
constexpr uint32_t word_bits = 64;
extern uint64_t words[capacity / word_bits];
extern uint32_t traced;  // non-zero: some row may carry VAR_FLAG_DEBUG

// Start thread or host threads (see above); return nothing.
void rebuild();
void mark(uint32_t row_index);

// PLC thread / no / whether a row may be traced (see above).
inline bool any_traced() { return std::atomic_ref<uint32_t>(traced).load(std::memory_order_acquire) != 0; }

// Calls visit(i) for every marked row index i below row_count, in ascending
// order; for a table above `capacity`, for every index.
template <class Visit>
inline void for_each(uint32_t row_count, Visit visit) {
    if (row_count > capacity) {
        for (uint32_t i = 0; i < row_count; ++i) visit(i);
        return;
    }
    for (uint32_t w = 0; w * word_bits < row_count; ++w) {
        uint64_t bits = std::atomic_ref<uint64_t>(words[w]).load(std::memory_order_acquire);
        while (bits != 0) {
            const uint32_t i = w * word_bits + static_cast<uint32_t>(std::countr_zero(bits));
            if (i >= row_count) return;
            visit(i);
            bits &= bits - 1;
        }
    }
}

}  // namespace plc::marked_rows
