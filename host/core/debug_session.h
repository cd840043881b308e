// debug_session.h - tracing and forcing through the library's debugger.
//
// Threads:
//   - any host thread (command line, main) asks for changes: trace, untrace,
//     force, write, release; they only edit the wanted state under `mutex_`;
//   - the debug thread owns every call into the debugger once it runs: it
//     waits in GetDebugData, decodes the sample, hands it to the listeners,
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
// and leaves without calling the debugger again; `join` waits for it. After
// a new startPLC, `apply_now` and `start` run the session again.
//
// What is sampled: the rows traced (`traced()`, what the terminal shows),
// every row when `set_trace_all` is on, and for as long as a write waits for
// its confirmation, the written row. The process image (written by the debug
// thread only, see process_image.cpp) keeps the latest value of each.
//
// Writes: a write is registered (as a force, then the marks are reset, which
// leaves the value in the cell) at the next application; the tick read after
// it is registered is the write's tick. The first sample with a later tick
// comes from a cycle that ran entirely after the write, so it shows whether
// the program assigned the variable in that cycle.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plc_api.h"
#include "process_image.h"
#include "sample.h"
#include "subscribers.h"
#include "variable_names.h"

namespace host {

// A write waiting for the sample that confirms it (fields under the
// session's lock).
struct WriteTicket {
    uint32_t row = 0;
    std::vector<uint8_t> value;
    bool confirm = false;        // the row is sampled until the ticket is done
    uint32_t tick = 0;           // __tick read right after the write reached the library
    bool seen = false;           // a sample with a later tick came
    std::array<uint8_t, 8> sampled{};  // the row's value in that sample
};

class DebugSession {
public:
    using Listener = std::function<void(const Sample &)>;

    explicit DebugSession(const PlcApi &api) : api_(api) {}
    ~DebugSession() { join(); }

    // Wanted state; takes effect at the next application (before `start`,
    // `apply_now` applies it on the calling thread).
    bool trace(uint32_t row);    // false when already traced
    bool untrace(uint32_t row);  // false when not traced
    void force(uint32_t row, std::vector<uint8_t> value);  // also traces the row
    // Set once, not kept forced. With `confirm`, the row is sampled until
    // `wait_confirmed` returns.
    std::shared_ptr<WriteTicket> write(uint32_t row, std::vector<uint8_t> value, bool confirm = false);
    bool release(uint32_t row);                            // false when not forced
    std::vector<uint32_t> release_all();                   // the rows released
    // Sample every row, whatever is traced.
    void set_trace_all(bool all);

    // Waits (at most `limit`) for the first sample after the write; true with
    // `sampled` (the row's value in it) when it came. Ends the ticket either way.
    bool wait_confirmed(const std::shared_ptr<WriteTicket> &ticket, std::chrono::milliseconds limit,
                        std::vector<uint8_t> &sampled);

    std::set<uint32_t> traced() const;
    std::map<uint32_t, std::vector<uint8_t>> forced() const;
    // Whether `row` is forced in the wanted state: the one answer to "is it
    // forced?" (the image's flag follows it once the debug thread applied it).
    bool is_forced(uint32_t row) const;

    // The last value seen of a row and the tick of its sample; empty when
    // the row has not been sampled.
    std::vector<uint8_t> last_value(uint32_t row, uint32_t *tick = nullptr) const;

    // The latest value of every row sampled (any thread reads it).
    const ProcessImage &image() const { return image_; }

    // Listeners, any number, any thread; after `unsubscribe` returns the
    // listener is never called again (subscribers.h).
    uint64_t subscribe(Listener listener) { return listeners_.add(std::move(listener)); }
    bool unsubscribe(uint64_t id) { return listeners_.remove(id); }

    // Before the debug thread runs: registers the wanted marks now.
    void apply_now();
    // Starts the debug thread; the listeners run on it for every sample.
    void start();
    void start(Listener listener) {
        subscribe(std::move(listener));
        start();
    }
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
    void confirm_writes(uint32_t tick);  // with mutex_ held

    const PlcApi &api_;
    Subscribers<Sample> listeners_;
    std::thread thread_;
    ProcessImage image_;

    // control_: held while a suspendDebug/resumeDebug bracket is open.
    // stopPLC never meets a bracket, though control_ is not held while it
    // runs: begin_stop sets stopping_ under control_, so once it returns
    // any bracket open before it has closed and the debug thread, which
    // reads stopping_ under control_ before it opens one, opens no other;
    // apply_now opens one only under the runtime's run lock, which the stop
    // holds too.
    std::mutex control_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;  // guards everything below
    std::set<uint32_t> want_traced_;
    std::map<uint32_t, std::vector<uint8_t>> want_forced_;
    std::vector<std::shared_ptr<WriteTicket>> want_writes_;  // not yet registered
    std::vector<std::shared_ptr<WriteTicket>> awaiting_;     // registered, waiting for their sample
    std::multiset<uint32_t> confirm_rows_;  // rows sampled for a waiting write
    bool trace_all_ = false;
    bool dirty_ = false;
    std::condition_variable confirmed_;  // a ticket was seen

    // Owned by whoever applies the marks (the debug thread once it runs).
    std::vector<uint32_t> layout_;
    std::vector<const uint8_t *> values_;
    std::vector<uint32_t> lengths_;
    std::vector<uint32_t> changed_;
    std::bitset<variable_count> in_last_sample_;  // rows of the previous sample (debug thread)
    bool have_tick_ = false;
    uint32_t last_tick_ = 0;

    std::atomic<uint64_t> samples_{0}, missed_{0}, malformed_{0};
};

}  // namespace host
