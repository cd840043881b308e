// variable_cells.h - the cells of the variable table as the runtime reaches
// them: where a row's flags byte, value and forced value lie, and the relaxed
// copies the debugger and the retain store use to move values across threads.
//
// Shapes (the same templates the application is built from, application/iec.h):
//   value codes 0-19             iec::Cell<T>:    value, flags
//   reference codes 20-39        iec::RefCell<T>: pointer, flags, forced value
//   output reference codes 40-59 iec::RefCell<T>, reported with VAR_FLAG_OUTPUT
// The runtime needs only the size and the alignment of each code's value, so
// each elementary code stands for one representative type of its size: the
// 1-, 2- and 4-byte integers, TIME (a plc_timespec, 4-aligned fields) for code
// 10, 64-bit integers for the other 8-byte codes, and STRING for code 16.
//
// Threads. Host threads set and clear flag bits and write forced values while
// the PLC thread runs the program and the passes, so every access here is a
// relaxed atomic. A value of 2, 4 or 8 bytes at an address aligned to its
// size moves as one atomic, so no reader sees it half written; any other
// value (a STRING, or a TIME in a reference cell, whose forced field is only
// 4-aligned) moves byte by byte.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "iec.h"
#include "plc_veldra.h"

namespace plc::cells {

enum class shape { none, value, reference, output_reference };

constexpr uint32_t elementary_count = 20;

constexpr shape shape_of(uint32_t code) {
    if (code < elementary_count) return shape::value;
    if (code < 2 * elementary_count) return shape::reference;
    if (code < 3 * elementary_count) return shape::output_reference;
    return shape::none;
}

// Value size of each elementary code; the reference and output reference
// codes (code + 20, code + 40) have the size of their elementary code.
constexpr std::array<uint8_t, elementary_count> elementary_sizes = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8,
                                                                    8, 1, 2, 4, 8, 1, 127, 8, 8, 8};

// The 60-entry size lookup, indexed by type code. Inline here, so that the
// per-cycle passes look a size up without a call.
constexpr std::array<uint8_t, 3 * elementary_count> value_sizes = [] {
    std::array<uint8_t, 3 * elementary_count> sizes{};
    for (size_t code = 0; code < sizes.size(); ++code) sizes[code] = elementary_sizes[code % elementary_count];
    return sizes;
}();
static_assert(value_sizes[TYPE_BOOL] == 1 && value_sizes[TYPE_TIME] == 8 && value_sizes[TYPE_SINT] == 1);
static_assert(value_sizes[TYPE_STRING + 20] == 127 && value_sizes[TYPE_STRING + 40] == 127);

// Value size of a type code; 0 for codes above 59.
constexpr uint32_t value_size(uint32_t code) { return code < value_sizes.size() ? value_sizes[code] : 0; }

constexpr bool is_string(uint32_t code) { return code < TYPE_NONE && code % elementary_count == TYPE_STRING; }
// The passes tell a string by its size: no other code has 127 bytes.
static_assert([] {
    for (uint32_t code = 0; code < TYPE_NONE; ++code)
        if ((value_size(code) == sizeof(iec::STRING)) != is_string(code)) return false;
    return true;
}());

// Offsets inside a reference cell of the representative type of `code`.
template <class T>
struct ref_layout {
    static constexpr size_t flags = offsetof(iec::RefCell<T>, flags);
    static constexpr size_t forced = offsetof(iec::RefCell<T>, forced);
};

constexpr size_t ref_forced_offset(uint32_t code) {
    switch (code % elementary_count) {
        case 2: case 6: case 11: case 15: return ref_layout<uint8_t>::forced;
        case 3: case 7: case 12: return ref_layout<uint16_t>::forced;
        case 0: case 4: case 8: case 13: return ref_layout<uint32_t>::forced;
        case 10: return ref_layout<plc_timespec>::forced;
        case 16: return ref_layout<iec::STRING>::forced;
        default: return ref_layout<uint64_t>::forced;
    }
}
static_assert(ref_layout<uint8_t>::flags == sizeof(void *) && ref_layout<iec::STRING>::flags == sizeof(void *));

// The flags byte of a row's cell: after the value in a value cell (its offset
// is the value size, see iec::Cell), after the pointer in a reference cell.
inline uint8_t *flags_of(void *cell, uint32_t code, uint32_t value_size) {
    auto *bytes = static_cast<uint8_t *>(cell);
    return shape_of(code) == shape::value ? bytes + value_size : bytes + sizeof(void *);
}

inline void *value_of(void *cell) { return cell; }

inline void *target_of(void *cell) {
    return iec::load(*static_cast<void **>(cell));  // set at build time, read as any shared word
}

