// mqtt_broker.h - what the MQTT host tests run beside plc-host: Debian's
// mosquitto on a free loopback port with a config file of the test's own,
// plc-host in the background, and a watcher (tests/integration/scripts/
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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

// A port that was free a moment ago on 127.0.0.1.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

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

// A process of our own, its output in files; SIGKILLed at destruction if still running.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string> &argv, const std::filesystem::path &dir,
            const std::filesystem::path &out, const std::filesystem::path &err) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<std::string> copy = argv;
            std::vector<char *> args;
            for (auto &a : copy) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    Process(Process &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Process &operator=(Process &&o) noexcept {
        std::swap(pid_, o.pid_);
        return *this;
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Whether it still runs; one that ended is reaped (its PID is never used again).
    bool running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    // Sends `sig` (0: none) and waits up to `limit`; the exit code, 128+signal, or -1 (then killed).
    // With `again`, the signal is sent anew every `again` until the process ends.
    int stop(int sig, std::chrono::seconds limit = std::chrono::seconds(20), std::chrono::milliseconds again = {}) {
        if (pid_ <= 0) return -1;
        if (sig) kill(pid_, sig);
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            if (sig && again.count()) {
                std::this_thread::sleep_for(again);
                kill(pid_, sig);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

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

// plc-host run ... in the background; its output in dir/NAME.out and .err.
inline Process start_host(const std::vector<std::string> &args, const std::filesystem::path &dir,
                          const std::string &name = "plc-host") {
    std::vector<std::string> argv{PLC_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, dir, dir / (name + ".out"), dir / (name + ".err"));
}

struct Message {
    double t;
    std::string topic, payload;
    bool retain;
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
    // What it has seen so far.
    std::vector<Message> messages() const {
        std::vector<Message> list;
        for (const std::string &line : host_test::lines_of(host_test::read_file(out_))) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("topic")) continue;
            list.push_back({j["t"].get<double>(), j["topic"], j["payload"], j["retain"].get<bool>()});
        }
        return list;
    }

private:
    std::filesystem::path out_;
    Process process_;
};

// mosquitto_pub of one message (not retained unless asked).
inline void publish(int port, const std::string &topic, const std::string &payload, bool retain = false) {
    std::string command = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t '" + topic +
                          "' -m '" + payload + "'" + (retain ? " -r" : "");
    std::system(command.c_str());
}

}  // namespace mqtt_test
