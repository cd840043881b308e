// history_recorder.cpp - the historian's recording and writer (history_recorder.h).
#include "history_recorder.h"

#include <chrono>

#include "alarm_evaluator.h"
#include "wall_clock.h"

namespace host::records {

namespace {

// Turns samples of chosen variables into history rows and stores them without making the sampling
// thread wait for the database. Each sample passes through `feed`, which picks the rows due and
// puts them in a ring; the writer thread copies a batch out, stores it, and then advances the
// head. Both sides meet at the ring's two sequence numbers under one mutex, while the change
// detection state belongs to the feeding side. Starting must come before feeding, because it gives
// the ring its slots.
constexpr auto prune_interval = std::chrono::minutes(1);

}  // namespace

HistoryRecorder::HistoryRecorder(HostRuntime &runtime, HistorySettings settings, StoreLocation database, Say say)
    : runtime_(&runtime), settings_(std::move(settings)), database_(std::move(database)), say_(std::move(say)) {
    // Settings are spread into arrays indexed by row, so `feed` needs no search; a row number
    // outside the table is ignored.
    for (const HistoryVariable &v : settings_.vars)
        if (v.row < variable_count) {
            chosen_[v.row] = true;
            deadband_[v.row] = v.deadband;
            min_interval_ms_[v.row] = v.min_interval_ms;
        }
    // The ring is indexed modulo its size, so it needs at least one slot.
    if (settings_.queue_rows == 0) settings_.queue_rows = 1;
}

HistoryRecorder::~HistoryRecorder() { stop(); }

bool HistoryRecorder::start(std::string &error) {
    std::string why_not;
    store_ = open_history_store(database_, false, why_not);
    if (store_) reader_ = open_history_store(database_, true, why_not);
    if (!store_ || !reader_) {
        store_.reset();
        error = "history: cannot open " + database_.database + ": " + why_not;
        return false;
    }
    // A negative size marks a store that cannot be limited by bytes; the setting is then reported
    // and the start goes on.
    if (settings_.max_bytes > 0 && store_->bytes_used() < 0 && say_)
        say_("plc-host: history: max_size_mb is not applied to " + database_.database +
             " (a shared server's disk is its own to manage; retention by age is)");
    std::string why;
    // Without a retention the cutoff is 0, the start of 1970, so age removes nothing recorded
    // since. A failed prune is said but does not prevent the start.
    if (store_->prune(settings_.retention_ms ? wall_now_ms() - settings_.retention_ms : 0, settings_.max_bytes, why) < 0 &&
        say_)
        say_("plc-host: history: pruning " + database_.database + " failed: " + why);
    ring_.assign(settings_.queue_rows, HistoryRow{});
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    // Subscribed last, when the ring has its slots and the writer runs, since `feed` may be called
    // from here on.
    subscription_ = runtime_->subscribe_samples([this](const SampleEvent &e) {
        // Rows not chosen stay 0 here, and `feed` skips them.
        std::array<int64_t, variable_count> numbers{};
        for (uint32_t row = 0; row < variable_count; ++row)
            if (chosen_[row]) numbers[row] = row_number(variables[row].type_code, e.image.read(row).bytes.data());
        feed(e.tick, wall_now_ms(), numbers);
    });
    return true;
}

void HistoryRecorder::stop() {
    // Unsubscribing comes before the stop flag so that the writer's last round is not chasing new
    // samples.
    if (subscription_) runtime_->unsubscribe(subscription_);
    subscription_ = 0;
    // After a first stop, or without a start, there is no thread to join, so a repeated call does
    // nothing here.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
}

void HistoryRecorder::feed(uint32_t tick, int64_t wall_ms, const std::array<int64_t, variable_count> &numbers) {
    // A sample yields at most one row per variable, so a fixed array suffices and nothing is
    // allocated.
    std::array<HistoryRow, variable_count> due;
    std::size_t n = 0;
    for (uint32_t row = 0; row < variable_count; ++row) {
        if (!chosen_[row]) continue;
        const int64_t v = numbers[row];
        const bool is_bool = variables[row].type_code == TYPE_BOOL;
        if (recorded_[row]) {
            // Measured from the last value recorded, not the last seen, so a slow drift adds up
            // until it counts. With a deadband of 5 and 100 recorded, 105 is not a change but 106
            // is. A BOOL ignores the deadband, which could otherwise hide its step of 1.
            const int64_t diff = v > last_value_[row] ? v - last_value_[row] : last_value_[row] - v;
            // A change beyond the deadband is recorded, at once or when the
            // minimum interval has passed (the newest value then).
            if (diff != 0 && (is_bool || diff > deadband_[row])) held_[row] = true;
        }
        const int64_t since = wall_ms - last_ms_[row];
        // With a minimum of 1000 ms and a row recorded at 10,000, a change at 10,200 is held and
        // the value current at 11,000 is recorded, even if it has returned to the old one by then.
        const bool change_due = held_[row] && since >= min_interval_ms_[row];
        const bool heartbeat_due = settings_.heartbeat_ms > 0 && since >= settings_.heartbeat_ms;
        // A variable's first sample is recorded whatever its value or the intervals, as there is
        // nothing to compare it with.
        if (recorded_[row] && !change_due && !heartbeat_due) continue;
        due[n++] = {row, tick, wall_ms, v};
        recorded_[row] = true;
        held_[row] = false;
        last_value_[row] = v;
        last_ms_[row] = wall_ms;
    }
    if (n == 0) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < n; ++k) {
            // The sequence numbers keep growing and only the slot index wraps. With 4 slots, head
            // 0 and tail 4, the head moves to 1 and row 4 takes slot 0, where the dropped row 0
            // was.
            if (tail_seq_ - head_seq_ == ring_.size()) {  // (3)
                ++head_seq_;
                dropped_.fetch_add(1, std::memory_order_relaxed);
            }
            ring_[tail_seq_++ % ring_.size()] = due[k];
        }
        // The wake-up is for a full batch; fewer rows wait for the writer's interval.
        wake = tail_seq_ - head_seq_ >= settings_.batch_rows;
    }
    if (wake) wake_.notify_one();
}

