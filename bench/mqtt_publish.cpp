// mqtt_publish.cpp - how many messages a second plc-host's MQTT front end
// gets to a local broker, and at what CPU cost per message, beside raw
// libmosquitto publishing of the same payloads (what mosquitto_pub does: one
// client, publish in a loop) in the same run. Every leg is offered more than
// it can publish, so each is measured at its own saturation.
//
//   mqtt_publish [--seconds S] [--cycle-us U] [--modes per-variable,batch,sparkplug]
//                [--legs raw,front-end]
//
// Starts Debian's mosquitto on a free loopback port (stopped by its PID at
// the end) and a counting subscriber on bench/# (and
// spBv1.0/bench/#). Then, per mode, S seconds
// for each leg:
//   front end: per variable, a "debug thread" does what plc-host's does
//              with every sample: a new value of every row into a
//              ProcessImage every U µs (default 50), the rows marked in the
//              RateLimiter and the client woken; the client thread runs the
//              front end's publish_values each round. Batch and Sparkplug:
//              each round of the client thread makes a new sample of every
//              row into the image and the front end's change ring (the debug
//              thread's part, counted here against the front end), takes the
//              ring's changes, writes the payload (write_batch_payload,
//              sparkplug::write_device_data), publishes and wakes itself for
//              the next.
//              The limiter's window is 1 µs (plc-host's --mqtt-rate stops at
//              1000 a row and second, 84,000 messages a second, which a
//              saturated leg would only measure).
//   raw:       one libmosquitto client publishes the same topics and
//              payloads, as fast as its socket takes them (the same bound on
//              unwritten messages), each built from the sample the way a
//              minimal correct publisher would: per variable, snprintf into a
//              buffer (the value's text by the same format_value), a new
//              sample every 84 rows; batch, one snprintf'd JSON of the 84
//              changes of a new sample; Sparkplug, one protobuf-c DDATA of
//              the 84 metrics in stack arrays.
// Prints per mode and leg: messages received by the subscriber per second,
// and CPU µs per message of the publishing thread (CLOCK_THREAD_CPUTIME_ID;
// per variable, the bench's debug thread is not counted, as plc-host's is
// not the MQTT front end's). A batch holds one sample's 84 changes in both legs.
// Figures, not a test: nothing passes or fails on a number.
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "iec_values.h"
#include "mqtt_change_ring.h"
#include "mqtt_client.h"
#include "mqtt_front_end.h"
#include "mqtt_payload_text.h"
#include "mqtt_rate_limiter.h"
#include "mqtt_topics.h"
#include "process_image.h"
#include "variable_names.h"
#ifdef PLC_HOST_HAVE_SPARKPLUG
#include "sparkplug_b.pb-c.h"
#include "sparkplug_payloads.h"
#endif

namespace {

using namespace host;
using namespace host::mqtt;
using Clock = std::chrono::steady_clock;

using plc_test::free_port;

enum class Mode { per_variable, batch, sparkplug };
const char *mode_name(Mode m) { return m == Mode::per_variable ? "per-variable" : m == Mode::batch ? "batch" : "sparkplug"; }

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One row's bytes in a sample of `tick`: every row changes every sample.
void sample_bytes(uint32_t row, uint32_t tick, uint8_t (&bytes)[8]) {
    std::memset(bytes, 0, sizeof bytes);
    const uint32_t code = variables[row].type_code;
    if (code == TYPE_TIME) std::memcpy(bytes, &tick, 4);
    else bytes[0] = static_cast<uint8_t>(code == TYPE_BOOL ? tick & 1 : tick);
}

void publish_sample(ProcessImage &image, uint32_t tick, int64_t time_ms) {
    for (uint32_t row = 0; row < variable_count; ++row) {
        uint8_t bytes[8];
        sample_bytes(row, tick, bytes);
        image.publish(row, tick, std::span<const uint8_t>(bytes, value_size(variables[row].type_code)), time_ms);
    }
    image.set_tick(tick);
}

// Counts what the broker delivers on bench/# and spBv1.0/bench/#.
struct Counter {
    std::atomic<uint64_t> received{0};
    struct mosquitto *mosq = nullptr;
    bool start(int port) {
        mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq, [](struct mosquitto *, void *self, const struct mosquitto_message *) {
            static_cast<Counter *>(self)->received.fetch_add(1, std::memory_order_relaxed);
        });
        if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_subscribe(mosq, nullptr, "bench/#", 0);
        mosquitto_subscribe(mosq, nullptr, "spBv1.0/bench/#", 0);
        return mosquitto_loop_start(mosq) == MOSQ_ERR_SUCCESS;
    }
    ~Counter() {
        if (!mosq) return;
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
};

struct Figures {
    double messages_per_s = 0, cpu_us_per_message = 0;
};

// Waits until the subscriber has seen no new message for 200 ms (what was
// sent in the leg has arrived), at most 5 s.
void settle(Counter &counter) {
    uint64_t last = counter.received.load();
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t now = counter.received.load();
        if (now == last) return;
        last = now;
    }
}

