// subscribers.h - a list of callbacks that any number of front ends join and
// leave while one thread delivers events to them.
//
// Threads and invariants:
//   1. `deliver` runs on one thread at a time (the debug thread for samples,
//      the log thread for log entries) and holds `mutex_` for the whole
//      delivery, every callback included.
//   2. `add` and `remove` may be called from any thread. `remove` takes
//      `mutex_` too, so when it returns no callback of that subscriber is
//      running and none will run again (1).
//   3. A callback may remove itself or another subscriber (the mutex is
//      recursive): the entry is marked and skipped at once, and erased when
//      the delivery ends, so the walk never loses its place.
//   4. Entries are held by pointer, so an `add` from inside a callback never
//      moves the callback that is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace host {

// Identifiers are unique across every list of the process, so that one
// `unsubscribe(id)` can be handed to each list in turn.
inline uint64_t next_subscription_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

template <class Event>
class Subscribers {
public:
    using Callback = std::function<void(const Event &)>;

    uint64_t add(Callback callback) {
        std::lock_guard lock(mutex_);
        uint64_t id = next_subscription_id();
        list_.push_back(std::make_unique<Entry>(Entry{id, std::move(callback), false}));
        return id;
    }

    // False when `id` is not in this list.
    bool remove(uint64_t id) {
        std::lock_guard lock(mutex_);
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if ((*it)->id != id || (*it)->removed) continue;
            if (depth_ > 0) {  // called from a callback of this delivery (3)
                (*it)->removed = true;
                erase_pending_ = true;
            } else {
                list_.erase(it);
            }
            return true;
        }
        return false;
    }

    void deliver(const Event &event) {
        std::lock_guard lock(mutex_);
        ++depth_;
        for (std::size_t i = 0; i < list_.size(); ++i) {
            Entry *e = list_[i].get();
            if (!e->removed && e->callback) e->callback(event);
        }
        if (--depth_ == 0 && erase_pending_) {
            std::erase_if(list_, [](const std::unique_ptr<Entry> &e) { return e->removed; });
            erase_pending_ = false;
        }
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return list_.empty();
    }

private:
    struct Entry {
        uint64_t id;
        Callback callback;
        bool removed;
    };
    mutable std::recursive_mutex mutex_;  // guards everything below
    std::vector<std::unique_ptr<Entry>> list_;
    int depth_ = 0;
    bool erase_pending_ = false;
};

}  // namespace host
