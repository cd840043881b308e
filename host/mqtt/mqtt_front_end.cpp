// mqtt_front_end.cpp - the MQTT front end; its threads are described in the header.
#include "mqtt_front_end.h"

#include "mqtt_payload_text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace host::mqtt {

namespace {

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}


}  // namespace

std::size_t publish_values(BrokerClient &client, RateLimiter &limiter, const ProcessImage &image, const Topics &topics,
                           std::array<bool, variable_count> &sent_forced, std::chrono::steady_clock::time_point now,
                           const RowReady &ready, const ValueChannel &channel) {
    std::array<uint32_t, variable_count> due;
    std::size_t room = 0;
    while (room < due.size() && client.room(room + 1)) ++room;
    std::size_t n = limiter.take_due(now, std::span(due).first(room)), sent = 0;
    // Kept per thread (the client's): once grown, no message allocates its texts.
    thread_local std::string topic, payload;
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t row = due[i];
        if (channel.rules && !(*channel.rules)[row].published) continue;
        RowValue v = image.read(row);  // after take_due cleared the mark (limiter invariant 3)
        if (!v.valid) continue;        // never sampled: its first sample marks it again
        if (ready && !ready(row, v)) {
            limiter.mark(row);
            continue;
        }
        if (channel.rules && channel.last_sent && v.forced == sent_forced[row] &&
            !past_deadband(row, (*channel.rules)[row], (*channel.last_sent)[row], v))
            continue;  // within the deadband of what the broker has: nothing new to say
        topic.assign(topics.prefix).append("/vars/").append(variables[row].name);
        write_var_payload(payload, channel.format, row, v);
        if (client.publish(topic, payload, channel.qos, true)) {
            sent_forced[row] = v.forced;
            if (channel.last_sent) (*channel.last_sent)[row] = v;
            ++sent;
        } else {
            limiter.mark(row);
        }
    }
    return sent;
}

FrontEnd::FrontEnd(HostRuntime &runtime, Settings settings, Say say)
    : runtime_(runtime), settings_(std::move(settings)), say_(std::move(say)), limiter_(settings_.rate_hz),
      authority_(runtime, settings_.role, settings_.require_credentials) {
    rules_.fill(RowRule{});
}

FrontEnd::~FrontEnd() { stop(); }

bool FrontEnd::attach(std::string &error) {
    ClientConfig &config = config_;
    if (settings_.qos < 0 || settings_.qos > 2) {
        error = "bad --mqtt-qos " + std::to_string(settings_.qos) + ": expected 0, 1 or 2";
        return false;
    }
    if (!resolve_rules(settings_.vars, rules_, error)) return false;
    if (!authority_.load_users(settings_.users_file, error)) {
        error = "--mqtt: " + error;
        return false;
    }
    if (settings_.require_credentials && !authority_.has_users()) {
        error = "--mqtt-require-credentials: no users are set up (plc-host user add NAME --role ROLE)";
        return false;
    }
    for (uint32_t row = 0; row < variable_count; ++row)
        if (rules_[row].rate_hz > 0) limiter_.set_rate(row, rules_[row].rate_hz);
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
    if (settings_.sparkplug) {
#ifdef PLC_HOST_HAVE_SPARKPLUG
        sp_topics_.group = settings_.group.empty() ? std::string(sparkplug::default_group) : settings_.group;
        sp_topics_.node = settings_.edge_node.empty() ? runtime_.options().plc_id : settings_.edge_node;
        if (!sparkplug::valid_id(sp_topics_.group, error) || !sparkplug::valid_id(sp_topics_.node, error))
            return false;
        // The will is the NDEATH of the session it is sent with: asked for
        // before each attempt, it names the bdSeq the next NBIRTH will carry.
        config.will_topic = sp_topics_.node_topic("NDEATH");
        config.will_retain = false;
        config.will_payload = [this] { return sparkplug::node_death(bd_seq_next_, wall_ms()); };
#else
        error = "this plc-host is built without Sparkplug B (libprotobuf-c-dev, protobuf-c-compiler)";
        return false;
#endif
    }
    // Rounds short enough for the rate limit's windows.
    auto half_window = std::chrono::duration_cast<std::chrono::milliseconds>(limiter_.window() / 2);
    config.round = std::clamp(half_window, std::chrono::milliseconds(1), std::chrono::milliseconds(10));

    subscriptions_.push_back(runtime_.subscribe_samples([this](const SampleEvent &e) {
        if (settings_.batch || settings_.sparkplug) {
            changes_.record(e.changed, e.image, &rules_);  // published once per interval: nothing to hurry
        } else if (!e.changed.empty()) {
            limiter_.mark(e.changed);
            // Rows whose window has passed go out now, not at the round's end.
            if (BrokerClient *client = wake_target_.load(std::memory_order_acquire)) client->wake();
        }
    }));
    subscriptions_.push_back(runtime_.subscribe_logs([this](const LogEntry &e) {
        std::lock_guard lock(log_mutex_);
        if (log_queue_.size() == max_log_queue) {
            log_queue_.pop_front();
            ++logs_dropped_;
        }
        log_queue_.push_back(e);
    }));
    // The alarms' transitions too, before the runtime starts: the records
    // are prepared before every other front end (front_end_list.cpp), and a
    // transition made while the client starts and connects waits in the
    // queue (attached at the client's start, a raise in the first cycles of
    // a slow start was never published as an event).
    alarms_.attach();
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

    if (!client_->start(error)) {
        stop();
        return false;
    }
    wake_target_.store(client_.get(), std::memory_order_release);  // started: its wake is set up
    runtime_.register_front_end("mqtt " + shown);
    return true;
}

