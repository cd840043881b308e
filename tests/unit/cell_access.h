// cell_access.h - forcing and releasing application cells from a test, the way
// the debugger does it: the forced value into the cell, then VAR_FLAG_FORCE.
#pragma once

#include <atomic>

#include "iec.h"

namespace plc_test {

template <class T, class V>
void force(iec::Cell<T> &cell, const V &value) {
    iec::store(cell.value, static_cast<T>(value));
    std::atomic_ref<uint8_t>(cell.flags).fetch_or(VAR_FLAG_FORCE, std::memory_order_relaxed);
}

template <class T>
void release(iec::Cell<T> &cell) {
    std::atomic_ref<uint8_t>(cell.flags).fetch_and(static_cast<uint8_t>(~VAR_FLAG_FORCE), std::memory_order_relaxed);
}

// Sets a value regardless of flags (a restored retained value, a test input).
template <class T, class V>
void set(iec::Cell<T> &cell, const V &value) {
    iec::store(cell.value, static_cast<T>(value));
}

inline plc_timespec ms(int64_t millis) {
    return plc_timespec{static_cast<int32_t>(millis / 1000), static_cast<int32_t>(millis % 1000 * 1'000'000)};
}

}  // namespace plc_test
