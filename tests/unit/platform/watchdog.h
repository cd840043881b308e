// watchdog.h - bounds a test that could hang on a lost wake-up: after a
// generous limit the watchdog runs its action (closing the gate or timer the
// threads wait on), so a fault fails the test instead of stalling the suite.
// The limit is a safety net, never a measurement: nothing asserts a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Watchdog {
public:
    explicit Watchdog(std::function<void()> on_expiry, std::chrono::seconds limit = std::chrono::seconds(20))
        : thread_([this, on_expiry, limit] {
              std::unique_lock lock(mutex_);
              if (!cond_.wait_for(lock, limit, [this] { return done_; })) {
                  fired_ = true;
                  lock.unlock();
                  on_expiry();
              }
          }) {}
    ~Watchdog() { stop(); }
    // Ends the watch; true when the watchdog had to act.
    bool stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};
