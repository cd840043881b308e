// history_recorder.h - the historian: chosen variables recorded on change
// (with a deadband and a minimum interval each) and at least every
// heartbeat, written in batches by a thread of its own.
//
// Threads:
//   debug thread   the sample subscriber decides which rows to record (a few
//                  comparisons per variable against arrays of its own) and
//                  appends them to the bounded ring: one short lock, no
//                  allocation, no SQLite;
//   history thread the writer: every batch interval (or when batch_rows
//                  wait) it copies up to batch_rows waiting rows, writes them in one
//                  transaction (SQLite or PostgreSQL: history_store.h), and only
//                  then removes them from the ring;
//                  once a minute it prunes by age and size;
//   any thread     queries, on a read-only connection of their own.
// Invariants:
//   (1) `mutex_` guards the ring; it is held only to copy rows in or out;
//   (2) rows carry a sequence number; the writer removes exactly the rows it
//       stored (those below first + count), so rows the debug thread dropped
//       meanwhile (ring full: the oldest go) are never removed twice;
//   (3) a full ring drops the oldest rows, counts them, and the writer says
//       so once per stall (and the total once it keeps up again); the debug
//       thread never waits for the database.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history_store.h"
#include "host_runtime.h"
#include "records_settings.h"

namespace host::records {

class HistoryRecorder {
public:
    using Say = std::function<void(const std::string &line)>;
    HistoryRecorder(HostRuntime &runtime, HistorySettings settings, StoreLocation database, Say say);
    ~HistoryRecorder();

    // Before the runtime starts: opens the database, prunes, subscribes,
    // starts the writer. False with one line in `error`.
    bool start(std::string &error);
    // Unsubscribes, writes what waits (one last try), ends the writer. Idempotent.
    void stop();

    bool query(std::string_view name, int64_t from_ms, int64_t to_ms, std::size_t points,
               std::vector<HistoryPoint> &out, std::string &error) const;

    uint64_t rows_stored() const { return stored_.load(std::memory_order_relaxed); }
    uint64_t rows_dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // The sample subscriber's work (also fed by tests and the benchmark):
    // `numbers` holds the value of every row (BOOL 0/1, SINT, TIME ns).
    void feed(uint32_t tick, int64_t wall_ms, const std::array<int64_t, variable_count> &numbers);

private:
    void run();
    bool write_waiting();  // one batch at most
    uint64_t waiting() const;

    HostRuntime *runtime_;
    HistorySettings settings_;
    StoreLocation database_;
    Say say_;
    std::array<bool, variable_count> chosen_{};
    std::array<int64_t, variable_count> deadband_{}, min_interval_ms_{};

    // Debug thread only: the last value recorded, when, and a change held
    // back by the minimum interval.
    std::array<int64_t, variable_count> last_value_{};
    std::array<int64_t, variable_count> last_ms_{};
    std::array<bool, variable_count> recorded_{}, held_{};

    mutable std::mutex mutex_;  // (1)
    std::condition_variable wake_;
    std::vector<HistoryRow> ring_;  // queue_rows slots, allocated at start
    uint64_t head_seq_ = 0, tail_seq_ = 0;  // rows [head, tail) wait
    bool stopping_ = false;
    std::atomic<uint64_t> stored_{0}, dropped_{0};

    std::unique_ptr<HistoryStore> store_;   // history thread only (after start)
    mutable std::mutex reader_mutex_;
    std::unique_ptr<HistoryStore> reader_;  // queries, under reader_mutex_
    bool write_failed_ = false;
    // Writer thread only: drops seen at the last batch; whether rows are
    // being dropped; the count when this stall began and when it was said.
    uint64_t dropped_seen_ = 0, stall_start_ = 0, stall_said_ = 0;
    bool dropping_ = false;
    HostRuntime::Subscription subscription_ = 0;
    std::thread thread_;
};

}  // namespace host::records
