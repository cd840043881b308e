// mqtt_rate_limiter.h - which rows to publish now: the latest value per row,
// at most `rate` messages per row and second, the last change never lost.
//
// One slot per row, nothing else: memory is bounded however fast values
// change or however long the broker is away.
//
// Threads and invariants:
//   (1) `mark` may be called from any thread (the debug thread's sample
//       subscriber) and never blocks: it only sets the row's dirty flag.
//   (2) `take_due`, `mark_all` and `pending` are called by the MQTT
//       thread alone; the send times are its own.
//   (3) `take_due` clears a row's dirty flag BEFORE the caller reads the
//       row's value from the process image. A change published after the
//       clear sets the flag again, so the newest value is always sent in a
//       later window: it may be sent twice, it is never lost.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "variable_names.h"

namespace host::mqtt {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // `rate_hz` > 0: the least time between two messages of one row is 1/rate.
    explicit RateLimiter(double rate_hz);
    // Before use: a rate of its own for `row` (rate_hz > 0).
    void set_rate(uint32_t row, double rate_hz);

    // Any thread, never blocks (1).
    void mark(uint32_t row);
    void mark(std::span<const uint32_t> rows);

    // MQTT thread (2). Every row again, at once (after a (re)connect: the
    // broker may have lost the retained values).
    void mark_all();

    // MQTT thread (2): up to out.size() rows that are dirty and whose window
    // has passed at `now`, ascending; their flags are cleared (3) and `now`
    // becomes their last send time. Returns how many were put in `out`.
    std::size_t take_due(Clock::time_point now, std::span<uint32_t> out);

    // MQTT thread: whether any row is dirty (due now or later).
    bool pending() const;

    // The window of the rate given at construction.
    Clock::duration base_window() const { return base_window_; }
    // The shortest window of any row.
    Clock::duration window() const { return window_; }

private:
    Clock::duration base_window_;
    Clock::duration window_;                                // the shortest of windows_
    std::array<Clock::duration, variable_count> windows_{};  // set before use, then read only
    std::array<std::atomic<bool>, variable_count> dirty_{};
    std::array<Clock::time_point, variable_count> sent_{};  // MQTT thread only (2)
    std::array<bool, variable_count> ever_sent_{};          // MQTT thread only (2)
};

}  // namespace host::mqtt
