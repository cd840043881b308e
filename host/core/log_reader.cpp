// log_reader.cpp - following the log rings.
//
// What its threads share:
//   1. The reader thread alone reads the rings and owns `next_`,
//      `missing_polls_` and `buffer_`; start and stop run on the thread that
//      owns the reader (the runtime's start and stop), and the thread's
//      start and join order those hand-overs.
//   2. `stop_` is the one flag the stopping thread sets; the reader checks
//      it between polls, then reads what is left once more and ends.
//   3. `received_` and `lost_` are counters written by the reader alone and
//      read by any thread (relaxed: each is a figure of its own, no reader
//      derives anything from two of them together).
//   4. `history_` is guarded by `history_mutex_`: the reader appends, any
//      thread copies it out (`history`); neither holds it while a listener
//      runs.
//   5. Listeners run on the reader thread, outside every lock of this file
//      (subscribers.h says how they are added and removed from any thread).
#include "log_reader.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "host_platform.h"
#include "variable_names.h"

namespace host {

const char *level_name(uint8_t level) {
    static const char *names[] = {"CRITICAL", "WARNING", "INFO", "DEBUG"};
    return level < LOG_LEVELS ? names[level] : "?";
}

int parse_level(const std::string &text) {
    const std::string u = upper(text);
    for (int i = 0; i < LOG_LEVELS; ++i)
        if (u == level_name(static_cast<uint8_t>(i)) || u == std::to_string(i)) return i;
    return -1;
}

std::string printable(const std::string &bytes) {
    std::string_view s = bytes;
    if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string stamp(const LogEntry &e) {
    std::time_t t = e.tv_sec;
    std::tm tm = platform::local_time(t);
    char text[64];
    std::snprintf(text, sizeof text, "tick %u %02d:%02d:%02d.%03d", e.tick, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(e.tv_nsec / 1'000'000));
    return text;
}

void LogReader::start(Listener listener) {
    if (listener) subscribe(std::move(listener));
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        poll();  // what was logged up to the stop
    });
}

void LogReader::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

std::vector<LogEntry> LogReader::history() const {
    std::lock_guard lock(history_mutex_);
    return {history_.begin(), history_.end()};
}

// The oldest number from `n` on whose header lies within the ring's last
// bytes, judged by the sizes of the readable records newer than `n` (each
// takes its size plus its header): the numbers below it have been
// written over. `n` itself when its place may still be in the ring, or when
// a newer record is unreadable too, so that nothing can be said yet.
uint32_t LogReader::first_kept(uint8_t level, uint32_t n, uint32_t count) {
    constexpr uint64_t ring = PLC_LOG_RING_SIZE, header = PLC_LOG_HEADER_SIZE;
    uint64_t newer = 0;
    for (uint32_t k = count - 1; k != n; --k) {
        uint32_t t;
        int32_t s, ns = -1;
        uint32_t size = api_.GetLogMessage(level, k, buffer_.data(), 0, &t, &s, &ns);
        if (size == 0 && ns < 0) return n;
        newer += size + header;
        if (newer + header > ring) return k;  // the header of k - 1 is written over
    }
    return n;
}

void LogReader::poll() {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        uint32_t count = api_.GetLogCount(level);
        if (count < next_[level]) next_[level] = count;  // the counts were reset
        while (next_[level] != count) {
            uint32_t n = next_[level];
            LogEntry e{level, n, 0, 0, -1, {}};
            uint32_t size = api_.GetLogMessage(level, n, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                               &e.tick, &e.tv_sec, &e.tv_nsec);
            // An empty message reads as size 0 too, but fills in its stamp.
            bool found = size > 0 || e.tv_nsec >= 0;
            if (!found) {
                // Overwritten only when the newer records fill the ring up
                // to its header; otherwise it is still being written (a
                // newer writer may finish first): next poll. One that stays
                // unreadable for a second is given up as lost.
                uint32_t kept = first_kept(level, n, count);
                if (kept == n && ++missing_polls_[level] < 50) break;
                missing_polls_[level] = 0;
                if (kept == n) kept = n + 1;
                lost_[level].fetch_add(kept - n, std::memory_order_relaxed);
                next_[level] = kept;
                continue;
            }
            missing_polls_[level] = 0;
            e.text.assign(buffer_.data(), std::min<std::size_t>(size, buffer_.size()));
            next_[level] = n + 1;
            received_[level].fetch_add(1, std::memory_order_relaxed);
            {
                std::lock_guard lock(history_mutex_);
                history_.push_back(e);
                if (history_.size() > 500) history_.pop_front();
            }
            listeners_.deliver(e);
        }
    }
}

}  // namespace host
