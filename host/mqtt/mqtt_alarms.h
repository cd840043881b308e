// mqtt_alarms.h - the alarms on the broker:
//   PREFIX/alarms/NAME   retained: the alarm as it stands (state, severity,
//                        message, value, since, tick, ack user, shelving),
//                        published again at every transition, with the
//                        transition's event and who made it
//   PREFIX/cmd/ack       payload NAME or "all" (only with --mqtt-commands);
//   PREFIX/cmd/ack/NAME  the same, the name in the topic
//
// Threads: the alarm writer's thread runs the transition subscriber, which
// copies the view into a bounded queue (the oldest dropped: the retained
// message of the next transition, or the reconnect's full set, makes up for
// it) and returns; the client thread takes the queue out and publishes.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt_client.h"
#include "mqtt_topics.h"
#include "records_access.h"

namespace host::mqtt {

std::string alarm_topic(const Topics &topics, std::string_view name);
std::string alarm_payload(const AlarmView &view, const AlarmTransition *last);
// The alarm named by an ack command, or nothing when `topic` is no ack command.
std::optional<std::string> ack_command(const Topics &topics, std::string_view topic, std::span<const uint8_t> payload);

class AlarmPublisher {
public:
    // After the records are up (plc-host's start); no-op without alarms.
    void attach();
    void detach();
    // Client thread: every alarm's state (after a connect), then what is queued.
    void publish_all(BrokerClient &client, const Topics &topics);
    void publish_pending(BrokerClient &client, const Topics &topics);

private:
    static constexpr std::size_t max_queue = 256;
    RecordsAccess *records_ = nullptr;
    uint64_t subscription_ = 0;
    std::mutex mutex_;
    std::deque<AlarmTransition> queue_;  // under mutex_
};

}  // namespace host::mqtt
