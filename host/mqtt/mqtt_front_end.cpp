// mqtt_front_end.cpp - the MQTT front end; its threads are described in the header.
#include "mqtt_front_end.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace host::mqtt {

namespace {

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const Origin origin{"mqtt"};

}  // namespace

std::size_t publish_values(BrokerClient &client, RateLimiter &limiter, const ProcessImage &image, const Topics &topics,
                           std::array<bool, variable_count> &sent_forced, std::chrono::steady_clock::time_point now,
                           const RowReady &ready) {
    std::array<uint32_t, variable_count> due;
    std::size_t room = 0;
    while (room < due.size() && client.room(room + 1)) ++room;
    std::size_t n = limiter.take_due(now, std::span(due).first(room)), sent = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t row = due[i];
        RowValue v = image.read(row);  // after take_due cleared the mark (limiter invariant 3)
        if (!v.valid) continue;        // never sampled: its first sample marks it again
        if (ready && !ready(row, v)) {
            limiter.mark(row);
            continue;
        }
        if (client.publish(topics.var(variables[row].name), var_payload(row, v), 0, true)) {
            sent_forced[row] = v.forced;
            ++sent;
        } else {
            limiter.mark(row);
        }
    }
    return sent;
}

FrontEnd::FrontEnd(HostRuntime &runtime, Settings settings, Say say)
    : runtime_(runtime), settings_(std::move(settings)), say_(std::move(say)), limiter_(settings_.rate_hz) {}

FrontEnd::~FrontEnd() { stop(); }

bool FrontEnd::attach(std::string &error) {
    ClientConfig &config = config_;
    if (!parse_broker_url(settings_.url, std::getenv(password_variable), config.url, error)) return false;
    if (!settings_.ca_file.empty() && !config.url.tls) {
        error = "--mqtt-ca needs an mqtts:// URL";
        return false;
    }
    topics_.prefix = settings_.prefix.empty() ? default_prefix(runtime_.options().plc_id) : settings_.prefix;
    if (!valid_prefix(topics_.prefix, error)) return false;
    if (config.url.password && !config.url.tls && !config.url.loopback() && say_)
        say_("mqtt: warning: the password goes to " + config.url.host + " in the clear (use mqtts:// with --mqtt-ca)");
    config.ca_file = settings_.ca_file;
    config.client_id = "plc-host-" + runtime_.options().plc_id + "-" + std::to_string(getpid());
    config.will_topic = topics_.status();
    // Rounds short enough for the rate limit's windows.
    auto half_window = std::chrono::duration_cast<std::chrono::milliseconds>(limiter_.window() / 2);
    config.round = std::clamp(half_window, std::chrono::milliseconds(1), std::chrono::milliseconds(10));

    subscriptions_.push_back(runtime_.subscribe_samples([this](const SampleEvent &e) { limiter_.mark(e.changed); }));
    subscriptions_.push_back(runtime_.subscribe_logs([this](const LogEntry &e) {
        std::lock_guard lock(log_mutex_);
        if (log_queue_.size() == max_log_queue) {
            log_queue_.pop_front();
            ++logs_dropped_;
        }
        log_queue_.push_back(e);
    }));
    return true;
}

bool FrontEnd::start(std::string &error) {
    const std::string shown = config_.url.display();
    ClientEvents events;
    events.connected = [this] { connected(); };
    events.round = [this](auto now) { round(now); };
    events.message = [this](std::string_view t, std::span<const uint8_t> p, bool r) { message(t, p, r); };
    events.say = say_;
    client_ = std::make_unique<BrokerClient>(config_, std::move(events));
    alarms_.attach();  // the records are up by now (main.cpp)

    if (!client_->start(error)) {
        stop();
        return false;
    }
    runtime_.register_front_end("mqtt " + shown);
    return true;
}

void FrontEnd::stop() {
    if (client_) client_->stop(topics_.status(), status_offline);
    alarms_.detach();
    for (auto id : subscriptions_) runtime_.unsubscribe(id);
    subscriptions_.clear();
    client_.reset();
}

