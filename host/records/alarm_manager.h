// alarm_manager.h - the alarms of plc-host: evaluated on every sample the
// core receives, stored with every transition, acknowledged and shelved by
// commands, published to whoever subscribes.
//
// Threads:
//   debug thread  the sample subscriber copies the alarm rows' values of the
//                 sample (and its tick and wall time) into a bounded ring and
//                 returns: one short lock, no allocation, no database. When the
//                 ring is full the oldest sample is dropped (counted); the
//                 evaluation then sees a gap in the ticks and says so;
//   log thread    the log subscriber appends CRITICAL messages to a bounded
//                 queue the same way (only with a log alarm);
//   alarm thread  the manager's own: evaluates, writes the journal in one
//                 transaction per round, hands transitions to subscribers;
//   any thread    ack, shelve and the readers: they take `state_mutex_`
//                 briefly and queue their transitions for the alarm thread.
// Invariants:
//   (1) `ring_mutex_` guards the ring and the log queue and is never held
//       while anything else is locked, so the debug thread waits at most
//       for one copy in or out;
//   (2) `state_mutex_` guards the evaluators, the views and the transitions
//       not yet written; the store is never called under it;
//   (3) a transition reaches subscribers only after it is stored, in the
//       order it happened; while the journal fails they wait (at most
//       10 000, the oldest dropped and said);
//   (4) transitions carry sequence numbers (unwritten_head_ + position): the
//       alarm thread removes exactly those it stored, also when the oldest
//       were dropped meanwhile.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_evaluator.h"
#include "alarm_store.h"
#include "host_runtime.h"
#include "subscribers.h"

namespace host::records {

class AlarmManager {
public:
    using Say = std::function<void(const std::string &line)>;
    AlarmManager(HostRuntime &runtime, std::vector<AlarmDefinition> definitions, StoreLocation database, Say say);
    ~AlarmManager();

    // Before the runtime starts: opens the journal, brings the stored states
    // back, subscribes to the core, starts the alarm thread. False with one
    // line in `error`, nothing left running.
    bool start(std::string &error);
    // Unsubscribes, evaluates and stores what is queued, ends the thread. Idempotent.
    void stop();

    CommandResult ack(const Origin &who, std::string_view name_or_all);
    CommandResult shelve(const Origin &who, std::string_view name, int64_t for_ms);
    std::vector<AlarmView> alarms() const;
    std::vector<AlarmTransition> history(int64_t from_ms, int64_t to_ms, std::size_t limit) const;
    uint64_t subscribe(RecordsAccess::TransitionSubscriber subscriber) { return subscribers_.add(std::move(subscriber)); }
    void unsubscribe(uint64_t id) { subscribers_.remove(id); }

    // Samples dropped because the alarm thread fell behind.
    uint64_t samples_dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // One sample as the ring holds it (also fed by tests).
    struct Sample {
        uint32_t tick = 0;
        int64_t wall_ms = 0;
        std::array<std::array<uint8_t, max_value_size>, variable_count> bytes{};  // alarm rows only
    };
    void feed(const Sample &sample);  // the sample subscriber's work

private:
    struct Alarm {
        AlarmEvaluator evaluator;
        AlarmView view;
    };
    struct LogEvent {
        uint32_t tick;
        int64_t wall_ms;
        std::string text;
    };
    void run();
    void evaluate(const Sample &sample);
    void record(Alarm &alarm, const char *event, const std::string &who, uint32_t tick, int64_t wall_ms,
                uint32_t gap);  // under state_mutex_
    bool flush();

    HostRuntime &runtime_;
    StoreLocation database_;
    Say say_;
    std::vector<uint32_t> rows_;   // the rows some alarm reads, ascending
    bool log_alarms_ = false;

    static constexpr std::size_t ring_size = 1024, log_queue_size = 256;
    mutable std::mutex ring_mutex_;  // (1)
    std::condition_variable wake_;
    std::vector<Sample> ring_;       // ring_size slots, allocated once
    std::size_t ring_head_ = 0, ring_count_ = 0;
    std::deque<LogEvent> logs_;
    bool stopping_ = false;
    std::atomic<uint64_t> dropped_{0};

    mutable std::mutex state_mutex_;  // (2)
    std::vector<Alarm> alarms_;
    std::deque<AlarmTransition> unwritten_;  // oldest first
    uint64_t unwritten_head_ = 0;            // sequence number of unwritten_.front()
    uint64_t transitions_lost_ = 0;          // dropped while the journal could not take them
    uint64_t period_ns_ = 0;
    std::optional<uint32_t> last_tick_;

    std::unique_ptr<AlarmStore> store_;   // alarm thread only (after start)
    mutable std::mutex reader_mutex_;
    std::unique_ptr<AlarmStore> reader_;  // history queries, under reader_mutex_
    bool write_failed_ = false;       // said once until a write succeeds again
    Subscribers<AlarmTransition> subscribers_;
    std::vector<HostRuntime::Subscription> subscriptions_;
    std::thread thread_;
};

}  // namespace host::records