void FrontEnd::stop() {
    wake_target_.store(nullptr, std::memory_order_release);
#ifdef PLC_HOST_HAVE_SPARKPLUG
    if (client_ && settings_.sparkplug)
        client_->stop(sp_topics_.node_topic("NDEATH"), sparkplug::node_death(bd_seq_.load(), wall_ms()), false);
#endif
    if (client_) client_->stop(topics_.status(), status_offline);
    alarms_.detach();
    for (auto id : subscriptions_) runtime_.unsubscribe(id);
    subscriptions_.clear();
    client_.reset();
}

void FrontEnd::connected() {
#ifdef PLC_HOST_HAVE_SPARKPLUG
    if (settings_.sparkplug) {
        bd_seq_.store(bd_seq_next_);
        bd_seq_next_ = (bd_seq_next_ + 1) % 256;
        client_->subscribe(sp_topics_.node_topic("NCMD"), 1);
        if (settings_.commands) {
            client_->subscribe(sp_topics_.device_topic("DCMD"), 1);
            client_->subscribe(topics_.commands(), 1);
        }
        last_sent_.fill(RowValue{});
        sent_forced_.fill(false);
        next_batch_ = {};
        next_stats_ = {};
        sparkplug_birth();
        return;
    }
#endif
    MetaInfo meta;
    meta.host_version = settings_.host_version;
    meta.library_path = runtime_.options().lib;
    meta.library_version = settings_.host_version;  // the library records none: it is built with plc-host
    meta.plc_id = runtime_.options().plc_id;
    meta.prefix = topics_.prefix;
    meta.period_ns = runtime_.status().period_ns;
    meta.format = settings_.format;
    meta.batch = settings_.batch;
    meta.qos = settings_.qos;
    for (uint32_t row = 0; row < variable_count; ++row) meta.published[row] = rules_[row].published;
    // Meta before status: whoever sees "online" finds the table already there.
    client_->publish(topics_.meta(), meta_payload(meta), 1, true);
    client_->publish(topics_.status(), status_online, 1, true);
    if (settings_.commands) client_->subscribe(topics_.commands(), 1);
    // The latest values again: the broker may have lost them, so no deadband
    // holds them back.
    last_sent_.fill(RowValue{});
    limiter_.mark_all();
    batch_snapshot_ = true;
    next_batch_ = {};
    next_stats_ = {};  // and the figures at once
    alarms_.publish_all(*client_, topics_);
}

