// backend.h - what every backend shares behind the seam: the error number of
// the last failed call and the fault injection at each creation and file
// call (error_number.cpp). Backends include it; the runtime does not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace plc::platform {

struct gate;

// Records the error number that error_number() reports for this thread.
void set_error_number(int err);

// Asks injected_creation_failure() whether this creation is to fail; when it
// is, records the injected error number and returns true.
bool fail_if_injected();

// Asks injected_file_fault() whether this file call is to fail; when it is,
// records the injected error number and returns true. Each file call of a
// backend asks first (platform.h, file calls).
inline bool injected(file_op op, const char *path, const void *data = nullptr, std::size_t size = 0) {
    if (int err = injected_file_fault(op, path, data, size)) {
        set_error_number(err);
        return true;
    }
    return false;
}

// Gate handles are tokens, not addresses: (generation << 4) | (slot + 1),
// never null. A backend gives each gate of a slot the next generation and
// compares a handle's generation with the slot's at every operation, so a
// handle of an earlier gate never reaches a later one (platform.h, gate).
constexpr uintptr_t gate_slot_bits = 4;
constexpr uintptr_t gate_slots_max = (uintptr_t{1} << gate_slot_bits) - 1;

inline gate *gate_token(uintptr_t slot, uint32_t generation) {
    return reinterpret_cast<gate *>((uintptr_t{generation} << gate_slot_bits) | (slot + 1));
}
// The slot a token names; gate_slots_max or more for null or a foreign value.
inline uintptr_t gate_token_slot(const gate *g) {
    return (reinterpret_cast<uintptr_t>(g) & gate_slots_max) - 1;
}
inline uint32_t gate_token_generation(const gate *g) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g) >> gate_slot_bits);
}

}  // namespace plc::platform
