// mqtt_client.cpp - the broker connection and its thread (see the header for
// which thread may call what).
#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#if defined(__SANITIZE_THREAD__)
// libmosquitto 2.0 takes its own packet-queue mutexes in one order when it
// queues a message and in the other when it writes one. Both run on our
// client thread alone (see the header), so the inversion ThreadSanitizer
// reports cannot deadlock here; it is left out of the report.
extern "C" const char *__tsan_default_suppressions() { return "deadlock:libmosquitto.so.1\n"; }
#endif

namespace host::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds first_backoff{500}, last_backoff{5000};
constexpr std::chrono::seconds connack_limit{10};

std::once_flag library_once;

// What went wrong, for a line: the system's words for an errno failure.
std::string error_text(int rc) {
    if (rc != MOSQ_ERR_ERRNO) return mosquitto_strerror(rc);
    return errno ? std::strerror(errno) : "the connection failed";
}

// The words for a refused CONNECT: MQTT 5's reason codes said as 3.1.1's
// where they mean the same, so that the line reads the same with either.
std::string refusal_text(int rc, int protocol) {
    if (protocol != 5) return mosquitto_connack_string(rc);
    switch (rc) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return mosquitto_connack_string(1);
    case MQTT_RC_CLIENTID_NOT_VALID: return mosquitto_connack_string(2);
    case MQTT_RC_SERVER_UNAVAILABLE: return mosquitto_connack_string(3);
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return mosquitto_connack_string(4);
    case MQTT_RC_NOT_AUTHORIZED: return mosquitto_connack_string(5);
    default: return mosquitto_reason_string(rc);
    }
}

}  // namespace

BrokerClient::BrokerClient(ClientConfig config, ClientEvents events)
    : config_(std::move(config)), events_(std::move(events)) {}

