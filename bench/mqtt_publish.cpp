// mqtt_publish.cpp - how many messages a second plc-host's MQTT front end
// gets to a local broker with all 84 rows changing every cycle, and at what
// CPU cost, beside raw publishing of the same payloads (what mosquitto_pub
// does: one libmosquitto client, publish in a loop) in the same run.
//
//   mqtt_publish [--seconds S] [--cycle-us U]
//
// Starts Debian's mosquitto on a free loopback port (stopped by its PID at
// the end) and a counting subscriber on bench/#. Then, S seconds each:
//   front end: a "debug thread" publishes a new value of every row into a
//              ProcessImage every U µs (default 1000: a 1 ms cycle) and marks
//              them in the RateLimiter (--mqtt-rate 1000); the client thread
//              runs the front end's own publish_values each round;
//   raw:       one libmosquitto client publishes the 84 rows round-robin
//              in the front end's format, as fast as its socket takes them
//              (the same bound on unwritten messages), each topic and payload
//              built from the row's sample the way a minimal correct
//              publisher would: snprintf into a buffer (the value's text by
//              the same format_value), a new sample every round.
// Prints per leg: messages received by the subscriber per second, and CPU
// µs per message of the publishing thread (CLOCK_THREAD_CPUTIME_ID).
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

#include "iec_values.h"
#include "mqtt_client.h"
#include "mqtt_front_end.h"
#include "mqtt_rate_limiter.h"
#include "mqtt_topics.h"
#include "free_port.h"
#include "process_image.h"
#include "variable_names.h"

namespace {

using namespace host;
using namespace host::mqtt;
using Clock = std::chrono::steady_clock;

using plc_test::free_port;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts what the broker delivers on bench/#.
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
    double messages_per_s, cpu_us_per_message;
};

