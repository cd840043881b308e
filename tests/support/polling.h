// polling.h - bounded waits on what another thread (or the real PLC thread)
// changes, for tests that run against real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace plc_test {

// Polls `done` every millisecond, for at most `limit`; whether it came true.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A word the library's threads write, read without a data race.
inline uint32_t load(const uint32_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

}  // namespace plc_test