void FrontEnd::connected() {
    client_->publish(topics_.status(), status_online, 1, true);
    if (settings_.commands) client_->subscribe(topics_.commands(), 1);
    limiter_.mark_all();  // the latest values again: the broker may have lost them
    next_stats_ = {};     // and the figures at once
    alarms_.publish_all(*client_, topics_);
}

void FrontEnd::round(std::chrono::steady_clock::time_point now) {
    if (!client_->connected()) return;
    // A force or release changes no value but the message's "forced".
    runtime_.image().read_all(image_);
    for (uint32_t row = 0; row < variable_count; ++row) {
        if (image_[row].forced != seen_forced_[row]) refresh_wanted_ = true;
        seen_forced_[row] = image_[row].forced;
        if (image_[row].valid && image_[row].forced != sent_forced_[row]) limiter_.mark(row);
    }
    if (refresh_wanted_) {
        wanted_forces_ = runtime_.forced();
        refresh_wanted_ = false;
    }
    publish_values(*client_, limiter_, runtime_.image(), topics_, sent_forced_, now,
                   [&](uint32_t row, const RowValue &v) { return ready(row, v, now); });

    std::deque<LogEntry> logs;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(log_mutex_);
        while (!log_queue_.empty() && client_->room(logs.size() + 1)) {
            logs.push_back(std::move(log_queue_.front()));
            log_queue_.pop_front();
        }
        std::swap(dropped, logs_dropped_);
    }
    for (const LogEntry &e : logs) client_->publish(topics_.log(e.level), log_payload(e), 0, false);
    if (dropped && say_)
        say_("mqtt: " + std::to_string(dropped) + " log messages dropped while the broker could not take them");

    alarms_.publish_pending(*client_, topics_);

    if (now >= next_stats_ && client_->room()) {
        client_->publish(topics_.stats(), stats_payload(runtime_.status(), wall_ms()), 0, true);
        next_stats_ = now + std::chrono::seconds(1);
    }
}

bool FrontEnd::ready(uint32_t row, const RowValue &v, std::chrono::steady_clock::time_point now) {
    auto wanted = wanted_forces_.find(row);
    if (!v.forced || wanted == wanted_forces_.end()) return true;
    if (std::equal(wanted->second.begin(), wanted->second.end(), v.bytes.begin())) {
        held_since_[row] = {};
        return true;
    }
    // Not the forced value yet, or a new force value not yet in our copy.
    refresh_wanted_ = true;
    if (held_since_[row] == std::chrono::steady_clock::time_point{}) held_since_[row] = now;
    if (now - held_since_[row] < std::chrono::seconds(1)) return false;
    held_since_[row] = {};
    return true;
}

void FrontEnd::message(std::string_view topic, std::span<const uint8_t> payload, bool retained) {
    if (auto alarm = ack_command(topics_, topic, payload)) {
        RecordsAccess *records = records_access();
        const CommandResult r = retained ? CommandResult::error(Status::refused, "retained commands are ignored: publish without retain")
                                : !records ? CommandResult::error(Status::refused, "no alarms are configured ([[alarm]])")
                                           : records->ack(origin, *alarm);
        client_->publish(topics_.result(), result_payload(topic, r), 1, false);
        return;
    }
    Command command;
    std::string error;
    if (!parse_command(topics_, topic, payload, command, error)) {
        if (!error.empty()) client_->publish(topics_.result(), error_payload(topic, error), 1, false);
        return;
    }
    if (retained) {
        // A retained command would act again at every reconnect.
        client_->publish(topics_.result(), error_payload(topic, "retained commands are ignored: publish without retain"),
                         1, false);
        return;
    }
    CommandResult r;
    switch (command.kind) {
    case Command::Kind::force: r = runtime_.force(origin, command.name, command.literal); break;
    case Command::Kind::write: r = runtime_.write(origin, command.name, command.literal, false); break;
    case Command::Kind::release: r = runtime_.release(origin, command.name); break;
    case Command::Kind::release_all: r = runtime_.release_all(origin); break;
    }
    client_->publish(topics_.result(), result_payload(topic, r), 1, false);
}

}  // namespace host::mqtt
