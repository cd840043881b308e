// mqtt_alarms.cpp - the alarms on the broker (mqtt_alarms.h).
#include "mqtt_alarms.h"

#include <nlohmann/json.hpp>

#include "variable_names.h"

namespace host::mqtt {

using nlohmann::json;

// Both publishing methods build their topic here, so the full list and the later transitions of an
// alarm reach the same topic.
std::string alarm_topic(const Topics &topics, std::string_view name) {
    return topics.prefix + "/alarms/" + std::string(name);
}

std::string alarm_payload(const AlarmView &v, const AlarmTransition *last) {
    json j;
    j["name"] = v.name;
    j["state"] = alarm_state_name(v.state);
    j["severity"] = v.severity;
    j["message"] = v.message;
    j["value"] = v.value;
    j["since_ms"] = v.since_ms;
    j["tick"] = v.tick;
    j["ack_user"] = v.ack_user;
    j["shelved_until_ms"] = v.shelved_until_ms;
    // publish_all passes null, so event, who and gap_cycles appear only in messages caused by a
    // transition.
    if (last) {
        j["event"] = last->event;
        j["who"] = last->who;
        j["gap_cycles"] = last->gap_cycles;
    }
    // With the default handler, dump throws on invalid UTF-8; here the bad bytes are replaced and
    // the message still goes out.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes the alarm name from the payload on <prefix>/cmd/ack, or from the topic on
// <prefix>/cmd/ack/NAME. Nothing means the topic is not such a command; an empty payload gives an
// empty name instead.
std::optional<std::string> ack_command(const Topics &topics, std::string_view topic, std::span<const uint8_t> payload) {
    const std::string base = topics.prefix + "/cmd/ack";
    if (topic.substr(0, base.size()) != base) return std::nullopt;
    std::string_view rest = topic.substr(base.size());
    if (rest.empty()) {
        std::string name(payload.begin(), payload.end());
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        return name;
    }
    // Refuses topics that merely begin alike, such as cmd/ackx, and a slash with no name after it.
    if (rest.front() != '/' || rest.size() < 2) return std::nullopt;
    return std::string(rest.substr(1));
}

// The callback only queues; sending is left to publish_pending. Without records, the publishing
// methods do nothing.
void AlarmPublisher::attach() {
    records_ = records_access();
    if (!records_) return;
    subscription_ = records_->subscribe_alarms([this](const AlarmTransition &t) {
        std::lock_guard lock(mutex_);
        // Bounds memory while nobody drains the queue: the oldest transition is given up for the
        // newest.
        if (queue_.size() >= max_queue) queue_.pop_front();
        queue_.push_back(t);
    });
}

// Clearing both fields makes a repeated call do nothing.
void AlarmPublisher::detach() {
    if (records_ && subscription_) records_->unsubscribe_alarms(subscription_);
    subscription_ = 0;
    records_ = nullptr;
}

void AlarmPublisher::publish_all(BrokerClient &client, const Topics &topics) {
    if (!records_) return;
    for (const AlarmView &v : records_->alarms()) client.publish(alarm_topic(topics, v.name), alarm_payload(v, nullptr), 1, true);
}

void AlarmPublisher::publish_pending(BrokerClient &client, const Topics &topics) {
    if (!records_) return;
    std::deque<AlarmTransition> pending;
    {
        std::lock_guard lock(mutex_);
        // Swapping keeps the lock short, so the callback does not wait while messages are
        // published.
        pending.swap(queue_);
    }
    if (pending.empty()) return;
    // The view as it stands, with the fields of each transition that led there.
    const auto views = records_->alarms();
    // Sent in queue order, each from a fresh copy of the view. A transition whose alarm has no
    // view is skipped.
    for (const AlarmTransition &t : pending)
        for (AlarmView v : views)
            if (v.name == t.name) {
                v.state = t.state;
                v.since_ms = t.time_ms;
                v.tick = t.tick;
                v.message = t.message;
                v.value = t.value;
                client.publish(alarm_topic(topics, v.name), alarm_payload(v, &t), 1, true);
            }
}

}  // namespace host::mqtt