void FrontEnd::publish_batch(std::chrono::steady_clock::time_point now) {
    if (now < next_batch_ || !client_->room()) return;
    next_batch_ = now + limiter_.base_window();
    batch_taken_.clear();
    const uint64_t dropped = changes_.take(batch_taken_);
    if (dropped && say_)
        say_("mqtt: " + std::to_string(dropped) + " changes dropped from a batch the broker could not take in time");
    batch_out_.clear();
    const int64_t wall_now = wall_ms();
    auto window_ms = [&](uint32_t row) {
        return rules_[row].rate_hz > 0 ? static_cast<int64_t>(1000.0 / rules_[row].rate_hz) : int64_t{0};
    };
    auto send = [&](uint32_t row, const RowValue &v) {
        batch_out_.push_back({row, v});
        last_sent_[row] = v;
        sent_forced_[row] = v.forced;
        batch_held_[row] = false;
    };
#ifdef PLC_HOST_HAVE_SPARKPLUG
    if (settings_.sparkplug && batch_snapshot_) {
        sparkplug_birth();  // a DDATA was lost: the host application learns every value again
        return;
    }
#endif
    if (batch_snapshot_) {
        // After a connect: every row once, as the image holds it now.
        for (uint32_t row = 0; row < variable_count; ++row)
            if (rules_[row].published && image_[row].valid) send(row, image_[row]);
        batch_snapshot_ = false;
    } else {
        for (const BatchChange &c : batch_taken_) {
            const RowValue &last = last_sent_[c.row];
            if (!past_deadband(c.row, rules_[c.row], last, c.value) && c.value.forced == last.forced) continue;
            if (last.valid && c.value.time_ms - last.time_ms < window_ms(c.row)) {
                batch_held_[c.row] = true;  // too soon for its rate: the newest goes once its window passed
                batch_latest_[c.row] = c.value;
                continue;
            }
            send(c.row, c.value);
        }
        for (uint32_t row = 0; row < variable_count; ++row) {
            if (batch_held_[row] && wall_now - last_sent_[row].time_ms >= window_ms(row))
                send(row, batch_latest_[row]);
            // A force or release changes no value but "forced".
            else if (rules_[row].published && image_[row].valid && image_[row].forced != sent_forced_[row] &&
                     ready(row, image_[row], now))
                send(row, image_[row]);
        }
    }
    if (batch_out_.empty()) return;
#ifdef PLC_HOST_HAVE_SPARKPLUG
    if (settings_.sparkplug) {
        sparkplug::write_device_data(batch_text_, next_seq(), wall_now, batch_out_);
        if (!client_->publish(sp_topics_.device_topic("DDATA"), batch_text_, settings_.qos, false))
            batch_snapshot_ = true;
        return;
    }
#endif
    write_batch_payload(batch_text_, settings_.format, batch_out_);
    if (!client_->publish(topics_.batch(), batch_text_, settings_.qos, false))
        batch_snapshot_ = true;  // lost: the next batch carries every value again
}

#ifdef PLC_HOST_HAVE_SPARKPLUG
void FrontEnd::sparkplug_birth() {
    if (runtime_.image().samples() == 0) {
        batch_snapshot_ = true;  // a birth holds every value: it waits for the first sample
        return;
    }
    runtime_.image().read_all(image_);
    changes_.clear();  // what the birth holds needs no DDATA
    seq_ = 0;
    const int64_t now = wall_ms();
    bool ok = client_->publish(sp_topics_.node_topic("NBIRTH"), sparkplug::node_birth(bd_seq_.load(), next_seq(), now),
                               1, false);
    ok = ok && client_->publish(sp_topics_.device_topic("DBIRTH"),
                                sparkplug::device_birth(next_seq(), now, image_, rules_), 1, false);
    batch_snapshot_ = !ok;  // try again next round
    if (!ok) return;
    for (uint32_t row = 0; row < variable_count; ++row) {
        last_sent_[row] = image_[row];
        sent_forced_[row] = image_[row].forced;
        batch_held_[row] = false;
    }
}

void FrontEnd::sparkplug_command(std::string_view topic, std::span<const uint8_t> payload, bool retained) {
    const bool device = topic == sp_topics_.device_topic("DCMD");
    std::vector<sparkplug::Request> requests;
    std::vector<std::string> refused;
    if (retained) {
        run_command(topic, "refused", "", CommandResult::error(Status::bad_request, "retained commands are ignored: publish without retain"));
        return;
    }
    if (!sparkplug::decode_command(payload, device, requests, refused)) {
        run_command(topic, "refused", "", CommandResult::error(Status::bad_request, "not a Sparkplug B payload"));
        return;
    }
    for (const std::string &why : refused) run_command(topic, "refused", "", CommandResult::error(Status::bad_request, why));
    for (const sparkplug::Request &r : requests) {
        const std::string name(variables[r.row].name);
        // A Sparkplug metric carries no credentials: these act with [mqtt]
        // role, and are refused when credentials are required.
        if (r.kind != sparkplug::Request::Kind::rebirth) {
            AuditEvent what;
            what.action = r.kind == sparkplug::Request::Kind::release_all ? "release all"
                          : r.kind == sparkplug::Request::Kind::write     ? "write"
                          : r.kind == sparkplug::Request::Kind::force     ? "force"
                                                                          : "release";
            if (r.kind != sparkplug::Request::Kind::release_all) what.variable = name;
            what.new_value = r.literal;
            CommandResult refusal;
            if (!authority_.origin(std::nullopt, what, refusal)) {
                run_command(topic, what.action.c_str(), what.variable, refusal);
                continue;
            }
        }
        const Origin origin{"mqtt", settings_.role};
        switch (r.kind) {
        case sparkplug::Request::Kind::rebirth: sparkplug_birth(); break;
        case sparkplug::Request::Kind::write:
            run_command(topic, "write", name, runtime_.write(origin, name, r.literal, false));
            break;
        case sparkplug::Request::Kind::force:
            run_command(topic, "force", name, runtime_.force(origin, name, r.literal));
            break;
        case sparkplug::Request::Kind::release:
            run_command(topic, "release", name, runtime_.release(origin, name));
            break;
        case sparkplug::Request::Kind::release_all: run_command(topic, "release-all", "", runtime_.release_all(origin)); break;
        }
    }
}
#endif

