// mqtt_front_end.h - plc-host on an MQTT broker: values, log, stats and
// status out, commands in (only with --mqtt-commands).
//
// Threads:
//   - the debug thread runs the sample subscriber: it marks the changed rows
//     in the rate limiter, wakes the client thread (BrokerClient::wake: a
//     flag, and an eventfd write while that thread sleeps) and returns
//     (never blocks, never allocates); with --mqtt-batch or
//     Sparkplug it copies each changed row's value into the fixed ring
//     `changes_` (mqtt_change_ring.h: the oldest goes when it is full);
//   - the log thread runs the log subscriber: it appends to a bounded queue
//     (the oldest entry is dropped when full) under `log_mutex_`, held only
//     for the append and, on the client thread, for taking entries out;
//   - the client's thread does everything else: it reads the process image,
//     publishes, answers commands through HostRuntime's commands (which
//     only edit the session's wanted state and return).
// Nothing here waits for the broker on a thread of the core.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host_runtime.h"
#include "mqtt_alarms.h"
#include "mqtt_change_ring.h"
#include "mqtt_client.h"
#include "mqtt_credentials.h"
#include "mqtt_rate_limiter.h"
#include "mqtt_topics.h"
#include "mqtt_var_rules.h"
#ifdef PLC_HOST_HAVE_SPARKPLUG
#include "sparkplug_payloads.h"
#endif

namespace host::mqtt {

// Client thread: publishes the rows `limiter` has due at `now` (as many as
// the client has room for), each with its value read from `image` after its
// mark was cleared; `sent_forced` keeps the `forced` of each row's last
// message. A row that cannot go out, or that `ready` (when given) holds
// back, stays marked. Returns the messages handed over.
// Rows that `rules` leave out are dropped unmarked; a row whose value is
// within its deadband of `last_sent` (and whose `forced` is unchanged) too.
using RowReady = std::function<bool(uint32_t row, const RowValue &value)>;
struct ValueChannel {
    PayloadFormat format = PayloadFormat::json;
    int qos = 0;
    const RowRules *rules = nullptr;                          // none: every row, no deadband
    std::array<RowValue, variable_count> *last_sent = nullptr;  // with rules: the last value sent per row
};
std::size_t publish_values(BrokerClient &client, RateLimiter &limiter, const ProcessImage &image, const Topics &topics,
                           std::array<bool, variable_count> &sent_forced, std::chrono::steady_clock::time_point now,
                           const RowReady &ready = {}, const ValueChannel &channel = {});

// What the command line says of MQTT (plc-host run --mqtt ...).
struct Settings {
    std::string url;          // mqtt://... or mqtts://...
    std::string ca_file;      // --mqtt-ca
    std::string prefix;       // --mqtt-prefix; empty: plc-veldra/ID
    double rate_hz = 10;      // --mqtt-rate
    bool commands = false;    // --mqtt-commands
    PayloadFormat format = PayloadFormat::json;  // --mqtt-format
    int qos = 0;              // --mqtt-qos: of values and batches
    bool batch = false;       // --mqtt-batch: one PREFIX/batch per 1/rate in place of PREFIX/vars/NAME
    VarSettings vars;         // [mqtt.vars]
    std::string host_version; // for PREFIX/meta
    bool sparkplug = false;   // --mqtt-format sparkplug: a Sparkplug B edge node in place of the JSON topics
    std::string group;        // --mqtt-group; empty: plc-veldra
    std::string edge_node;    // --mqtt-edge-node; empty: the PLC identifier
    Role role = Role::operator_role;  // --mqtt-role: what commands may do
    bool require_credentials = false; // --mqtt-require-credentials
    std::string users_file;           // whose credentials commands may carry (mqtt_credentials.h)
};

class FrontEnd {
public:
    using Say = std::function<void(const std::string &line)>;
    FrontEnd(HostRuntime &runtime, Settings settings, Say say);
    ~FrontEnd();

