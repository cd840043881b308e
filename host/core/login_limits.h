// login_limits.h - failed logins slowed down per address and per user: the
// one rule for every front end that checks a password (the web's login form
// and API keys, the OPC UA gateway's users through its feed, the passwords
// in MQTT commands).
//
// Each failed attempt makes the next one wait longer: 1 s after the first,
// then 2, 4, 8 s; from the fifth on, every failure locks that address or
// name out for a minute. An attempt made while it must wait is refused
// unchecked and counts as one more failure (so a guesser that does not wait
// gets locked out sooner, never let through). A success clears the address
// and the name; the count is forgotten 15 minutes after the last failure.
//
// An empty address limits by name alone (a front end that cannot tell
// where an attempt came from must not lock everyone out at once).
//
// Bounded: at most `max_entries` addresses and as many names are kept; the
// stale ones, then the oldest, make room.
//
// Any thread (one lock); the clock is the caller's, so tests step it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace host {

class LoginLimits {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int lock_after = 5;  // failures before a lock-out
    static constexpr std::chrono::seconds lock_out{60};
    static constexpr std::chrono::minutes forget_after{15};
    static constexpr std::size_t max_entries = 4096;

    // Zero when an attempt of `name` from `address` may be checked now (it
    // then counts as failed until `succeeded`); else how long it must wait,
    // and the attempt counts as a failure of the address or name that waits.
    std::chrono::seconds attempt(const std::string &address, const std::string &name, Clock::time_point now);
    void succeeded(const std::string &address, const std::string &name);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last{};
    };
    static Clock::duration wait_after(const Failures &f);
    static std::chrono::seconds remaining(const Failures &f, Clock::time_point now);
    static void fail(std::map<std::string, Failures> &table, const std::string &key, Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Failures> by_address_, by_name_;  // under mutex_
};

}  // namespace host