ClientConfig config(int port, const char *id) {
    ClientConfig c;
    c.url.host = "127.0.0.1";
    c.url.port = port;
    c.client_id = id;
    c.round = std::chrono::milliseconds(1);
    return c;
}

Figures front_end_leg(Mode mode, int port, Counter &counter, double seconds, int cycle_us) {
    ProcessImage image;
    RateLimiter limiter(1e6);  // a 1 µs window: the leg measures the publishing, not the limit
    ChangeRing ring;
    uint32_t tick = 0;  // batch and Sparkplug: the samples the client thread makes
    std::array<uint32_t, variable_count> rows;
    for (uint32_t r = 0; r < variable_count; ++r) rows[r] = r;
    Topics topics{"bench/front-end"};
#ifdef PLC_HOST_HAVE_SPARKPLUG
    const sparkplug::Topics sp_topics{"bench", "front-end"};
    const std::string ddata = sp_topics.device_topic("DDATA");
    uint64_t seq = 0;
#endif
    const std::string batch_topic = topics.batch();
    std::vector<BatchChange> taken;
    std::string batch_text;
    std::array<bool, variable_count> sent_forced{};
    std::atomic<bool> running{true}, connected{false};
    double cpu0 = 0, cpu1 = 0;
    Clock::time_point began{}, ended{};
    uint64_t received0 = 0, rounds = 0;
    BrokerClient *client_ptr = nullptr;
    ClientEvents events;
    events.connected = [&] { connected.store(true); };
    events.round = [&](Clock::time_point now) {
        BrokerClient &client = *client_ptr;
        if (!client.connected()) return;
        if (began != Clock::time_point{} && ended == Clock::time_point{}) ++rounds;
        if (began == Clock::time_point{}) {
            began = Clock::now();
            cpu0 = thread_cpu_s();
            received0 = counter.received.load();
        }
        if (now - began >= std::chrono::duration<double>(seconds)) {
            if (ended == Clock::time_point{}) {
                cpu1 = thread_cpu_s();
                ended = now;
            }
            return;
        }
        if (mode == Mode::per_variable) {
            publish_values(client, limiter, image, topics, sent_forced, now);
            return;
        }
        // Batch and Sparkplug: the debug thread's part (a new sample into the
        // image and the change ring) on this thread, then what
        // FrontEnd::publish_batch does with the ring's changes when no
        // deadband or rate of its own holds one back; then a wake, since
        // there is always a next batch to send.
        if (!client.room()) return;
        publish_sample(image, ++tick, wall_ms());
        ring.record(rows, image);
        taken.clear();
        ring.take(taken);
#ifdef PLC_HOST_HAVE_SPARKPLUG
        if (mode == Mode::sparkplug) {
            sparkplug::write_device_data(batch_text, seq++ % 256, wall_ms(), taken);
            client.publish(ddata, batch_text, 0, false);
            client.wake();
            return;
        }
#endif
        write_batch_payload(batch_text, PayloadFormat::json, taken);
        client.publish(batch_topic, batch_text, 0, false);
        client.wake();
    };
    BrokerClient client(config(port, "bench-front-end"), std::move(events));
    client_ptr = &client;
    std::string error;
    if (!client.start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return {};
    }
    // The debug thread of the bench, per variable: every row changes every sample.
    std::thread cycle([&] {
        if (mode != Mode::per_variable) return;
        uint32_t sample_tick = 0;
        while (running.load()) {
            publish_sample(image, ++sample_tick, wall_ms());
            limiter.mark(rows);
            client.wake();
            std::this_thread::sleep_for(std::chrono::microseconds(cycle_us));
        }
    });
    // `ended` is the client thread's; this thread waits for the leg's time and a margin.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.5));
    running.store(false);
    cycle.join();
    settle(counter);
    client.stop();
    double wall = std::chrono::duration<double>(ended - began).count();
    uint64_t messages = counter.received.load() - received0;
    std::fprintf(stderr, "front end, %s: %llu rounds for %llu messages\n", mode_name(mode),
                 static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(messages));
    return {wall > 0 ? static_cast<double>(messages) / wall : 0,
            messages ? (cpu1 - cpu0) * 1e6 / static_cast<double>(messages) : 0};
}