BrokerClient::~BrokerClient() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool BrokerClient::start(std::string &error) {
    std::call_once(library_once, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (!mosq_) {
        error = "mqtt: cannot set up the client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(mosq_, &BrokerClient::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &BrokerClient::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &BrokerClient::on_publish);
    mosquitto_message_callback_set(mosq_, &BrokerClient::on_message);
    mosquitto_unsubscribe_callback_set(mosq_, &BrokerClient::on_unsubscribe);
    const BrokerUrl &url = config_.url;
    if (!url.user.empty() &&
        mosquitto_username_pw_set(mosq_, url.user.c_str(), url.password ? url.password->c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS) {
        error = "mqtt: the user name or password is not valid UTF-8 or too long";
        return false;
    }
    if (url.tls) {
        int rc;
        if (!config_.ca_file.empty()) {
            if (!std::ifstream(config_.ca_file)) {
                error = "mqtt: cannot read --mqtt-ca " + config_.ca_file;
                return false;
            }
            rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        } else {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        // The broker's certificate and host name are always checked.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "mqtt: cannot set up TLS: " + std::string(mosquitto_strerror(rc));
            return false;
        }
    }
    if (!set_will(error)) return false;
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        error = "mqtt: cannot set up the client: " + std::string(std::strerror(errno));
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

bool BrokerClient::set_will(std::string &error) {
    if (config_.will_topic.empty()) return true;
    const std::string payload = config_.will_payload ? config_.will_payload() : std::string("offline");
    int rc = mosquitto_will_set(mosq_, config_.will_topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                config_.will_retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "mqtt: cannot set the last will on " + config_.will_topic + ": " + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

void BrokerClient::stop(const std::string &last_topic, std::string_view last_payload, bool last_retain) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(wake_mutex_);
        stop_topic_ = last_topic;
        stop_payload_ = std::string(last_payload);
        stop_retain_ = last_retain;
        stop_.store(true);
    }
    wake_.notify_all();  // a thread waiting for its next connection attempt
    interrupt();         // a thread waiting on the broker's socket
    thread_.join();
}

void BrokerClient::wake() {
    // Before start (no thread to wake), nothing to do.
    if (wake_fd_ < 0) return;
    // [K1] pairs with [K2] (all sequentially consistent): either the client
    // thread sees `woken_` before it waits, or this sees `waiting_` and
    // ends the wait through the eventfd. Only the wake that sets the flag
    // writes: one that finds it set leaves the rest to that one. A wake
    // while the thread works costs no system call.
    if (woken_.exchange(true)) return;  // [K1]
    if (waiting_.load()) interrupt();   // [K1]
}

void BrokerClient::interrupt() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    // Non-blocking: fails only when the count would overflow, and then a wake is pending anyway.
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
}

void BrokerClient::report(const std::string &key, const std::string &line) {
    if (key == last_report_) return;
    last_report_ = key;
    if (events_.say) events_.say(line);
}

void BrokerClient::try_connect(Clock::time_point now) {
    // Not blocking: the TCP (and TLS) handshake runs in the loop, so a broker
    // that does not answer never holds up a stop (DNS may still take its time).
    if (fall_back_) {
        fall_back_ = false;
        protocol_ = 4;
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    }
    if (config_.will_payload) {
        std::string error;
        if (!set_will(error)) report("will", error);
    }
    int rc = mosquitto_connect_async(mosq_, config_.url.host.c_str(), config_.url.port, config_.keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        state_ = State::connecting;
        answered_ = false;
        connecting_since_ = now;
        return;
    }
    std::string why = error_text(rc);
    report("reach " + why, "mqtt: cannot reach " + config_.url.display() + ": " + why + " (trying again)");
    next_attempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, last_backoff);
}

void BrokerClient::went_down(Clock::time_point now, const std::string &why) {
    if (state_ == State::connected)
        report("lost", "mqtt: connection to " + config_.url.display() + " lost: " + why + " (reconnecting)");
    else if (state_ == State::connecting && !answered_)  // a refusal has said its own line
        report("failed " + why, "mqtt: cannot connect to " + config_.url.display() + ": " + why +
                                    (why.find("TLS") != std::string::npos
                                         ? " (is the broker's certificate signed by the CA given, for this host name?)"
                                         : "") +
                                    " (trying again)");
    state_ = State::down;
    next_attempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, last_backoff);
}

void BrokerClient::run() {
    while (!stop_.load()) {
        auto now = Clock::now();
        if (state_ == State::down && now >= next_attempt_) try_connect(now);
        if (state_ != State::down) {
            int rc = state_ == State::connected ? wait_and_work(config_.round)
                                                : mosquitto_loop(mosq_, static_cast<int>(config_.round.count()), 1);
            now = Clock::now();
            if (rc != MOSQ_ERR_SUCCESS) {
                if (state_ != State::down)  // on_disconnect may have seen it first
                    went_down(now, state_ == State::connecting && !answered_ ? no_connack(now) : error_text(rc));
            } else if (state_ == State::connecting && now - connecting_since_ > connack_limit) {
                went_down(now, no_connack(now));
                mosquitto_disconnect(mosq_);
            }
        } else {
            std::unique_lock lock(wake_mutex_);
            wake_.wait_for(lock, config_.round, [this] { return stop_.load(); });
        }
        if (events_.round) events_.round(Clock::now());
    }
    std::string topic, payload;
    bool retain = true;
    {
        std::lock_guard lock(wake_mutex_);
        topic = stop_topic_;
        payload = stop_payload_;
        retain = stop_retain_;
    }
    if (state_ == State::connected) {
        unsubscribe_all();
        closing_ = true;
        if (!topic.empty()) {
            int mid = 0;
            pending_done_ = false;
            if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  retain) == MOSQ_ERR_SUCCESS) {
                pending_mid_ = mid;
                auto until = Clock::now() + std::chrono::seconds(2);
                while (!pending_done_ && state_ == State::connected && Clock::now() < until)
                    if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
            }
        }
        state_ = State::down;  // a clean end: on_disconnect says nothing
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 50, 1);  // writes the DISCONNECT
    }
    state_ = State::down;
}

void BrokerClient::unsubscribe_all() {
    unsubscribes_pending_ = 0;
    for (const std::string &filter : filters_)
        if (mosquitto_unsubscribe(mosq_, nullptr, filter.c_str()) == MOSQ_ERR_SUCCESS) ++unsubscribes_pending_;
    // The broker answers in order: every message it sent before its
    // UNSUBACK is read (and handed over) before it.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (unsubscribes_pending_ > 0 && state_ == State::connected && Clock::now() < until)
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
}

