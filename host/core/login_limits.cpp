// login_limits.cpp - growing delays and lock-outs (login_limits.h).
#include "login_limits.h"

#include <algorithm>

namespace host {

LoginLimits::Clock::duration LoginLimits::wait_after(const Failures &f) {
    if (f.count <= 0) return Clock::duration::zero();
    if (f.count >= lock_after) return lock_out;
    return std::chrono::seconds(1 << (f.count - 1));
}

std::chrono::seconds LoginLimits::remaining(const Failures &f, Clock::time_point now) {
    const Clock::time_point until = f.last + wait_after(f);
    if (until <= now) return std::chrono::seconds(0);
    // Rounded up: "wait 0 s" is never said.
    return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void LoginLimits::fail(std::map<std::string, Failures> &table, const std::string &key, Clock::time_point now) {
    if (key.empty()) return;
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() >= max_entries) {
            std::erase_if(table, [now](const auto &e) { return now - e.second.last > forget_after; });
            if (table.size() >= max_entries)
                table.erase(std::min_element(table.begin(), table.end(), [](const auto &a, const auto &b) {
                    return a.second.last < b.second.last;
                }));
        }
        it = table.emplace(key, Failures{}).first;
    }
    Failures &f = it->second;
    if (f.count > 0 && now - f.last > forget_after) f.count = 0;
    ++f.count;
    f.last = now;
}

std::chrono::seconds LoginLimits::attempt(const std::string &address, const std::string &name, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto wait_of = [now](std::map<std::string, Failures> &table, const std::string &key) {
        if (key.empty()) return std::chrono::seconds(0);  // no address: by name alone
        auto it = table.find(key);
        if (it == table.end() || now - it->second.last > forget_after) return std::chrono::seconds(0);
        return remaining(it->second, now);
    };
    const auto address_wait = wait_of(by_address_, address), name_wait = wait_of(by_name_, name);
    if (address_wait.count() == 0 && name_wait.count() == 0) {
        // Checked: the attempt counts until it succeeds, so that parallel
        // guesses cannot all slip in before the first one's failure is known.
        fail(by_address_, address, now);
        fail(by_name_, name, now);
        return std::chrono::seconds(0);
    }
    // Refused unchecked: it counts against what made it wait only, so that
    // a guesser locked out by address does not lock out the name too.
    if (address_wait.count() > 0) fail(by_address_, address, now);
    if (name_wait.count() > 0) fail(by_name_, name, now);
    return std::max(address_wait, name_wait);
}

void LoginLimits::succeeded(const std::string &address, const std::string &name) {
    std::lock_guard lock(mutex_);
    by_address_.erase(address);
    by_name_.erase(name);
}

}  // namespace host
