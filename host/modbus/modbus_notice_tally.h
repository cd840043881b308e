// modbus_notice_tally.h - lines that may come many times a second, said at
// most once a minute per key.
//
// A polling HMI that connects for every poll would fill the terminal with
// "connected" and "disconnected" lines. The rule: the first event of a key
// in a minute is said at once; the ones after it are counted, and when the
// minute is over one line says how many there were. A key that keeps coming
// gets one line a minute; a quiet minute forgets the key, so its next event
// is said at once again. One thread (the Modbus server's) uses a tally.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host::modbus {

class NoticeTally {
public:
    using Clock = std::chrono::steady_clock;
    struct Due {
        std::string key;
        uint64_t count;   // every event of the key in the window that ended, the one said at once included
        uint64_t unsaid;  // of them, the ones not said at once
    };

    explicit NoticeTally(Clock::duration window = std::chrono::minutes(1)) : window_(window) {}

    // An event of `key` now: true when it is to be said at once.
    bool note(const std::string &key, Clock::time_point now);
    // The keys whose window ended with events not said yet; each starts a
    // new window now.
    std::vector<Due> due(Clock::time_point now);
    // When due() next has something to say, if anything is counted.
    std::optional<Clock::time_point> next() const;

private:
    struct Window {
        Clock::time_point start;
        uint64_t count = 0;   // events in this window
        uint64_t unsaid = 0;  // of them, not said at once
    };
    Clock::duration window_;
    std::map<std::string, Window> keys_;
};

// The address of "127.0.0.1:40312" or "[::1]:40312" without its port.
std::string address_of(const std::string &peer);

}  // namespace host::modbus