// Waits until the subscriber has seen no new message for 200 ms (what was
// sent in the leg has arrived), at most 5 s.
void settle(Counter &counter) {
    uint64_t last = counter.received.load();
    for (int i = 0; i < 50; ++i) {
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

Figures front_end_leg(int port, Counter &counter, double seconds, int cycle_us) {
    ProcessImage image;
    RateLimiter limiter(1000);
    Topics topics{"bench/front-end"};
    std::array<bool, variable_count> sent_forced{};
    std::atomic<bool> running{true}, connected{false};
    double cpu0 = 0, cpu1 = 0;
    Clock::time_point began{}, ended{};
    uint64_t received0 = 0, rounds = 0;
    BrokerClient *client_ptr = nullptr;
    ClientEvents events;
    events.connected = [&] { connected.store(true); };
    events.round = [&](Clock::time_point now) {
        if (!client_ptr->connected()) return;
        if (began != Clock::time_point{} && ended == Clock::time_point{}) ++rounds;
        if (began == Clock::time_point{}) {
            began = Clock::now();
            cpu0 = thread_cpu_s();
            received0 = counter.received.load();
        }
        if (now - began < std::chrono::duration<double>(seconds)) {
            publish_values(*client_ptr, limiter, image, topics, sent_forced, now);
        } else if (ended == Clock::time_point{}) {
            cpu1 = thread_cpu_s();
            ended = now;
        }
    };
    BrokerClient client(config(port, "bench-front-end"), std::move(events));
    client_ptr = &client;
    std::string error;
    if (!client.start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return {};
    }
    // The debug thread of the bench: every row changes every cycle.
    std::thread cycle([&] {
        uint32_t tick = 0;
        std::array<uint32_t, variable_count> rows;
        for (uint32_t r = 0; r < variable_count; ++r) rows[r] = r;
        while (running.load()) {
            ++tick;
            for (uint32_t row = 0; row < variable_count; ++row) {
                uint8_t bytes[8] = {};
                uint32_t code = variables[row].type_code;
                if (code == TYPE_TIME) std::memcpy(bytes, &tick, 4);
                else bytes[0] = static_cast<uint8_t>(code == TYPE_BOOL ? tick & 1 : tick);
                image.publish(row, tick, std::span<const uint8_t>(bytes, value_size(code)));
            }
            image.set_tick(tick);
            limiter.mark(rows);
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
    std::fprintf(stderr, "front end: %llu rounds for %llu messages\n", static_cast<unsigned long long>(rounds),
                 static_cast<unsigned long long>(messages));
    return {wall > 0 ? static_cast<double>(messages) / wall : 0, messages ? (cpu1 - cpu0) * 1e6 / static_cast<double>(messages) : 0};
}

Figures raw_leg(int port, Counter &counter, double seconds) {
    // The same 84 topics and payload format as the front end publishes,
    // built per message from the sample (no text made in advance).
    const char *prefix = "bench/raw";
    char topic[160], payload[160];
    uint32_t tick = 0;
    char time_text[32] = {};
    long long time_ms = 0;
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
        while (state.unwritten.load(std::memory_order_relaxed) < 256) {
            state.unwritten.fetch_add(1, std::memory_order_relaxed);
            if (next == 0) {  // a new sample: every row changes, with the wall-clock time of its cycle
                ++tick;
                time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
                const std::time_t seconds_since = static_cast<std::time_t>(time_ms / 1000);
                std::tm utc{};
                gmtime_r(&seconds_since, &utc);
                const std::size_t n = std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%S", &utc);
                std::snprintf(time_text + n, sizeof time_text - n, ".%03lldZ", time_ms % 1000);
            }
            const uint32_t code = variables[next].type_code;
            uint8_t bytes[8] = {};
            if (code == TYPE_TIME) std::memcpy(bytes, &tick, 4);
            else bytes[0] = static_cast<uint8_t>(code == TYPE_BOOL ? tick & 1 : tick);
            std::snprintf(topic, sizeof topic, "%s/vars/%.*s", prefix, static_cast<int>(variables[next].name.size()),
                          variables[next].name.data());
            // The typed payload the front end sends by default, value by type.
            char value[24];
            if (code == TYPE_BOOL) std::snprintf(value, sizeof value, "%s", bytes[0] ? "true" : "false");
            else if (code == TYPE_TIME) std::snprintf(value, sizeof value, "%u", tick * 1000u);
            else std::snprintf(value, sizeof value, "%d", static_cast<int8_t>(bytes[0]));
            const int length = std::snprintf(payload, sizeof payload,
                                             "{\"forced\":false,\"iec\":\"%s\",\"tick\":%u,\"time\":\"%s\",\"ts\":%lld,"
                                             "\"type\":\"%s\",\"value\":%s}",
                                             format_value(code, bytes).c_str(), tick, time_text, time_ms,
                                             code == TYPE_BOOL ? "BOOL" : code == TYPE_TIME ? "TIME" : "SINT", value);
            if (mosquitto_publish(mosq, nullptr, topic, length, payload, 0, true) != MOSQ_ERR_SUCCESS) {
                state.unwritten.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
            next = (next + 1) % variable_count;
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
    int cycle_us = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cycle-us")) cycle_us = std::atoi(argv[i + 1]);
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
    } else {
        Figures raw = raw_leg(port, counter, seconds);
        Figures fe = front_end_leg(port, counter, seconds, cycle_us);
        std::printf("mqtt_raw_publish        messages_per_s=%.0f cpu_us_per_message=%.2f\n", raw.messages_per_s,
                    raw.cpu_us_per_message);
        std::printf("mqtt_front_end          messages_per_s=%.0f cpu_us_per_message=%.2f (84 rows changing every %d us, "
                    "--mqtt-rate 1000)\n",
                    fe.messages_per_s, fe.cpu_us_per_message, cycle_us);
        std::printf("ratio front_end/raw     throughput=%.2f cpu_per_message=%.2f\n",
                    raw.messages_per_s > 0 ? fe.messages_per_s / raw.messages_per_s : 0,
                    raw.cpu_us_per_message > 0 ? fe.cpu_us_per_message / raw.cpu_us_per_message : 0);
    }
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    std::filesystem::remove_all(dir);
    return code;
}