inline void *forced_of(void *cell, uint32_t code) { return static_cast<uint8_t *>(cell) + ref_forced_offset(code); }

inline uint8_t load_flags(const uint8_t *flags) {
    // Acquire: a pass that sees VAR_FLAG_FORCE also sees the forced value
    // that RegisterDebugVariable wrote before setting it (release).
    return std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(flags)).load(std::memory_order_acquire);
}

// One row as the passes see it: UnpackVar's three results, the code and
// its value size. Only for rows of a catalogue code (below TYPE_NONE).
struct unpacked_row {
    void *visible;   // the value the program sees (a reference's forced value while forced)
    void *real;      // the value cell, or the target of a reference
    uint8_t flags;   // the cell's flags, VAR_FLAG_OUTPUT added for output references
    uint32_t code;
    uint32_t size;
};

// The flags of a row of a catalogue code as UnpackVar reports them: the
// cell's flags byte (acquire, see load_flags), with VAR_FLAG_OUTPUT added for
// an output reference. Cheap enough to test every row of every cycle.
inline uint8_t row_flags(const variable_descriptor &row) {
    const uint32_t code = row.type_code;
    uint8_t f = load_flags(flags_of(row.cell, code, value_size(code)));
    if (shape_of(code) == shape::output_reference) f |= VAR_FLAG_OUTPUT;
    return f;
}

// The rest of the unpacking, once the flags are known.
inline unpacked_row unpack_row(const variable_descriptor &row, uint8_t flags) {
    const uint32_t code = row.type_code;
    unpacked_row u{row.cell, row.cell, flags, code, value_size(code)};
    if (shape_of(code) != shape::value) {
        u.real = target_of(row.cell);
        u.visible = (flags & VAR_FLAG_FORCE) ? forced_of(row.cell, code) : u.real;
    }
    return u;
}

namespace detail {
template <class W>
inline bool copy_word(void *dst, const void *src, size_t n) {
    if (n != sizeof(W) || reinterpret_cast<uintptr_t>(dst) % sizeof(W) != 0 ||
        reinterpret_cast<uintptr_t>(src) % sizeof(W) != 0)
        return false;
    W w = std::atomic_ref<W>(*static_cast<W *>(const_cast<void *>(src))).load(std::memory_order_relaxed);
    std::atomic_ref<W>(*static_cast<W *>(dst)).store(w, std::memory_order_relaxed);
    return true;
}
}  // namespace detail

// Copies n bytes between two places that other threads may read or write at
// the same time: one atomic for an aligned 2-, 4- or 8-byte value, otherwise
// byte by byte.
inline void relaxed_copy(void *dst, const void *src, size_t n) {
    if (detail::copy_word<uint16_t>(dst, src, n) || detail::copy_word<uint32_t>(dst, src, n) ||
        detail::copy_word<uint64_t>(dst, src, n))
        return;
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<uint8_t *>(const_cast<void *>(src));
    for (size_t i = 0; i < n; ++i)
        std::atomic_ref<uint8_t>(d[i]).store(std::atomic_ref<uint8_t>(s[i]).load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
}

namespace detail {
template <class W>
inline bool read_word(void *dst, const void *src) {
    if (reinterpret_cast<uintptr_t>(src) % sizeof(W) != 0) return false;
    W w = std::atomic_ref<W>(*static_cast<W *>(const_cast<void *>(src))).load(std::memory_order_relaxed);
    std::memcpy(dst, &w, sizeof w);
    return true;
}
}  // namespace detail

// Copies n bytes of a value that other threads may write at the same time
// into storage that only the calling thread touches now (a local copy, or the
// debug sample between its claim and its hand-over): the source is read as
// relaxed_copy reads it, one atomic for an aligned 1-, 2-, 4- or 8-byte value,
// otherwise byte by byte; the destination is written plainly, in any
// alignment.
inline void read_shared(void *dst, const void *src, size_t n) {
    switch (n) {
        case 1:
            *static_cast<uint8_t *>(dst) =
                std::atomic_ref<uint8_t>(*static_cast<uint8_t *>(const_cast<void *>(src))).load(std::memory_order_relaxed);
            return;
        case 2:
            if (detail::read_word<uint16_t>(dst, src)) return;
            break;
        case 4:
            if (detail::read_word<uint32_t>(dst, src)) return;
            break;
        case 8:
            if (detail::read_word<uint64_t>(dst, src)) return;
            break;
        default:
            break;
    }
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<uint8_t *>(const_cast<void *>(src));
    for (size_t i = 0; i < n; ++i) d[i] = std::atomic_ref<uint8_t>(s[i]).load(std::memory_order_relaxed);
}

}  // namespace plc::cells