    // Before the runtime starts: checks the settings (URL with the
    // environment's password, prefix, CA file), so that a bad one stops
    // plc-host first, and subscribes to the core and the alarms, so that
    // nothing said at the start is missed (until the broker takes them, log
    // messages and alarm transitions wait in their bounded queues). False
    // with one line in `error`, nothing subscribed.
    bool attach(std::string &error);
    // After attach and the runtime's start: starts the client. False with
    // one line in `error`.
    bool start(std::string &error);
    // Publishes "offline" (retained), disconnects, unsubscribes. Call before
    // the runtime stops. Idempotent.
    void stop();

private:
    void connected();
    void round(std::chrono::steady_clock::time_point now);
    void message(std::string_view topic, std::span<const uint8_t> payload, bool retained);
    void publish_batch(std::chrono::steady_clock::time_point now);
    void run_command(std::string_view topic, const char *verb, const std::string &name, const CommandResult &r);
#ifdef PLC_HOST_HAVE_SPARKPLUG
    // Sparkplug B (client thread, but bd_seq_ which stop() reads too).
    void sparkplug_birth();
    void sparkplug_command(std::string_view topic, std::span<const uint8_t> payload, bool retained);
    uint64_t next_seq() { return seq_++ % 256; }
    sparkplug::Topics sp_topics_;
    std::atomic<uint64_t> bd_seq_{0};   // of the session connected now
    uint64_t bd_seq_next_ = 0;          // the will's: set before the thread starts, then client thread only
    uint64_t seq_ = 0;
#endif

    HostRuntime &runtime_;
    Settings settings_;
    Say say_;
    Topics topics_;
    ClientConfig config_;  // set by configure
    RateLimiter limiter_;
    RowRules rules_{};                                  // set by attach, then read only
    std::array<RowValue, variable_count> last_sent_{};  // client thread only: the last value sent per row
    // Batch mode: written by the debug thread, emptied by the client thread.
    ChangeRing changes_;
    // Client thread only:
    std::vector<BatchChange> batch_taken_, batch_out_;
    std::string batch_text_;  // the batch payload, its buffer reused
    std::array<bool, variable_count> batch_held_{};       // a change held back by its row's rate
    std::array<RowValue, variable_count> batch_latest_{};  // the held change
    std::chrono::steady_clock::time_point next_batch_{};
    bool batch_snapshot_ = false;  // after a connect: every row's value once
    std::unique_ptr<BrokerClient> client_;
    // The started client, for the debug thread's wake: stored once start
    // succeeded, cleared by stop; the client itself outlives every
    // subscriber call (stop unsubscribes before it resets client_).
    std::atomic<BrokerClient *> wake_target_{nullptr};
    std::vector<HostRuntime::Subscription> subscriptions_;
    std::chrono::steady_clock::time_point next_stats_{};
    std::array<bool, variable_count> sent_forced_{};  // client thread only: `forced` of the last message per row
    std::array<RowValue, variable_count> image_{};     // client thread only: scratch for read_all
    // Client thread only. The image marks a row forced as soon as the force
    // is registered, while its value is still that of the last sample
    // before it: such a row waits (at most a second) until its sampled
    // value is the forced one, so no message says "forced" beside a value
    // the force has not yet set.
    bool ready(uint32_t row, const RowValue &value, std::chrono::steady_clock::time_point now);
    std::array<bool, variable_count> seen_forced_{};
    std::map<uint32_t, std::vector<uint8_t>> wanted_forces_;
    bool refresh_wanted_ = false;
    std::array<std::chrono::steady_clock::time_point, variable_count> held_since_{};

    AlarmPublisher alarms_;
    CommandAuthority authority_;  // client thread only, after attach

    static constexpr std::size_t max_log_queue = 512;
    std::mutex log_mutex_;
    std::deque<LogEntry> log_queue_;  // under log_mutex_
    uint64_t logs_dropped_ = 0;       // under log_mutex_
};

}  // namespace host::mqtt
