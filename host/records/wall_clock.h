// wall_clock.h - the wall clock as records/ stamps rows and transitions.
#pragma once

#include <chrono>
#include <cstdint>

namespace host::records {

// Milliseconds since 1970 (the system clock; any thread, cheap).
inline int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace host::records