// Sparkplug has no answer message: each command's result goes to
// PREFIX/cmd/result as for the JSON commands, and a refusal to the host's log too.
void FrontEnd::run_command(std::string_view topic, const char *verb, const std::string &name, const CommandResult &r) {
    if (!r.ok() && say_) say_("mqtt: " + std::string(topic) + ": " + verb + (name.empty() ? "" : " " + name) + " refused: " + r.text);
    client_->publish(topics_.result(), result_payload(topic, r), 1, false);
}

void FrontEnd::round(std::chrono::steady_clock::time_point now) {
    if (!client_->connected()) return;
    // A force or release changes no value but the message's "forced".
    runtime_.image().read_all(image_);
    for (uint32_t row = 0; row < variable_count; ++row) {
        if (image_[row].forced != seen_forced_[row]) refresh_wanted_ = true;
        seen_forced_[row] = image_[row].forced;
        if (!settings_.batch && !settings_.sparkplug && image_[row].valid && image_[row].forced != sent_forced_[row]) limiter_.mark(row);
    }
    if (refresh_wanted_) {
        wanted_forces_ = runtime_.forced();
        refresh_wanted_ = false;
    }
    if (settings_.batch || settings_.sparkplug) {
        publish_batch(now);
    } else {
        const ValueChannel channel{settings_.format, settings_.qos, &rules_, &last_sent_};
        publish_values(*client_, limiter_, runtime_.image(), topics_, sent_forced_, now,
                       [&](uint32_t row, const RowValue &v) { return ready(row, v, now); }, channel);
    }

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
#ifdef PLC_HOST_HAVE_SPARKPLUG
    if (settings_.sparkplug && topic.rfind("spBv1.0/", 0) == 0) {
        sparkplug_command(topic, payload, retained);
        return;
    }
#endif
    if (topic == topics_.result()) return;  // our own answers
    // The command's own text, and the credentials it may carry.
    CommandText given;
    std::string error;
    if (!split_credentials(payload, given, error)) {
        client_->publish(topics_.result(), error_payload(topic, error), 1, false);
        return;
    }
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t *>(given.text.data()), given.text.size());
    if (auto alarm = ack_command(topics_, topic, text)) {
        RecordsAccess *records = records_access();
        CommandResult r = retained ? CommandResult::error(Status::refused, "retained commands are ignored: publish without retain")
                          : !records ? CommandResult::error(Status::refused, "no alarms are configured ([[alarm]])")
                                     : CommandResult{};
        if (r.ok()) {
            AuditEvent what;
            what.action = action_name(Action::ack);
            what.variable = *alarm;
            if (auto origin = authority_.origin(given.credentials, what, r)) r = records->ack(*origin, *alarm);
        }
        client_->publish(topics_.result(), result_payload(topic, r), 1, false);
        return;
    }
    Command command;
    if (!parse_command(topics_, topic, text, command, error)) {
        if (!error.empty()) client_->publish(topics_.result(), error_payload(topic, error), 1, false);
        return;
    }
    if (retained) {
        // A retained command would act again at every reconnect.
        client_->publish(topics_.result(), error_payload(topic, "retained commands are ignored: publish without retain"),
                         1, false);
        return;
    }
    // With a user's credentials, that user's role; without, the role the
    // configuration gives MQTT ([mqtt] role), unless credentials are required.
    AuditEvent what;
    what.action = action_name(command.kind == Command::Kind::force     ? Action::force
                              : command.kind == Command::Kind::write   ? Action::write
                              : command.kind == Command::Kind::release ? Action::release
                                                                       : Action::release_all);
    what.variable = command.name;
    what.new_value = command.literal;
    CommandResult r;
    const std::optional<Origin> origin = authority_.origin(given.credentials, what, r);
    if (origin) {
        switch (command.kind) {
        case Command::Kind::force: r = runtime_.force(*origin, command.name, command.literal); break;
        case Command::Kind::write: r = runtime_.write(*origin, command.name, command.literal, false); break;
        case Command::Kind::release: r = runtime_.release(*origin, command.name); break;
        case Command::Kind::release_all: r = runtime_.release_all(*origin); break;
        }
    }
    client_->publish(topics_.result(), result_payload(topic, r), 1, false);
}

}  // namespace host::mqtt
