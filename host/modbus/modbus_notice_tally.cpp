// modbus_notice_tally.cpp - once-a-minute counting of frequent lines.
#include "modbus_notice_tally.h"

namespace host::modbus {

// Limits repeated events by keeping one time window per key. note() opens the window and lets the
// first event through, then only counts; due() hands out the counts of windows that have ended,
// and next() tells when that will be.
bool NoticeTally::note(const std::string &key, Clock::time_point now) {
    auto it = keys_.find(key);
    if (it == keys_.end() || now - it->second.start >= window_) {
        // A window of this key that ended with events unsaid is reported by
        // due() first; one without them is simply over.
        if (it != keys_.end() && it->second.unsaid > 0) {
            ++it->second.count;
            ++it->second.unsaid;
            return false;
        }
        keys_[key] = Window{now, 1, 0};
        return true;
    }
    ++it->second.count;
    ++it->second.unsaid;
    return false;
}

std::vector<NoticeTally::Due> NoticeTally::due(Clock::time_point now) {
    std::vector<Due> out;
    for (auto it = keys_.begin(); it != keys_.end();) {
        Window &w = it->second;
        if (now - w.start < window_) {
            ++it;
            continue;
        }
        if (w.unsaid == 0) {
            it = keys_.erase(it);
            continue;
        }
        out.push_back({it->first, w.count, w.unsaid});
        // Starting from zero without a said event makes note() count the next one silently. If
        // none comes, a later due() erases the key.
        w = Window{now, 0, 0};
        ++it;
    }
    return out;
}

std::optional<NoticeTally::Clock::time_point> NoticeTally::next() const {
    std::optional<Clock::time_point> first;
    for (const auto &[key, w] : keys_)
        if (w.unsaid > 0 && (!first || w.start + window_ < *first)) first = w.start + window_;
    // Windows with nothing unsaid are passed over, as due() would only erase them.
    return first;
}

std::string address_of(const std::string &peer) {
    // Brackets are handled first because an IPv6 address contains colons itself.
    if (!peer.empty() && peer.front() == '[') return peer.substr(0, peer.find(']') + 1);
    return peer.substr(0, peer.rfind(':'));
}

}  // namespace host::modbus
