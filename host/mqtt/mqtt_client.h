// mqtt_client.h - one connection to a broker, kept up by a thread of its own.
//
// libmosquitto speaks the protocol; this file keeps the connection: it
// connects, reconnects with back-off (0.5 s doubling to 5 s) when the broker
// goes away or refuses us, sets the last will, says what happens in one line
// each (never the password), and bounds what is handed to libmosquitto and
// not yet written to the socket, so a slow or absent broker never makes a
// queue grow.
//
// Threads: the handle is used by the client's thread alone. Every event
// (connected, message, round) runs on that thread, and `publish`,
// `subscribe`, `room` and `connected` may be called only from inside an event.
// `start` and `stop` belong to the thread that owns the object; `wake` may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mqtt_url.h"

struct mosquitto;
struct mosquitto_message;

namespace host::mqtt {

struct ClientConfig {
    BrokerUrl url;
    std::string ca_file;             // mqtts: the CA to check the broker with; empty: the system's
    std::string client_id;
    std::string will_topic;          // empty: no last will; else "offline" retained there
    // When set: the will's payload instead, asked for again before each
    // connection attempt (a will that names its session), not retained
    // unless `will_retain`.
    std::function<std::string()> will_payload;
    bool will_retain = true;
    int keepalive_s = 10;
    std::chrono::milliseconds round{10};  // longest wait of one round of the thread
    std::size_t max_unwritten = 256;       // messages handed over and not yet written
};

struct ClientEvents {
    // After the broker accepted the connection (each time).
    std::function<void()> connected;
    // A message on a subscribed topic.
    std::function<void(std::string_view topic, std::span<const uint8_t> payload, bool retained)> message;
    // Once per round of the thread, connected or not.
    std::function<void(std::chrono::steady_clock::time_point now)> round;
    // One line for the user: "mqtt: connected to mqtt://127.0.0.1:1883".
    std::function<void(const std::string &line)> say;
};

class BrokerClient {
public:
    BrokerClient(ClientConfig config, ClientEvents events);
    ~BrokerClient();
    BrokerClient(const BrokerClient &) = delete;
    BrokerClient &operator=(const BrokerClient &) = delete;

    // Sets up the handle (TLS, credentials, will) and starts the thread,
    // which connects. False with `error` when the handle cannot be set up
    // (a CA file that cannot be read, no memory); a broker that cannot be
    // reached is no error: the thread keeps trying.
    bool start(std::string &error);
    // Ends the thread. When connected, first unsubscribes from every filter
    // it subscribed to and waits up to 2 s for the broker to confirm it,
    // handing each message that comes before that to `message` as usual (a
    // command the broker delivered is carried out and answered before the
    // last message); then publishes `last_payload` retained on `last_topic`
    // (when given), waits up to 2 s for the broker to take it, and
    // disconnects cleanly (no last will then). A message that still comes
    // after the confirmation is not handed over: nothing acts or answers
    // after the last message.
    void stop(const std::string &last_topic = {}, std::string_view last_payload = {}, bool last_retain = true);
    // Any thread, never blocks: there is new work for the client thread, so
    // its next wait ends at once (or the one it is in now), and what is due
    // goes out without waiting for the round's end; while no message has
    // room, the wait is for the socket still. A flag; a write to an eventfd
    // only when the thread sleeps in its wait.
    void wake();

    // ---- the client's thread only (inside an event) ----
    bool connected() const { return state_ == State::connected; }
    // Room for `n` more messages under `max_unwritten`.
    bool room(std::size_t n = 1) const { return unwritten_ + n <= config_.max_unwritten; }
    bool publish(const std::string &topic, std::string_view payload, int qos, bool retain);
    bool subscribe(const std::string &filter, int qos);

private:
    enum class State { down, connecting, connected };
    void run();
    int wait_and_work(std::chrono::milliseconds timeout);  // one round's network work, connected
    void try_connect(std::chrono::steady_clock::time_point now);
    void went_down(std::chrono::steady_clock::time_point now, const std::string &why);
    std::string no_connack(std::chrono::steady_clock::time_point now) const;
    void report(const std::string &key, const std::string &line);  // says a line once until it changes
    static void on_connect(struct mosquitto *, void *self, int rc);
    static void on_disconnect(struct mosquitto *, void *self, int rc);
    static void on_publish(struct mosquitto *, void *self, int mid);
    static void on_message(struct mosquitto *, void *self, const struct mosquitto_message *message);
    static void on_unsubscribe(struct mosquitto *, void *self, int mid);
    void unsubscribe_all();  // the stop's first step, connected

    ClientConfig config_;
    ClientEvents events_;
    struct mosquitto *mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    void interrupt();  // any thread: ends the socket wait now (one eventfd write)
    // The wake (see wait_and_work for the order that makes it safe):
    int wake_fd_ = -1;                // eventfd: set by start before the thread, closed by the destructor after it
    std::atomic<bool> woken_{false};  // set by wake, cleared by the client thread before it waits
    std::atomic<bool> waiting_{false};  // the client thread is in (or about to enter) its wait
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::string stop_topic_, stop_payload_;  // under wake_mutex_: what stop() publishes last
    bool stop_retain_ = true;                // under wake_mutex_
    bool set_will(std::string &error);
    // Client thread only:
    State state_ = State::down;
    std::chrono::steady_clock::time_point next_attempt_{}, connecting_since_{};
    std::chrono::milliseconds backoff_{500};
    std::size_t unwritten_ = 0;
    std::string last_report_;
    bool answered_ = false;  // the broker answered this connection attempt (CONNACK)
    // MQTT 5, so that a subscription can ask for "retain as published" (a
    // retained message keeps its flag on live delivery); 3.1.1 once a broker
    // refuses 5 as a protocol version it does not speak. Loop thread only.
    int protocol_ = 5;
    bool fall_back_ = false;
    int pending_mid_ = -1;
    bool pending_done_ = false;
    std::vector<std::string> filters_;  // subscribed on this connection
    int unsubscribes_pending_ = 0;      // UNSUBACKs the stop still waits for
    bool closing_ = false;              // past the unsubscribe: messages are no longer handed over
};

}  // namespace host::mqtt
