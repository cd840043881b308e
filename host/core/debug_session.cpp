// debug_session.cpp - the debugger control and the debug thread.
#include "debug_session.h"

#include "variable_names.h"

namespace host {

void DebugSession::trace(uint32_t row) {
    std::lock_guard lock(mutex_);
    dirty_ |= want_traced_.insert(row).second;
}

void DebugSession::untrace(uint32_t row) {
    std::lock_guard lock(mutex_);
    dirty_ |= want_traced_.erase(row) > 0;
}

void DebugSession::force(uint32_t row, std::vector<uint8_t> value) {
    std::lock_guard lock(mutex_);
    want_traced_.insert(row);
    want_forced_[row] = std::move(value);
    dirty_ = true;
}

void DebugSession::write(uint32_t row, std::vector<uint8_t> value) {
    std::lock_guard lock(mutex_);
    want_writes_.emplace_back(row, std::move(value));
    dirty_ = true;
}

bool DebugSession::release(uint32_t row) {
    std::lock_guard lock(mutex_);
    bool was = want_forced_.erase(row) > 0;
    dirty_ |= was;
    return was;
}

void DebugSession::release_all() {
    std::lock_guard lock(mutex_);
    dirty_ |= !want_forced_.empty();
    want_forced_.clear();
}

std::set<uint32_t> DebugSession::traced() const {
    std::lock_guard lock(mutex_);
    return want_traced_;
}

std::map<uint32_t, std::vector<uint8_t>> DebugSession::forced() const {
    std::lock_guard lock(mutex_);
    return want_forced_;
}

std::vector<uint8_t> DebugSession::last_value(uint32_t row, uint32_t *tick) const {
    std::lock_guard lock(mutex_);
    auto it = last_.find(row);
    if (it == last_.end()) return {};
    if (tick) *tick = it->second.first;
    return it->second.second;
}

// The library can only clear every mark at once, so each change re-registers
// the whole wanted state: one-shot writes first (registered as forced, which
// stores the value), then the reset, then the traced and forced rows.
void DebugSession::register_marks() {
    std::lock_guard lock(mutex_);
    for (auto &[row, value] : want_writes_) api_.RegisterDebugVariable(row, value.data());
    want_writes_.clear();
    api_.ResetDebugVariables();
    layout_.clear();
    for (uint32_t row : want_traced_) {
        auto f = want_forced_.find(row);
        api_.RegisterDebugVariable(row, f == want_forced_.end() ? nullptr : f->second.data());
        layout_.push_back(row);  // std::set: ascending, the library's sample order
    }
    values_.assign(layout_.size(), nullptr);
    lengths_.assign(layout_.size(), 0);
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

void DebugSession::start(Listener listener) {
    listener_ = std::move(listener);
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
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < layout_.size(); ++i) {
            auto &slot = last_[layout_[i]];
            slot.first = tick;
            slot.second.assign(values_[i], values_[i] + lengths_[i]);
            slot.second.resize(value_size(variables[layout_[i]].type_code), 0);
        }
    }
    if (listener_) listener_(Sample{tick, layout_, values_});
}

void DebugSession::begin_stop() {
    std::lock_guard control(control_);
    stopping_.store(true);
}

void DebugSession::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace host