// The raw leg's sample: the tick and its wall-clock time, as text once.
struct RawSample {
    uint32_t tick = 0;
    long long time_ms = 0;
    char time_text[32] = {};
    void next() {
        ++tick;
        time_ms = wall_ms();
        const std::time_t seconds_since = static_cast<std::time_t>(time_ms / 1000);
        std::tm utc{};
        gmtime_r(&seconds_since, &utc);
        const std::size_t n = std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(time_text + n, sizeof time_text - n, ".%03lldZ", time_ms % 1000);
    }
};

// The fields of the typed payload of `row` in `s`, as the front end sends
// them by default (value by type), with the name when `with_name`.
int raw_fields(char *out, std::size_t size, uint32_t row, const RawSample &s, bool with_name) {
    const uint32_t code = variables[row].type_code;
    uint8_t bytes[8];
    sample_bytes(row, s.tick, bytes);
    char value[24];
    if (code == TYPE_BOOL) std::snprintf(value, sizeof value, "%s", bytes[0] ? "true" : "false");
    else if (code == TYPE_TIME) std::snprintf(value, sizeof value, "%u", s.tick * 1000u);
    else std::snprintf(value, sizeof value, "%d", static_cast<int8_t>(bytes[0]));
    char name[96] = "";
    if (with_name)
        std::snprintf(name, sizeof name, "\"name\":\"%.*s\",", static_cast<int>(variables[row].name.size()),
                      variables[row].name.data());
    return std::snprintf(out, size,
                         "{\"forced\":false,\"iec\":\"%s\",%s\"tick\":%u,\"time\":\"%s\",\"ts\":%lld,\"type\":\"%s\","
                         "\"value\":%s}",
                         format_value(code, bytes).c_str(), name, s.tick, s.time_text, s.time_ms,
                         code == TYPE_BOOL ? "BOOL" : code == TYPE_TIME ? "TIME" : "SINT", value);
}

#ifdef PLC_HOST_HAVE_SPARKPLUG
// A DDATA of the 84 metrics of `s` by alias, in stack arrays, packed into `out`.
std::size_t raw_ddata(uint8_t *out, uint64_t seq, const RawSample &s) {
    using Metric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
    Metric metrics[variable_count];
    Metric *pointers[variable_count];
    for (uint32_t row = 0; row < variable_count; ++row) {
        Metric &m = metrics[row];
        m = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT;
        m.has_alias = m.has_datatype = m.has_timestamp = true;
        m.alias = row + 1;
        m.timestamp = static_cast<uint64_t>(s.time_ms);
        uint8_t bytes[8];
        sample_bytes(row, s.tick, bytes);
        const uint32_t code = variables[row].type_code;
        if (code == TYPE_BOOL) {
            m.datatype = 11;
            m.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
            m.boolean_value = bytes[0] != 0;
        } else if (code == TYPE_TIME) {
            m.datatype = 4;
            m.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            m.long_value = static_cast<uint64_t>(s.tick) * 1000;
        } else {
            m.datatype = 1;
            m.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
            m.int_value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[0])));
        }
        pointers[row] = &m;
    }
    Org__Eclipse__Tahu__Protobuf__Payload p = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
    p.has_timestamp = p.has_seq = true;
    p.timestamp = static_cast<uint64_t>(s.time_ms);
    p.seq = seq;
    p.n_metrics = variable_count;
    p.metrics = pointers;
    return org__eclipse__tahu__protobuf__payload__pack(&p, out);
}
#endif

