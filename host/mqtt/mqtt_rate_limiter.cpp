// mqtt_rate_limiter.cpp - the latest value per row, at most `rate` per second.
// Invariants (1)-(3) are in the header.
#include "mqtt_rate_limiter.h"

namespace host::mqtt {

namespace {
RateLimiter::Clock::duration window_of(double rate_hz) {
    return std::chrono::duration_cast<RateLimiter::Clock::duration>(std::chrono::duration<double>(1.0 / rate_hz));
}
}  // namespace

RateLimiter::RateLimiter(double rate_hz) : base_window_(window_of(rate_hz)), window_(base_window_) { windows_.fill(window_); }

void RateLimiter::set_rate(uint32_t row, double rate_hz) {
    if (row >= variable_count) return;
    windows_[row] = window_of(rate_hz);
    if (windows_[row] < window_) window_ = windows_[row];
}

void RateLimiter::mark(uint32_t row) {
    // (1): release pairs with the acquire exchange in take_due, so the value
    // published before the mark is visible once the flag is seen.
    if (row < variable_count) dirty_[row].store(true, std::memory_order_release);
}

void RateLimiter::mark(std::span<const uint32_t> rows) {
    for (uint32_t row : rows) mark(row);
}

void RateLimiter::mark_all() {
    // The broker has seen nothing of this connection yet: every row goes at
    // once, without waiting for the window of its last send.
    for (auto &d : dirty_) d.store(true, std::memory_order_release);
    ever_sent_.fill(false);
}

std::size_t RateLimiter::take_due(Clock::time_point now, std::span<uint32_t> out) {
    std::size_t n = 0;
    for (uint32_t row = 0; row < variable_count; ++row) {
        if (!dirty_[row].load(std::memory_order_relaxed)) continue;
        if (ever_sent_[row] && now - sent_[row] < windows_[row]) continue;
        if (n == out.size()) break;
        dirty_[row].exchange(false, std::memory_order_acquire);  // (3): before the value is read
        sent_[row] = now;
        ever_sent_[row] = true;
        out[n++] = row;
    }
    return n;
}

bool RateLimiter::pending() const {
    for (auto &d : dirty_)
        if (d.load(std::memory_order_relaxed)) return true;
    return false;
}

}  // namespace host::mqtt
