// debug_session.cpp - the debugger control and the debug thread.
#include "debug_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "variable_names.h"

namespace host {

bool DebugSession::trace(uint32_t row) {
    std::lock_guard lock(mutex_);
    bool added = want_traced_.insert(row).second;
    dirty_ |= added;
    return added;
}

bool DebugSession::untrace(uint32_t row) {
    std::lock_guard lock(mutex_);
    bool was = want_traced_.erase(row) > 0;
    dirty_ |= was;
    return was;
}

void DebugSession::force(uint32_t row, std::vector<uint8_t> value) {
    std::lock_guard lock(mutex_);
    want_traced_.insert(row);
    want_forced_[row] = std::move(value);
    dirty_ = true;
}

std::shared_ptr<WriteTicket> DebugSession::write(uint32_t row, std::vector<uint8_t> value, bool confirm) {
    auto ticket = std::make_shared<WriteTicket>();
    ticket->row = row;
    ticket->value = std::move(value);
    ticket->confirm = confirm;
    std::lock_guard lock(mutex_);
    want_writes_.push_back(ticket);
    if (confirm) confirm_rows_.insert(row);
    dirty_ = true;
    return ticket;
}

bool DebugSession::release(uint32_t row) {
    std::lock_guard lock(mutex_);
    bool was = want_forced_.erase(row) > 0;
    dirty_ |= was;
    return was;
}

std::vector<uint32_t> DebugSession::release_all() {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> rows;
    for (auto &f : want_forced_) rows.push_back(f.first);
    dirty_ |= !want_forced_.empty();
    want_forced_.clear();
    return rows;
}

void DebugSession::set_trace_all(bool all) {
    std::lock_guard lock(mutex_);
    dirty_ |= trace_all_ != all;
    trace_all_ = all;
}

bool DebugSession::wait_confirmed(const std::shared_ptr<WriteTicket> &ticket, std::chrono::milliseconds limit,
                                  std::vector<uint8_t> &sampled) {
    std::unique_lock lock(mutex_);
    confirmed_.wait_for(lock, limit, [&] { return ticket->seen; });
    std::erase(awaiting_, ticket);
    // A write not registered yet still goes through, unconfirmed.
    if (ticket->confirm) {
        ticket->confirm = false;
        if (auto it = confirm_rows_.find(ticket->row); it != confirm_rows_.end()) confirm_rows_.erase(it);
        // The row leaves the sample unless something else keeps it there.
        dirty_ |= !trace_all_ && !want_traced_.count(ticket->row) && !confirm_rows_.count(ticket->row);
    }
    if (!ticket->seen) return false;
    sampled.assign(ticket->sampled.begin(), ticket->sampled.begin() + value_size(variables[ticket->row].type_code));
    return true;
}

std::set<uint32_t> DebugSession::traced() const {
    std::lock_guard lock(mutex_);
    return want_traced_;
}

std::map<uint32_t, std::vector<uint8_t>> DebugSession::forced() const {
    std::lock_guard lock(mutex_);
    return want_forced_;
}

bool DebugSession::is_forced(uint32_t row) const {
    std::lock_guard lock(mutex_);
    return want_forced_.count(row) > 0;
}

std::vector<uint8_t> DebugSession::last_value(uint32_t row, uint32_t *tick) const {
    RowValue v = image_.read(row);
    if (!v.valid) return {};
    if (tick) *tick = v.tick;
    const uint32_t n = std::min<uint32_t>(value_size(variables[row].type_code), max_value_size);
    return {v.bytes.begin(), v.bytes.begin() + n};
}

// The library can only clear every mark at once, so each change re-registers
// the whole wanted state: one-shot writes first (registered as forced, which
// stores the value), then the reset, then the sampled and forced rows.
void DebugSession::register_marks() {
    std::lock_guard lock(mutex_);
    for (auto &w : want_writes_) api_.RegisterDebugVariable(w->row, w->value.data());
    api_.ResetDebugVariables();
    layout_.clear();
    for (uint32_t row = 0; row < variables.size(); ++row) {
        if (!trace_all_ && !want_traced_.count(row) && !confirm_rows_.count(row)) continue;
        auto f = want_forced_.find(row);
        api_.RegisterDebugVariable(row, f == want_forced_.end() ? nullptr : f->second.data());
        layout_.push_back(row);  // ascending: the library's sample order
    }
    values_.assign(layout_.size(), nullptr);
    lengths_.assign(layout_.size(), 0);
    // Read after the registration: a cycle with a later tick began after it.
    const uint32_t tick = api_.current_tick();
    for (auto &w : want_writes_) {
        if (!w->confirm) continue;
        w->tick = tick;
        awaiting_.push_back(w);
    }
    want_writes_.clear();
    // This thread is the image's writer now (process_image.cpp, 1).
    for (uint32_t row = 0; row < variables.size(); ++row) image_.set_forced(row, want_forced_.count(row) > 0);
    dirty_ = false;
}

void DebugSession::apply_now() {
    std::lock_guard control(control_);
    api_.suspendDebug(0);
    register_marks();
    api_.resumeDebug();
}

void DebugSession::apply_changes() {
    api_.suspendDebug(0);
    // No cycle publishes while the bracket is open. A sample of the old marks
    // that is still waiting (buffer busy, signal pending) is collected now,
    // with the old layout, so that no later decode meets it.
    if (api_.FreeDebugData() == 1) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (api_.GetDebugData(&tick, &size, &buffer) == 0) {
            decode(tick, size, static_cast<const uint8_t *>(buffer));
            api_.FreeDebugData();
        }
    }
    register_marks();
    api_.resumeDebug();
}