int BrokerClient::wait_and_work(std::chrono::milliseconds timeout) {
    // mosquitto_loop also waits on a wake-up pipe that every publish writes a
    // byte to, and reads one byte a call: after N publishes it returns at once
    // N times, a round each. Everything here publishes on this thread, so the
    // wait is on the broker's socket alone (the pipe's bytes are never read:
    // it is non-blocking and its writes fail quietly once full).
    // A wake (new work) ends the wait early, or skips it when it came
    // while the last round ran; the eventfd's count is read once, however
    // many wakes wrote it. Without room for a message the new work cannot
    // go out: the wait is then for the socket (its writes make room) and a
    // stop, and the wake stays set for the round after it (while it is set,
    // no wake writes the eventfd: at most one early return while no room).
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    pollfd &p = fds[0];
    if (mosquitto_want_write(mosq_)) p.events |= POLLOUT;
    const bool can_send = room();
    waiting_.store(true);                                // [K2] pairs with [K1]
    const bool woken = can_send && woken_.exchange(false);  // [K2]
    const int n = poll(fds, 2, woken ? 0 : static_cast<int>(timeout.count()));
    waiting_.store(false, std::memory_order_relaxed);
    if (n < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count;
        [[maybe_unused]] const ssize_t r = read(wake_fd_, &count, sizeof count);
    }
    if (n > 0) {
        // Reads every packet waiting (and what TLS holds decrypted), so
        // callbacks may publish; their messages are queued and written next.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const int rc = mosquitto_loop_read(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_NO_CONN;
        }
        if (p.revents & POLLOUT) {
            const int rc = mosquitto_loop_write(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS) return rc;
        }
    }
    return mosquitto_loop_misc(mosq_);  // keep-alive
}

bool BrokerClient::publish(const std::string &topic, std::string_view payload, int qos, bool retain) {
    if (state_ != State::connected) return false;
    // Counted before the call: outside a callback libmosquitto may write the
    // message, and call on_publish, before mosquitto_publish returns.
    ++unwritten_;
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                               retain);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    --unwritten_;
    return false;
}

bool BrokerClient::subscribe(const std::string &filter, int qos) {
    filters_.push_back(filter);
    if (protocol_ == 5)
        return mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), qos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) ==
               MOSQ_ERR_SUCCESS;
    return mosquitto_subscribe(mosq_, nullptr, filter.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

std::string BrokerClient::no_connack(Clock::time_point now) const {
    // The TCP connection stands but the broker never said CONNACK (or
    // libmosquitto gave up on it): say that, not the library's "Unknown error".
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - connecting_since_).count();
    return "no answer from the broker to CONNECT within " + std::to_string(std::max<long long>(waited, 1)) + " s";
}

void BrokerClient::on_connect(struct mosquitto *, void *p, int rc) {
    auto *self = static_cast<BrokerClient *>(p);
    self->answered_ = true;
    if (rc != 0 && self->protocol_ == 5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
        // A broker of MQTT 3.1.1 only: connect with that from now on.
        self->fall_back_ = true;
        self->report("protocol 3.1.1", "mqtt: " + self->config_.url.display() +
                                           " speaks MQTT 3.1.1 only: connecting with it (a retained command published "
                                           "while plc-host is subscribed then arrives unmarked and is executed)");
        return;
    }
    if (rc != 0) {
        // Refused: say why once; the loop sees the closed connection and
        // tries again after the back-off (the broker's users may change).
        self->report("refused " + std::to_string(rc), "mqtt: " + self->config_.url.display() +
                                                          " refused the connection: " + refusal_text(rc, self->protocol_) +
                                                          " (trying again; the PLC runs on)");
        return;
    }
    self->state_ = State::connected;
    self->backoff_ = first_backoff;
    self->unwritten_ = 0;  // what was queued before is gone with the old connection
    self->filters_.clear();  // a clean session: `connected` subscribes again
    self->report("connected", "mqtt: connected to " + self->config_.url.display());
    if (self->events_.connected) self->events_.connected();
}

void BrokerClient::on_unsubscribe(struct mosquitto *, void *p, int) {
    auto *self = static_cast<BrokerClient *>(p);
    if (self->unsubscribes_pending_ > 0) --self->unsubscribes_pending_;
}

void BrokerClient::on_disconnect(struct mosquitto *, void *p, int rc) {
    auto *self = static_cast<BrokerClient *>(p);
    if (self->state_ != State::down) self->went_down(Clock::now(), rc == 0 ? "closed" : error_text(rc));
}

void BrokerClient::on_publish(struct mosquitto *, void *p, int mid) {
    auto *self = static_cast<BrokerClient *>(p);
    if (self->unwritten_ > 0) --self->unwritten_;
    if (mid == self->pending_mid_) self->pending_done_ = true;
}

void BrokerClient::on_message(struct mosquitto *, void *p, const struct mosquitto_message *m) {
    auto *self = static_cast<BrokerClient *>(p);
    if (!self->events_.message || !m->topic || self->closing_) return;
    std::span<const uint8_t> payload(static_cast<const uint8_t *>(m->payload), static_cast<std::size_t>(m->payloadlen));
    self->events_.message(m->topic, payload, m->retain);
}

}  // namespace host::mqtt
