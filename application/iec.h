// iec.h - how the application's IEC data lives in memory, and the few
// helpers that let generated code read like its IEC source.
//
//   OUT_A := TOF1.Q;        ->  write(d->OUT_A, read(d->TOF1.Q));
//   OUT_ANY := OR(a, b);    ->  write_result(d->OUT_ANY, [&] { return OR__BOOL__BOOL(...); });
//
// Cells. Every variable is a Cell<T>: the value, then one flags byte. Host
// threads (the debugger) set flag bits and write forced values while the
// cycle runs, so every access to a value or flags byte goes through relaxed
// atomics: the program never sees a forced TIME half written (one 8-byte
// atomic), and the build is free of data races. STRING values are copied
// byte by byte with relaxed atomics.
//
// Guarded write. An assignment is skipped when the target's VAR_FLAG_FORCE bit
// is set; the flags byte is read at that assignment (sequentially consistent,
// see forced). A function whose result would go to a forced target is not
// called. Reads are plain: a forced value flows on into everything computed
// from it.
#pragma once

#include <atomic>
#include <cstdint>

#include "plc_veldra.h"

namespace iec {

using BOOL = uint8_t;
using SINT = int8_t;
using UINT = uint16_t;
using WORD = uint16_t;
using DINT = int32_t;
using TIME = plc_timespec;

// STRING: a signed length byte (0..126), then 126 characters; 127 bytes.
struct STRING {
    int8_t len;
    char body[STR_MAX_LEN];
};
static_assert(sizeof(STRING) == 127);

template <class T>
struct Cell {
    T value;
    uint8_t flags;
};

// A TIME value is 8-aligned so that one atomic covers both of its fields.
template <>
struct Cell<TIME> {
    alignas(8) TIME value;
    uint8_t flags;
};

// Reference cell: the real value lies elsewhere (no variable of this
// application uses one; the debugger supports them).
template <class T>
struct RefCell {
    T *value;
    uint8_t flags;
    T forced;
};

// ---- relaxed access --------------------------------------------------------

template <class T>
inline T load(const T &v) {
    return std::atomic_ref<T>(const_cast<T &>(v)).load(std::memory_order_relaxed);
}
template <class T>
inline void store(T &v, const T &value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}
inline STRING load(const STRING &s) {
    STRING out;
    const auto *src = reinterpret_cast<const char *>(&s);
    auto *dst = reinterpret_cast<char *>(&out);
    for (unsigned i = 0; i < sizeof(STRING); ++i) dst[i] = load(src[i]);
    return out;
}
inline void store(STRING &s, const STRING &value) {
    auto *dst = reinterpret_cast<char *>(&s);
    const auto *src = reinterpret_cast<const char *>(&value);
    for (unsigned i = 0; i < sizeof(STRING); ++i) store(dst[i], src[i]);
}

template <class T>
inline uint8_t flags(const Cell<T> &c) {
    return load(c.flags);
}
// The guarded write's test. Sequentially consistent (a plain load on x86), so
// that a host forcing the cell meanwhile can tell whether an assignment that
// tested the bit before it was set may still land (body_mark in
// plc_main_lifecycle.cpp).
template <class T>
inline bool forced(const Cell<T> &c) {
    const uint8_t f = std::atomic_ref<uint8_t>(const_cast<uint8_t &>(c.flags)).load(std::memory_order_seq_cst);
    return (f & VAR_FLAG_FORCE) != 0;
}

// ---- reads, guarded writes, initialisation ---------------------------------

template <class T>
inline T read(const Cell<T> &c) {
    return load(c.value);
}

template <class T, class V>
inline void write(Cell<T> &c, const V &value) {
    if (!forced(c)) store(c.value, static_cast<T>(value));
}

// Assigns the result of `f` unless the target is forced, in which case `f`
// (a function call of the IEC source) is not made at all.
template <class T, class F>
inline void write_result(Cell<T> &c, F &&f) {
    if (!forced(c)) store(c.value, static_cast<T>(f()));
}

// `_init__` step for one variable: the initial value, whatever the flags;
// with retain, VAR_FLAG_RETAIN is added, otherwise the flags stay as they are.
template <class T, class V>
inline void init(Cell<T> &c, const V &value, BOOL retain) {
    store(c.value, static_cast<T>(value));
    if (retain) std::atomic_ref<uint8_t>(c.flags).fetch_or(VAR_FLAG_RETAIN, std::memory_order_relaxed);
}
template <class T>
inline void mark_retained(Cell<T> &c) {
    std::atomic_ref<uint8_t>(c.flags).fetch_or(VAR_FLAG_RETAIN, std::memory_order_relaxed);
}

// ---- TIME arithmetic -------------------------------------------------------

inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Field-wise 32-bit sum or difference, normalised once in two steps with
// strict bounds. The carry into the seconds wraps at 32 bits like the sum
// itself (a forced PT can put a deadline at the end of the range).
inline TIME normalize(TIME t) {
    if (t.tv_nsec < -1'000'000'000 || (t.tv_sec > 0 && t.tv_nsec < 0)) {
        t.tv_sec = wrap32(int64_t{t.tv_sec} - 1);
        t.tv_nsec += 1'000'000'000;
    }
    if (t.tv_nsec > 1'000'000'000 || (t.tv_sec < 0 && t.tv_nsec > 0)) {
        t.tv_sec = wrap32(int64_t{t.tv_sec} + 1);
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

inline TIME time_add(TIME a, TIME b) {
    return normalize({wrap32(int64_t{a.tv_sec} + b.tv_sec), wrap32(int64_t{a.tv_nsec} + b.tv_nsec)});
}
inline TIME time_sub(TIME a, TIME b) {
    return normalize({wrap32(int64_t{a.tv_sec} - b.tv_sec), wrap32(int64_t{a.tv_nsec} - b.tv_nsec)});
}

// Sign of a - b: the seconds decide when they differ, otherwise the
// nanoseconds; the difference wraps at 32 bits.
inline int32_t time_cmp(TIME a, TIME b) {
    if (a.tv_sec != b.tv_sec) return wrap32(int64_t{a.tv_sec} - b.tv_sec);
    return wrap32(int64_t{a.tv_nsec} - b.tv_nsec);
}
inline bool time_le(TIME a, TIME b) { return time_cmp(a, b) <= 0; }

constexpr TIME seconds(int32_t s) { return TIME{s, 0}; }

// ---- extensible functions --------------------------------------------------
// FN(EN, ENO pointer or null, n, first input, remaining n - 1 inputs as a
// variable argument list: BOOL, UINT and WORD widened to int, TIME as a
// plc_timespec). With EN FALSE: FALSE through ENO, no input examined, result
// zero. With EN TRUE: TRUE through ENO, result the function of the inputs.

// The common EN/ENO step; true when the function is to compute its result.
inline bool enter_function(BOOL en, BOOL *eno) {
    if (eno) *eno = en ? 1 : 0;
    return en != 0;
}

// The EN/ENO step of a function block body; true when its statements run.
template <class Record>
inline bool enter_block(Record *d) {
    if (!read(d->EN)) {
        write(d->ENO, BOOL{0});
        return false;
    }
    write(d->ENO, BOOL{1});
    return true;
}

}  // namespace iec
