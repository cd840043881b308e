// debug_session.h - tracing and forcing through the library's debugger.
//
// Threads:
//   - any host thread (command line, main) asks for changes: trace, untrace,
//     force, write, release; they only edit the wanted state under `mutex_`;
//   - the debug thread owns every call into the debugger once it runs: it
//     waits in GetDebugData, decodes the sample, hands it to the listener,
//     calls FreeDebugData, and applies wanted changes between two samples.
//
// Why the debug thread applies the changes itself: the sample layout (which
// rows, in which order) follows the trace marks. Changing the marks while a
// sample of the old marks sits in the buffer would make the next decode read
// it with the new layout. Inside the suspendDebug(0) bracket no sample can be
// published, so the debug thread there (a) finds out with FreeDebugData
// whether a sample of the old marks is waiting (result 1: its signal is still
// pending, so GetDebugData returns at once), (b) collects and decodes that
// sample with the old layout, (c) changes the marks and the layout. Every
// sample fetched afterwards carries the new layout.
//
// Stop: `begin_stop` takes `control_` (so no bracket is open) and sets
// `stopping_`; then the caller runs stopPLC, which wakes a debug thread
// blocked in GetDebugData with an empty sample; the thread sees `stopping_`
// and leaves without calling the debugger again; `join` waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plc_api.h"

namespace host {

// One decoded sample: the rows in table order and each row's value bytes
// (pointing into the library's buffer, valid during the listener's call).
struct Sample {
    uint32_t tick;
    const std::vector<uint32_t> &rows;
    const std::vector<const uint8_t *> &values;
};

class DebugSession {
public:
    using Listener = std::function<void(const Sample &)>;

    explicit DebugSession(const PlcApi &api) : api_(api) {}
    ~DebugSession() { join(); }

    // Wanted state; takes effect at the next application (before `start`,
    // `apply_now` applies it on the calling thread).
    void trace(uint32_t row);
    void untrace(uint32_t row);
    void force(uint32_t row, std::vector<uint8_t> value);  // also traces the row
    void write(uint32_t row, std::vector<uint8_t> value);  // set once, not kept forced
    bool release(uint32_t row);                            // false when not forced
    void release_all();

    std::set<uint32_t> traced() const;
    std::map<uint32_t, std::vector<uint8_t>> forced() const;

    // The last value seen of a row and the tick of its sample; empty when
    // the row has not been sampled.
    std::vector<uint8_t> last_value(uint32_t row, uint32_t *tick = nullptr) const;

    // Before the debug thread runs: registers the wanted marks now.
    void apply_now();
    // Starts the debug thread; `listener` runs on it for every sample.
    void start(Listener listener);
    void begin_stop();
    void join();

    uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }
    uint64_t missed() const { return missed_.load(std::memory_order_relaxed); }
    uint64_t malformed() const { return malformed_.load(std::memory_order_relaxed); }

private:
    void run();
    void apply_changes();  // with control_ held, inside the debug bracket
    void register_marks();
    void decode(uint32_t tick, uint32_t size, const uint8_t *buffer);

    const PlcApi &api_;
    Listener listener_;
    std::thread thread_;

    // control_: held while a suspendDebug/resumeDebug bracket is open and
    // while stopPLC is called, so the two never meet.
    std::mutex control_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;  // guards everything below
    std::set<uint32_t> want_traced_;
    std::map<uint32_t, std::vector<uint8_t>> want_forced_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> want_writes_;
    bool dirty_ = false;
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> last_;  // row -> tick, value

    // Owned by whoever applies the marks (the debug thread once it runs).
    std::vector<uint32_t> layout_;
    std::vector<const uint8_t *> values_;
    std::vector<uint32_t> lengths_;
    bool have_tick_ = false;
    uint32_t last_tick_ = 0;

    std::atomic<uint64_t> samples_{0}, missed_{0}, malformed_{0};
};

}  // namespace host