bool HistoryRecorder::write_waiting() {
    std::vector<HistoryRow> batch;
    uint64_t first;
    {
        std::lock_guard lock(mutex_);
        // At most one batch: the copy under the lock stays short also when a
        // stalled database left the whole queue waiting (1).
        first = head_seq_;
        // At least one row is allowed, so a batch size of 0 cannot leave the queue standing. The
        // rows stay in the ring while they are written, so a failed write can take them again.
        const uint64_t end = std::min<uint64_t>(tail_seq_, head_seq_ + std::max<std::size_t>(settings_.batch_rows, 1));
        batch.reserve(static_cast<std::size_t>(end - first));
        for (uint64_t s = head_seq_; s < end; ++s) batch.push_back(ring_[s % ring_.size()]);
    }
    // Said once per stall (3): at the first drop, and the total when rows
    // stop being dropped, if more went after the first word.
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // Compares with the count at the previous batch. Drops going 0, 10, 25, 25 give "10 rows
    // dropped" at the second look, silence at the third and "25 in all" at the fourth; had they
    // stayed at 10, no total would follow.
    const bool dropping = dropped != dropped_seen_;
    if (dropping && !dropping_) {
        if (say_)
            say_("plc-host: history: " + std::to_string(dropped - dropped_seen_) +
                 " rows dropped: the database did not keep up (the oldest waiting rows go first; said again when "
                 "it keeps up)");
        dropping_ = true;
        stall_start_ = dropped_seen_;
        stall_said_ = dropped;
    } else if (!dropping && dropping_) {
        if (say_ && dropped != stall_said_)
            say_("plc-host: history: " + std::to_string(dropped - stall_start_) +
                 " rows dropped in all: the database keeps up again");
        dropping_ = false;
    }
    dropped_seen_ = dropped;
    // Comes after the stall messages, so the end of a stall is reported even when nothing waits.
    if (batch.empty()) return true;
    std::string error;
    const bool ok = store_->write(batch, error);
    if (!ok && !write_failed_ && say_)
        say_("plc-host: history: cannot write " + database_.database + ": " + error +
             " (rows wait in the queue and are tried again; the PLC runs on)");
    if (ok && write_failed_ && say_) say_("plc-host: history: " + database_.database + " is written again");
    write_failed_ = !ok;
    if (!ok) return false;
    stored_.fetch_add(batch.size(), std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    // The head may have moved during the write. With first 100 and 50 rows stored, a head pushed
    // to 120 goes to 150, while one already at 170 stays, as moving it back would revive
    // overwritten slots.
    head_seq_ = std::max(head_seq_, first + batch.size());  // (2)
    return true;
}

uint64_t HistoryRecorder::waiting() const {
    std::lock_guard lock(mutex_);
    return tail_seq_ - head_seq_;
}

void HistoryRecorder::run() {
    auto next_prune = std::chrono::steady_clock::now() + prune_interval;
    auto next_write = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.batch_ms);
    for (;;) {
        bool stopping;
        {
            std::unique_lock lock(mutex_);
            // After a failed write a full batch no longer ends the wait early; otherwise the
            // waiting rows would make the loop retry without pause.
            wake_.wait_until(lock, next_write,
                             [this] { return stopping_ || (!write_failed_ && tail_seq_ - head_seq_ >= settings_.batch_rows); });
            // Copied under the lock, so the drain and the return below act on the same answer. A
            // stop that arrives later gets a round of its own.
            stopping = stopping_;
        }
        bool ok = write_waiting();
        // At a stop, every batch that waits goes (while writing works).
        while (ok && stopping && waiting() > 0) ok = write_waiting();
        // After a failure, tried again in one batch interval (not at once).
        next_write = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.batch_ms);
        if (stopping) return;
        // Pruning is left out after a failed write. The next one is timed from the end of this
        // one, whether or not it succeeded.
        if (ok && std::chrono::steady_clock::now() >= next_prune) {
            std::string why;
            if (store_->prune(settings_.retention_ms ? wall_now_ms() - settings_.retention_ms : 0, settings_.max_bytes,
                             why) < 0 &&
                say_)
                say_("plc-host: history: pruning " + database_.database + " failed: " + why);
            next_prune = std::chrono::steady_clock::now() + prune_interval;
        }
    }
}

bool HistoryRecorder::query(std::string_view name, int64_t from_ms, int64_t to_ms, std::size_t points,
                            std::vector<HistoryPoint> &out, std::string &error) const {
    // One reader connection serves all callers, so queries take turns. The ring's mutex is not
    // involved, and a long query does not hold up `feed`.
    std::lock_guard lock(reader_mutex_);
    if (!reader_) {
        error = "the history is not open";
        return false;
    }
    return reader_->reduced(std::string(name), from_ms, to_ms, points, out, error);
}

}  // namespace host::records