void DebugSession::start() {
    stopping_.store(false);
    have_tick_ = false;
    in_last_sample_.reset();
    thread_ = std::thread([this] { run(); });
}

void DebugSession::run() {
    for (;;) {
        {
            std::lock_guard control(control_);
            if (stopping_.load()) return;
            bool dirty;
            {
                std::lock_guard lock(mutex_);
                dirty = dirty_;
            }
            if (dirty) apply_changes();
        }
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (api_.GetDebugData(&tick, &size, &buffer) != 0) return;  // gates closed
        // The wake-up of stopPLC: the sample is empty, and the debugger must
        // not be called again.
        if (stopping_.load()) return;
        decode(tick, size, static_cast<const uint8_t *>(buffer));
        api_.FreeDebugData();
    }
}

void DebugSession::decode(uint32_t tick, uint32_t size, const uint8_t *buffer) {
    uint32_t offset = 0;
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        uint32_t code = variables[layout_[i]].type_code;
        uint32_t n = value_size(code);
        if (code % TYPE_REFERENCE_OFFSET == TYPE_STRING && offset < size) n = buffer[offset] + 1u;
        values_[i] = buffer + offset;
        lengths_[i] = n;
        offset += n;
    }
    if (offset != size) {  // not the layout we registered: never decode it
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    samples_.fetch_add(1, std::memory_order_relaxed);
    // Gaps between sample ticks are cycles that published no sample.
    if (have_tick_) {
        uint32_t step = tick - last_tick_;
        if (step > 1 && step < 0x80000000u) missed_.fetch_add(step - 1, std::memory_order_relaxed);
    }
    have_tick_ = true;
    last_tick_ = tick;
    // Changes against the previous sample, then the image (this thread is its
    // writer), then the listeners, which find the image holding this sample.
    changed_.clear();
    // The sample arrives right after its cycle: the clock now is the cycle's time.
    const int64_t time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    std::bitset<variable_count> in_sample;
    image_.begin_sample();
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        const uint32_t row = layout_[i];
        const std::size_t n = std::min<std::size_t>(lengths_[i], max_value_size);
        const RowValue before = image_.read(row);
        if (!in_last_sample_[row] || std::memcmp(before.bytes.data(), values_[i], n) != 0) changed_.push_back(row);
        in_sample.set(row);
        image_.publish(row, tick, {values_[i], n}, time_ms);
    }
    in_last_sample_ = in_sample;
    image_.set_tick(tick);
    {
        std::lock_guard lock(mutex_);
        if (!awaiting_.empty()) confirm_writes(tick);
    }
    listeners_.deliver(Sample{tick, layout_, values_, &changed_});
}

void DebugSession::confirm_writes(uint32_t tick) {
    bool any = false;
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
        auto &w = **it;
        const uint32_t after = tick - w.tick;
        auto at = std::lower_bound(layout_.begin(), layout_.end(), w.row);
        if (after == 0 || after >= 0x80000000u || at == layout_.end() || *at != w.row) {
            ++it;
            continue;
        }
        const std::size_t i = static_cast<std::size_t>(at - layout_.begin());
        std::memcpy(w.sampled.data(), values_[i], std::min<std::size_t>(lengths_[i], w.sampled.size()));
        w.seen = true;
        any = true;
        it = awaiting_.erase(it);
    }
    if (any) confirmed_.notify_all();
}

void DebugSession::begin_stop() {
    std::lock_guard control(control_);
    stopping_.store(true);
}

void DebugSession::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace host
