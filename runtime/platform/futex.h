// futex.h - the Linux futex calls the posix backend sleeps and wakes with
// (gates in posix_sync.cpp, the cycle timer in posix.cpp). Private futexes:
// the words live in this process's static storage only.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace plc::platform::futex {

inline uint32_t *address(std::atomic<uint32_t> *word) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t *>(word);
}

// Sleeps while *word holds `expected`, at most until the monotonic time
// `deadline_ns` (INT64_MAX: no limit). Returns on a wake, a change of the
// word, a signal or the deadline; the caller looks again in every case.
inline void wait(std::atomic<uint32_t> *word, uint32_t expected, int64_t deadline_ns = INT64_MAX) {
    if (deadline_ns == INT64_MAX) {
        syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
        return;
    }
    // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC.
    const timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000),
                            static_cast<long>(deadline_ns % 1'000'000'000)};
    syscall(SYS_futex, address(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

// Wakes up to `threads` sleepers on `word`.
inline void wake(std::atomic<uint32_t> *word, int threads) {
    syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

}  // namespace plc::platform::futex
