// alarm_manager.cpp - evaluation, journal and commands of the alarms (alarm_manager.h).
#include "alarm_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "iec_values.h"
#include "wall_clock.h"

namespace host::records {

namespace {

// Transitions waiting for a journal that cannot take them are held up to this
// many; beyond it the oldest go (and the loss is said).
constexpr std::size_t unwritten_limit = 10'000;

}  // namespace

// Carries PLC samples and critical log messages through the alarms into a stored journal.
// Subscription callbacks only queue their input under ring_mutex_; one worker thread drains it,
// evaluates it under state_mutex_ and appends the transitions to unwritten_. It then writes them
// to the store without holding that mutex, and subscribers hear of a transition only after it is
// stored. Operator commands change the alarms on the caller's thread, under the same mutex and
// into the same queue. The store and the ring must be ready before the subscriptions begin, and
// stopping ends those before the worker.
AlarmManager::AlarmManager(HostRuntime &runtime, std::vector<AlarmDefinition> definitions, StoreLocation database,
                           Say say)
    : runtime_(runtime), database_(std::move(database)), say_(std::move(say)) {
    for (AlarmDefinition &d : definitions) {
        if (d.row) rows_.push_back(*d.row);
        if (d.condition == AlarmCondition::log_critical) log_alarms_ = true;
        AlarmView view;
        view.name = d.name;
        view.severity = d.severity;
        // Period 0 makes the delays 0 cycles for now; run asks the runtime for the real period
        // when samples arrive.
        alarms_.push_back({AlarmEvaluator(d, 0), std::move(view)});
    }
    std::sort(rows_.begin(), rows_.end());
    // std::unique removes only neighbours, hence the sort. A row watched by several alarms is then
    // copied once per sample.
    rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
}

AlarmManager::~AlarmManager() { stop(); }

bool AlarmManager::start(std::string &error) {
    std::string why_not;
    store_ = open_alarm_store(database_, false, why_not);
    // A second store object serves history under its own mutex, so queries do not share store_
    // with the worker's writes.
    if (store_) reader_ = open_alarm_store(database_, true, why_not);
    if (!store_ || !reader_) {
        store_.reset();
        error = "alarms: cannot open " + database_.database + ": " + why_not;
        return false;
    }
    {
        std::map<std::string, AlarmView> stored;
        // A shared server that is down at the start: the PLC runs, the alarms
        // start from normal, and the journal is written once it is back.
        if (std::string why; !store_->load_states(stored, why) && say_)
            say_("plc-host: alarms: the states left at the last stop are not restored: " + why);
        std::lock_guard lock(state_mutex_);
        for (Alarm &a : alarms_) {
            // Matched by name: an alarm new to the configuration stays normal, and a stored one
            // that is no longer configured is ignored.
            auto it = stored.find(a.view.name);
            if (it == stored.end()) continue;
            const int severity = a.view.severity;
            a.view = it->second;
            a.view.severity = severity;  // the configuration's, if it changed
            // The evaluator needs the state as well as the view, because record copies it from the
            // evaluator into the view at the next transition.
            a.evaluator.restore(a.view.state);
        }
    }
    // Sized before the subscriptions, as feed discards samples while the ring is empty.
    ring_.resize(ring_size);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    if (!rows_.empty())
        subscriptions_.push_back(runtime_.subscribe_samples([this](const SampleEvent &e) {
            Sample s;
            s.tick = e.tick;
            s.wall_ms = wall_now_ms();
            // Copies just the rows that alarms watch; evaluate reads no others.
            for (uint32_t row : rows_) s.bytes[row] = e.image.read(row).bytes;
            feed(s);
        }));
    if (log_alarms_)
        subscriptions_.push_back(runtime_.subscribe_logs([this](const LogEntry &e) {
            if (e.level != 0) return;  // CRITICAL
            std::lock_guard lock(ring_mutex_);
            // A full queue gives up its oldest message to keep the newest.
            if (logs_.size() >= log_queue_size) logs_.pop_front();
            logs_.push_back({e.tick, static_cast<int64_t>(e.tv_sec) * 1000 + e.tv_nsec / 1'000'000, e.text});
            wake_.notify_one();
        }));
    return true;
}

void AlarmManager::stop() {
    // The sources are cut off before the worker is told to stop, so that its last pass can take
    // what is already queued.
    for (auto id : subscriptions_) runtime_.unsubscribe(id);
    subscriptions_.clear();
    // Not joinable before start or after an earlier stop, so the destructor may call this again.
    if (thread_.joinable()) {
        {
            // Set under the mutex: otherwise the flag could change between the worker's check and
            // its wait, and the notification would be lost until the timeout.
            std::lock_guard lock(ring_mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
}

void AlarmManager::feed(const Sample &sample) {
    std::lock_guard lock(ring_mutex_);
    // Until start has sized the ring there is no slot, and the modulo below would divide by zero.
    if (ring_.empty()) return;
    if (ring_count_ == ring_.size()) {  // the oldest goes; its gap shows in the ticks
        // With 4 slots, head 3 and count 4, the head moves to 0 and the count to 3; the sample
        // then goes to slot (0 + 3) % 4 = 3, the one just freed.
        ring_head_ = (ring_head_ + 1) % ring_.size();
        --ring_count_;
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    ring_[(ring_head_ + ring_count_) % ring_.size()] = sample;
    ++ring_count_;
    wake_.notify_one();
}

// Called with state_mutex_ held, after the evaluator has changed and after the view's value and
// message are set, because the transition is copied from them.
void AlarmManager::record(Alarm &a, const char *event, const std::string &who, uint32_t tick, int64_t wall_ms,
                          uint32_t gap) {
    a.view.state = a.evaluator.state();
    a.view.since_ms = wall_ms;
    a.view.tick = tick;
    if (std::string_view(event) == "acknowledged") a.view.ack_user = who;
    // A new raise has not been acknowledged by anyone, so the name from the last time goes.
    if (std::string_view(event) == "raised") a.view.ack_user.clear();
    AlarmTransition t;
    t.name = a.view.name;
    t.event = event;
    t.state = a.view.state;
    t.severity = a.view.severity;
    t.message = a.view.message;
    t.value = a.view.value;
    t.who = who;
    t.tick = tick;
    t.time_ms = wall_ms;
    t.gap_cycles = gap;
    if (unwritten_.size() >= unwritten_limit) {  // (3)
        unwritten_.pop_front();
        // unwritten_head_ is the running number of the queue's front entry. It must move with
        // every removal, or flush would remove the wrong entries after a write.
        ++unwritten_head_;
        ++transitions_lost_;
    }
    unwritten_.push_back(std::move(t));
}

// Runs with state_mutex_ held and needs the samples in the order they were taken, since a smaller
// tick is read as a restart.
void AlarmManager::evaluate(const Sample &sample) {
    uint32_t gap = 0;
    if (last_tick_ && sample.tick < *last_tick_) {  // a restart of the PLC: ticks from 0 again
        // A pending start tick from the earlier run would make the unsigned difference in feed
        // huge and end the delay at once.
        for (Alarm &a : alarms_) a.evaluator.forget_pending();
    } else if (last_tick_ && sample.tick - *last_tick_ > 1) {
        // Ticks 10 and then 14 leave 11, 12 and 13 unseen: a gap of 3.
        gap = sample.tick - *last_tick_ - 1;
    }
    last_tick_ = sample.tick;
    for (Alarm &a : alarms_) {
        const AlarmDefinition &d = a.evaluator.definition();
        if (!d.row) continue;
        const uint32_t type = variables[*d.row].type_code;
        const uint8_t *bytes = sample.bytes[*d.row].data();
        auto change = a.evaluator.feed(sample.tick, row_number(type, bytes), gap);
        if (!change) continue;
        // Set only on a change, so between transitions the view shows the value that caused the
        // last one, not the current one.
        a.view.value = format_value(type, bytes);
        a.view.message = alarm_message(d.message, a.view.value);
        const bool raised = change->event == AlarmEvent::raised;
        record(a, raised ? "raised" : "cleared", "", change->tick, sample.wall_ms, change->gap_cycles);
        // A shelved alarm is recorded, but waits for nobody.
        if (raised && a.view.shelved_until_ms > sample.wall_ms && a.evaluator.acknowledge())
            record(a, "acknowledged", "shelved by " + a.view.shelved_by, change->tick, sample.wall_ms, 0);
    }
}

void AlarmManager::run() {
    std::vector<Sample> samples;
    // Room for a full ring, so that copying it out does not allocate while ring_mutex_ is held and
    // feed waits.
    samples.reserve(ring_size);
    std::deque<LogEvent> logs;
    for (;;) {
        bool stopping;
        {
            std::unique_lock lock(ring_mutex_);
            // The timeout also serves work that nothing signals: shelvings that run out, and
            // writes to be tried again.
            wake_.wait_for(lock, std::chrono::milliseconds(250),
                           [this] { return stopping_ || ring_count_ > 0 || !logs_.empty(); });
            samples.clear();
            for (; ring_count_ > 0; --ring_count_, ring_head_ = (ring_head_ + 1) % ring_.size())
                samples.push_back(ring_[ring_head_]);
            // logs was emptied at the end of the last pass, so the swap leaves an empty queue
            // behind without copying texts under the mutex.
            logs.swap(logs_);
            // Acted on only at the end of the pass, so what was drained together with it is still
            // evaluated and offered to the store.
            stopping = stopping_;
        }
        if (!samples.empty() && period_ns_ == 0) {
            // Asked for without state_mutex_. If the runtime still answers 0, the next pass with
            // samples asks again.
            const uint64_t period = runtime_.status().period_ns;
            std::lock_guard lock(state_mutex_);
            period_ns_ = period;
            for (Alarm &a : alarms_) a.evaluator.set_period(period);
        }
        {
            std::lock_guard lock(state_mutex_);
            for (const Sample &s : samples) evaluate(s);
            for (const LogEvent &e : logs)
                for (Alarm &a : alarms_) {
                    if (a.evaluator.definition().condition != AlarmCondition::log_critical) continue;
                    a.view.value = e.text;
                    a.view.message = alarm_message(a.evaluator.definition().message, e.text);
                    // Each call is followed by its own record, which reads the evaluator's state.
                    // An alarm that needs acknowledgement is thus journalled as
                    // active-unacknowledged and then as cleared-unacknowledged.
                    a.evaluator.log_event(e.tick, AlarmEvent::raised);
                    record(a, "raised", "", e.tick, e.wall_ms, 0);
                    a.evaluator.log_event(e.tick, AlarmEvent::cleared);
                    record(a, "cleared", "", e.tick, e.wall_ms, 0);
                }
            const int64_t now = wall_now_ms();
            for (Alarm &a : alarms_)
                if (a.view.shelved_until_ms && a.view.shelved_until_ms <= now) {
                    a.view.shelved_until_ms = 0;
                    a.view.shelved_by.clear();
                    // Nobody is named when a shelving runs out; one ended by command carries the
                    // user's name.
                    record(a, "unshelved", "", runtime_.current_tick(), now, 0);
                }
        }
        logs.clear();
        flush();
        if (stopping) return;
    }
}

// Copies the queue under state_mutex_, writes without it and takes it again to remove what was
// stored, so a slow store holds up neither commands nor evaluation. On failure the entries stay
// for the next pass.
bool AlarmManager::flush() {
    std::vector<AlarmTransition> batch;
    std::vector<AlarmView> views;
    uint64_t first = 0, lost = 0;
    {
        std::lock_guard lock(state_mutex_);
        // Taken and reset in one step, so each loss is reported once.
        lost = std::exchange(transitions_lost_, 0);
        if (unwritten_.empty() && !lost) return true;
        batch.assign(unwritten_.begin(), unwritten_.end());
        first = unwritten_head_;
        // Picks the views of alarms with a transition in the batch, each once however many it has.
        for (const Alarm &a : alarms_)
            for (const AlarmTransition &t : batch)
                if (t.name == a.view.name) {
                    views.push_back(a.view);
                    break;
                }
    }
    if (lost && say_)
        say_("plc-host: alarms: " + std::to_string(lost) + " transitions dropped: " + database_.database +
             " could not take them");
    if (batch.empty()) return true;
    std::string error;
    const bool ok = store_->write(batch, views, error);
    // write_failed_ remembers the last outcome, so an outage is said once when it begins and once
    // when it ends, not on every retry.
    if (!ok && !write_failed_ && say_)
        say_("plc-host: alarms: cannot write " + database_.database + ": " + error + " (transitions are held and tried again)");
    if (ok && write_failed_ && say_) say_("plc-host: alarms: " + database_.database + " is written again");
    write_failed_ = !ok;
    if (!ok) return false;
    {
        std::lock_guard lock(state_mutex_);
        // Only this thread removes what it stored; commands append behind (4).
        const uint64_t end = first + batch.size();
        // Entries may have been dropped during the write. With first 100 and a batch of 50, end is
        // 150; if 20 were dropped meanwhile, the head is at 120 and only 30 are removed here.
        while (unwritten_head_ < end && !unwritten_.empty()) {
            unwritten_.pop_front();
            ++unwritten_head_;
        }
    }
    // Delivered outside state_mutex_, and only after a successful write, so a batch that is
    // retried reaches the subscribers once.
    for (const AlarmTransition &t : batch) subscribers_.deliver(t);
    return true;
}

namespace {

// Must name the same states that AlarmEvaluator::acknowledge acts on, as ack uses this to decide
// what to record beforehand.
bool waits_for_ack(AlarmState s) {
    return s == AlarmState::active_unacknowledged || s == AlarmState::cleared_unacknowledged;
}

}  // namespace

// Both commands check the role first and record the action before it takes
// effect (the record blocks until durable, so never under state_mutex_): the
// alarms are looked up, recorded, then looked up again and changed.
CommandResult AlarmManager::ack(const Origin &who, std::string_view name_or_all) {
    if (auto r = runtime_.check_role(who, Action::ack, name_or_all); !r.ok()) return r;
    const bool all = upper(name_or_all) == "ALL";
    std::string names;
    {
        std::lock_guard lock(state_mutex_);
        // ALL counts as found from the start, so it is not an unknown name even when no alarms are
        // configured.
        bool found = all;
        for (const Alarm &a : alarms_) {
            if (!all && upper(a.view.name) != upper(name_or_all)) continue;
            found = true;
            if (waits_for_ack(a.evaluator.state())) names += (names.empty() ? "" : " ") + a.view.name;
            else if (!all)
                return CommandResult::error(Status::refused, "alarm '" + a.view.name + "' is " +
                                                                 std::string(alarm_state_name(a.view.state)) +
                                                                 ": nothing to acknowledge");
        }
        if (!found)
            return CommandResult::error(Status::not_found,
                                        "unknown alarm '" + std::string(name_or_all) + "' (alarms lists them)");
    }
    // Reached with ALL when nothing waits: a success, while a single alarm in that position is
    // refused above.
    if (names.empty()) return CommandResult::success("no alarm waits for an acknowledgement");
    if (auto r = runtime_.record_allowed(who, Action::ack, names); !r.ok()) return r;
    std::vector<std::string> done;
    {
        std::lock_guard lock(state_mutex_);
        for (Alarm &a : alarms_) {
            if (!all && upper(a.view.name) != upper(name_or_all)) continue;
            // The alarm may have changed while the action was being recorded, so the evaluator
            // decides again, and only a real change is journalled.
            if (a.evaluator.acknowledge()) {
                record(a, "acknowledged", who.who, runtime_.current_tick(), wall_now_ms(), 0);
                done.push_back(a.view.name);
            }
        }
    }
    wake_.notify_one();
    if (done.empty()) return CommandResult::success("no alarm waits for an acknowledgement");
    std::string text = "acknowledged";
    for (const std::string &n : done) text += " " + n;
    return CommandResult::success(text);
}

CommandResult AlarmManager::shelve(const Origin &who, std::string_view name, int64_t for_ms) {
    if (auto r = runtime_.check_role(who, Action::shelve, name); !r.ok()) return r;
    std::string found;
    {
        std::lock_guard lock(state_mutex_);
        for (const Alarm &a : alarms_) {
            if (upper(a.view.name) != upper(name)) continue;
            if (for_ms <= 0 && !a.view.shelved_until_ms)
                return CommandResult::error(Status::refused, "alarm '" + a.view.name + "' is not shelved");
            // Keeps the configured spelling, which the record, the second lookup and the answer
            // then use in place of the caller's.
            found = a.view.name;
        }
    }
    if (found.empty())
        return CommandResult::error(Status::not_found, "unknown alarm '" + std::string(name) + "' (alarms lists them)");
    // format_duration is given nanoseconds here, so 1500 ms become 1'500'000'000. A time of zero
    // or less means unshelve and is recorded as T#0s.
    const std::string span = for_ms <= 0 ? "T#0s" : format_duration(for_ms * 1'000'000);
    if (auto r = runtime_.record_allowed(who, Action::shelve, found, span); !r.ok()) return r;
    {
        std::lock_guard lock(state_mutex_);
        for (Alarm &a : alarms_) {
            if (a.view.name != found) continue;
            const int64_t now = wall_now_ms();
            if (for_ms <= 0) {
                if (!a.view.shelved_until_ms) break;  // unshelved meanwhile
                a.view.shelved_until_ms = 0;
                a.view.shelved_by.clear();
                record(a, "unshelved", who.who, runtime_.current_tick(), now, 0);
            } else {
                // Shelving again replaces the earlier end and user. An alarm already waiting keeps
                // waiting: evaluate acknowledges only raises that come while the shelving lasts.
                a.view.shelved_until_ms = now + for_ms;
                a.view.shelved_by = who.who;
                record(a, "shelved", who.who, runtime_.current_tick(), now, 0);
            }
        }
    }
    wake_.notify_one();
    return CommandResult::success(for_ms <= 0 ? found + " unshelved" : found + " shelved for " + span);
}

std::vector<AlarmView> AlarmManager::alarms() const {
    std::lock_guard lock(state_mutex_);
    std::vector<AlarmView> out;
    // Returns copies, so callers can use them without the mutex while the worker goes on.
    for (const Alarm &a : alarms_) out.push_back(a.view);
    return out;
}

std::vector<AlarmTransition> AlarmManager::history(int64_t from_ms, int64_t to_ms, std::size_t limit) const {
    // Uses the reader's own mutex, so a long query does not hold up evaluation or commands. Before
    // start has opened the reader, the history is empty.
    std::lock_guard lock(reader_mutex_);
    return reader_ ? reader_->history(from_ms, to_ms, limit) : std::vector<AlarmTransition>{};
}

}  // namespace host::records
