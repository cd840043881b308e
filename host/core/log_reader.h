// log_reader.h - a thread that follows the library's four log rings.
//
// It polls GetLogCount per level and fetches each number it has not seen
// with GetLogMessage. A number that reads as not found has been overwritten
// when the readable records newer than it fill the ring: it is counted as
// lost. Otherwise it may be a record still being written (also behind a
// newer one already readable); it is tried again at the next poll.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plc_api.h"
#include "subscribers.h"

namespace host {

struct LogEntry {
    uint8_t level;
    uint32_t number;
    uint32_t tick;
    int32_t tv_sec, tv_nsec;
    std::string text;  // the stored bytes, as stored
};

// "CRITICAL", "WARNING", "INFO", "DEBUG".
const char *level_name(uint8_t level);
// Level from a name or digit, any case; -1 when unknown.
int parse_level(const std::string &text);
// The message with non-printable bytes escaped (\n, \t, \\, \0, \xNN); the
// terminating zero that the runtime counts in its own messages is dropped.
std::string printable(const std::string &bytes);
// "tick 12 14:03:27.250" for an entry.
std::string stamp(const LogEntry &entry);

class LogReader {
public:
    using Listener = std::function<void(const LogEntry &)>;

    explicit LogReader(const PlcApi &api) : api_(api) {}
    ~LogReader() { stop(); }

    // Starts the thread; `listener` (if any) joins the listeners.
    void start(Listener listener = nullptr);
    // Reads what is left, then ends the thread.
    void stop();

    // Listeners, any number, any thread; they run on the reader's thread, and
    // after `unsubscribe` returns a listener is never called again.
    uint64_t subscribe(Listener listener) { return listeners_.add(std::move(listener)); }
    bool unsubscribe(uint64_t id) { return listeners_.remove(id); }

    uint64_t received(uint8_t level) const { return received_[level].load(std::memory_order_relaxed); }
    uint64_t lost(uint8_t level) const { return lost_[level].load(std::memory_order_relaxed); }
    // The newest entries (at most 500), oldest first.
    std::vector<LogEntry> history() const;

private:
    void poll();
    uint32_t first_kept(uint8_t level, uint32_t n, uint32_t count);

    const PlcApi &api_;
    Subscribers<LogEntry> listeners_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::array<uint32_t, LOG_LEVELS> next_{};  // reader thread only
    std::array<uint32_t, LOG_LEVELS> unwritten_polls_{};  // reader thread only: see poll
    std::array<uint32_t, LOG_LEVELS> missing_polls_{};    // reader thread only: see poll
    std::array<std::atomic<uint64_t>, LOG_LEVELS> received_{}, lost_{};
    mutable std::mutex history_mutex_;
    std::deque<LogEntry> history_;
    std::vector<char> buffer_ = std::vector<char>(16384);
};

}  // namespace host
