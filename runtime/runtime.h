// runtime.h - what the runtime units share beyond the public interface.
//
// Cross-thread rule: a variable that one thread writes while another reads it
// is accessed through the relaxed (or stated) atomics of these helpers, never
// as a plain load or store, so the library is free of data races.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/platform.h"
#include "plc_veldra.h"

namespace plc {

// ---- relaxed access to shared words ------------------------------------------

template <class T>
inline T relaxed_load(const T &v) {
    return std::atomic_ref<T>(const_cast<T &>(v)).load(std::memory_order_relaxed);
}

template <class T>
inline void relaxed_store(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}

// ---- cycle stamp ---------------------------------------------------------------

// The current cycle's stamp and count, as any thread may read them while the
// PLC thread starts a new cycle. The stamp is stored as one 64-bit atomic
// over the 8 aligned bytes of __CURRENT_TIME, so both fields always come
// from the same stamp.
plc_timespec current_time();
uint32_t current_tick();

// ---- program body mark -------------------------------------------------------

// Host threads; blocks while the PLC thread is inside the program body it
// was in at the call (never longer than that one body); returns nothing.
// RegisterDebugVariable calls it after setting a force bit, before writing
// the forced value again (the argument is at body_mark, plc_main_lifecycle.cpp).
void wait_program_body_left();

// ---- gates ---------------------------------------------------------------------

// The gate behind an exported handle (null before startPLC).
inline platform::gate *gate_of(const plc_handle &handle) {
    return static_cast<platform::gate *>(relaxed_load(handle));
}

// ---- variable table --------------------------------------------------------------

// The application's table (application/dbgvardsc.cpp): rows in debug index order.
extern const variable_descriptor dbgvardsc[];
extern const uint32_t dbgvardsc_size;

// The rows every walk visits: dbgvardsc of the application, unless a test has
// substituted a fixture table.
std::span<const variable_descriptor> variable_table();
// Tests only: walk `rows` instead of dbgvardsc; an empty span restores it.
void use_variable_table(std::span<const variable_descriptor> rows);

// Value size of a type code; 0 for codes above 59.
uint32_t type_size(uint32_t type_code);

}  // namespace plc