Figures raw_leg(Mode mode, int port, Counter &counter, double seconds) {
    const char *prefix = "bench/raw";
    char topic[160];
    static char payload[64 * 1024];
    RawSample sample;
    uint64_t seq = 0;
    struct State {
        std::atomic<uint64_t> unwritten{0};
    } state;
    struct mosquitto *mosq = mosquitto_new("bench-raw", true, &state);
    mosquitto_publish_callback_set(mosq, [](struct mosquitto *, void *s, int) {
        static_cast<State *>(s)->unwritten.fetch_sub(1, std::memory_order_relaxed);
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return {};
    for (int i = 0; i < 20; ++i) mosquitto_loop(mosq, 10, 1);  // CONNACK
    uint64_t received0 = counter.received.load();
    auto began = Clock::now();
    double cpu0 = thread_cpu_s();
    std::size_t next = 0;
    while (Clock::now() - began < std::chrono::duration<double>(seconds)) {
        // At most 256 a turn: a socket that takes every message at once
        // (on_publish inside mosquitto_publish) would keep the turn going.
        for (int turn = 0; turn < 256 && state.unwritten.load(std::memory_order_relaxed) < 256; ++turn) {
            state.unwritten.fetch_add(1, std::memory_order_relaxed);
            int length = 0;
            if (mode == Mode::per_variable) {
                if (next == 0) sample.next();  // a new sample: every row changes, with the wall-clock time of its cycle
                std::snprintf(topic, sizeof topic, "%s/vars/%.*s", prefix, static_cast<int>(variables[next].name.size()),
                              variables[next].name.data());
                length = raw_fields(payload, sizeof payload, static_cast<uint32_t>(next), sample, false);
                next = (next + 1) % variable_count;
            } else if (mode == Mode::batch) {
                sample.next();
                std::snprintf(topic, sizeof topic, "%s/batch", prefix);
                int n = std::snprintf(payload, sizeof payload, "{\"changes\":[");
                for (uint32_t row = 0; row < variable_count; ++row) {
                    if (row) payload[n++] = ',';
                    n += raw_fields(payload + n, sizeof payload - static_cast<std::size_t>(n), row, sample, true);
                }
                length = n + std::snprintf(payload + n, sizeof payload - static_cast<std::size_t>(n),
                                           "],\"tick\":%u,\"time\":\"%s\",\"ts\":%lld}", sample.tick, sample.time_text,
                                           sample.time_ms);
            } else {
#ifdef PLC_HOST_HAVE_SPARKPLUG
                sample.next();
                std::snprintf(topic, sizeof topic, "spBv1.0/bench/DDATA/raw/PLC");
                length = static_cast<int>(raw_ddata(reinterpret_cast<uint8_t *>(payload), seq++ % 256, sample));
#endif
            }
            if (mosquitto_publish(mosq, nullptr, topic, length, payload, 0, mode == Mode::per_variable) !=
                MOSQ_ERR_SUCCESS) {
                state.unwritten.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
        }
        mosquitto_loop(mosq, 1, 1);
    }
    double cpu1 = thread_cpu_s();
    double wall = std::chrono::duration<double>(Clock::now() - began).count();
    settle(counter);
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    uint64_t messages = counter.received.load() - received0;
    return {static_cast<double>(messages) / wall, messages ? (cpu1 - cpu0) * 1e6 / static_cast<double>(messages) : 0};
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 3;
    int cycle_us = 50;
    std::string modes = "per-variable,batch,sparkplug";
    std::string legs = "raw,front-end";  // one alone: for a profiler
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cycle-us")) cycle_us = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--modes")) modes = argv[i + 1];
        else if (!std::strcmp(argv[i], "--legs")) legs = argv[i + 1];
    }
    mosquitto_lib_init();
    const int port = free_port();
    char dir_template[] = "/tmp/mqtt-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(dir_template);
    const passwd *me = getpwuid(geteuid());
    std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\npersistence false\n"
                                          << "allow_anonymous true\nuser " << (me ? me->pw_name : "mosquitto") << "\n";
    pid_t broker = fork();
    if (broker == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", (dir / "mosquitto.conf").c_str(), nullptr);
        _exit(127);
    }
    Counter counter;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up = counter.start(port);
    }
    int code = 0;
    if (!up) {
        std::fprintf(stderr, "mqtt_publish: no broker (is mosquitto installed?)\n");
        code = 1;
    }
    for (Mode mode : {Mode::per_variable, Mode::batch, Mode::sparkplug}) {
        if (!up || modes.find(mode_name(mode)) == std::string::npos) continue;
#ifndef PLC_HOST_HAVE_SPARKPLUG
        if (mode == Mode::sparkplug) {
            std::fprintf(stderr, "mqtt_publish: built without Sparkplug B: left out\n");
            continue;
        }
#endif
        const Figures raw = legs.find("raw") != std::string::npos ? raw_leg(mode, port, counter, seconds) : Figures{};
        const Figures fe = legs.find("front-end") != std::string::npos
                               ? front_end_leg(mode, port, counter, seconds, cycle_us)
                               : Figures{};
        const char *m = mode_name(mode);
        std::printf("mqtt_raw_publish %-12s messages_per_s=%.0f cpu_us_per_message=%.2f\n", m, raw.messages_per_s,
                    raw.cpu_us_per_message);
        std::printf("mqtt_front_end   %-12s messages_per_s=%.0f cpu_us_per_message=%.2f\n", m, fe.messages_per_s,
                    fe.cpu_us_per_message);
        std::printf("ratio front_end/raw %-12s throughput=%.2f cpu_per_message=%.2f\n", m,
                    raw.messages_per_s > 0 ? fe.messages_per_s / raw.messages_per_s : 0,
                    raw.cpu_us_per_message > 0 ? fe.cpu_us_per_message / raw.cpu_us_per_message : 0);
        std::fflush(stdout);
    }
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    std::filesystem::remove_all(dir);
    return code;
}
