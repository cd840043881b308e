// mqtt_broker.h - what the MQTT host tests run beside plc-host: Debian's
// mosquitto on a free loopback port with a config file of the test's own
// (HostFixture, host_fixture.h, starts it for a test), and a watcher (tests/integration/scripts/
// mqtt_watch.py, with python3-paho-mqtt) that writes what it sees.
//
// Every process is started by fork/exec and ended by its own PID; every wait
// is bounded.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define PLC_TEST_HAVE_MQTT_WATCHER 1  // the watcher reads its JSON lines with it
#endif
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_process.h"
#include "polling.h"

namespace mqtt_test {

inline bool have_peers() {
    return std::filesystem::exists("/usr/sbin/mosquitto") && std::filesystem::exists("/usr/bin/mosquitto_pub") &&
           std::system("/usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null") == 0;
}

#define SKIP_WITHOUT_MQTT_PEERS()                                                                 \
    SKIP_WITHOUT_HOST();                                                                          \
    if (!mqtt_test::have_peers())                                                                 \
    GTEST_SKIP() << "mosquitto, mosquitto-clients or python3-paho-mqtt missing (scripts/install-deps.sh)"

using plc_test::free_port;

inline bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

using host_test::Process;

// mosquitto on a free loopback port; `extra` lines go into its config file.
class Broker {
public:
    explicit Broker(const std::filesystem::path &dir, const std::string &extra = "allow_anonymous true\n")
        : dir_(dir), port_(free_port()) {
        // Started as root, mosquitto would drop to its own user, which may
        // not read the test's directory: it keeps ours (no effect otherwise).
        const passwd *me = getpwuid(geteuid());
        std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                               << "persistence false\n"
                                               << "user " << (me ? me->pw_name : "mosquitto") << "\n"
                                               << extra;
        started_ = start();
    }
    ~Broker() { stop(); }
    // Whether the first start opened the port (else see dir/mosquitto.err).
    bool started() const { return started_; }
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    bool start() {
        process_ = Process({"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_,
                           dir_ / "mosquitto.out", dir_ / "mosquitto.err");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port_open(port_)) {
            if (std::chrono::steady_clock::now() > end || !process_.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void stop() { process_.stop(SIGTERM); }

private:
    std::filesystem::path dir_;
    int port_;
    bool started_ = false;
    Process process_;
};

#if defined(PLC_TEST_HAVE_MQTT_WATCHER)
struct Message {
    double t;
    std::string topic, payload;
    bool retain;
    std::string hex;  // the payload's bytes in hex (binary payloads: Sparkplug)
};

// The watcher of `topic` for `seconds`; `wait_subscribed` waits until the broker took its subscription.
class Watcher {
public:
    Watcher(int port, const std::string &topic, double seconds, const std::filesystem::path &dir,
            const std::string &name = "watch")
        : out_(dir / (name + ".jsonl")) {
        process_ = Process({"/usr/bin/python3", std::string(PLC_TEST_SCRIPTS_DIR) + "/mqtt_watch.py",
                            std::to_string(port), topic, std::to_string(seconds), out_.string()},
                           dir, dir / (name + ".out"), dir / (name + ".err"));
    }
    bool wait_subscribed() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (host_test::read_file(out_).find("subscribed") == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Waits for the watcher's end and returns every message it saw.
    std::vector<Message> finish() {
        process_.stop(0, std::chrono::seconds(60));
        return messages();
    }
    // Ends the watcher once what it saw satisfies `done` (or after `limit`,
    // which only a hang reaches) and returns every message it saw: a watcher
    // of a fixed length ended before a slowly started plc-host had said its
    // last message on a loaded machine.
    template <class Done>
    std::vector<Message> finish_when(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        plc_test::eventually([&] { return done(messages()); }, limit);
        process_.stop(SIGTERM, std::chrono::seconds(10));
        return messages();
    }
    // What it has seen so far.
    std::vector<Message> messages() const {
        std::vector<Message> list;
        for (const std::string &line : host_test::lines_of(host_test::read_file(out_))) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("topic")) continue;
            list.push_back({j["t"].get<double>(), j["topic"], j["payload"], j["retain"].get<bool>(),
                            j.value("hex", std::string())});
        }
        return list;
    }

private:
    std::filesystem::path out_;
    Process process_;
};

#endif  // PLC_TEST_HAVE_MQTT_WATCHER

// mosquitto_pub of one message (not retained unless asked).
inline void publish(int port, const std::string &topic, const std::string &payload, bool retain = false) {
    std::string command = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t '" + topic +
                          "' -m '" + payload + "'" + (retain ? " -r" : "");
    std::system(command.c_str());
}

// mosquitto_pub of the bytes of `file` (a binary payload).
inline void publish_file(int port, const std::string &topic, const std::filesystem::path &file) {
    std::string command = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t '" + topic +
                          "' -f '" + file.string() + "'";
    std::system(command.c_str());
}

}  // namespace mqtt_test
