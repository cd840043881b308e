// A front end that cannot start ends plc-host the way a normal stop does:
// every front end stops (Modbus closes its clients) before the runtime stops,
// nothing is left half done (the lock is released, a new start works), and
// the one error line says why. Each failure is tried with a Modbus client
// connected while plc-host starts and fails.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // POSIX sockets and processes; plc-host's network front ends are not on Windows

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_process.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono_literals;

// Connects to `port` again and again until plc-host has ended; once
// connected, asks for a holding register every few ms and reads until the
// server closes the connection. Whether it was connected, and whether every
// connection it had was closed by the server (not left hanging).
class ModbusClient {
public:
    explicit ModbusClient(int port) : thread_([this, port] { run(port); }) {}
    ~ModbusClient() { end(); }
    void end() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool connected() const { return connected_; }
    bool closed_by_server() const { return closed_ == connections_; }
    // Whether Modbus answered that the PLC was stopped: it served on while the runtime stopped.
    bool saw_stopped() const { return saw_stopped_; }

private:
    void run(int port) {
        while (!done_) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(s);
                std::this_thread::sleep_for(1ms);
                continue;
            }
            connected_ = true;
            ++connections_;
            if (talk(s)) ++closed_;
            close(s);
        }
    }
    // True when the server closed the connection (end of file or reset).
    // Asks as fast as it is answered, so that it would meet the PLC stopped
    // if Modbus still served then.
    bool talk(int s) {
        // Read input register 27 (plc_state: 1 running, 0 stopped), unit 1.
        const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 27, 0, 1};
        const auto deadline = std::chrono::steady_clock::now() + 20s;  // only a hang reaches it
        while (std::chrono::steady_clock::now() < deadline) {
            if (send(s, request, sizeof request, MSG_NOSIGNAL) < 0) return true;
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                uint8_t answer[64];
                const ssize_t n = recv(s, answer, sizeof answer, 0);
                if (n <= 0) return true;
                // A normal answer (not an exception: none before the first sample) with plc_state 0.
                if (n >= 11 && answer[7] == 4 && answer[8] == 2 && answer[9] == 0 && answer[10] == 0)
                    saw_stopped_ = true;
            }
        }
        return false;
    }

    std::atomic<bool> done_{false}, connected_{false}, saw_stopped_{false};
    int connections_ = 0, closed_ = 0;  // client thread until joined
    std::thread thread_;
};

// A listening socket that holds `port` so that plc-host cannot bind it.
struct BusyPort {
    BusyPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 1);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~BusyPort() { close(fd); }
    int fd = -1, port = 0;
};

struct StartFailure {
    const char *what;
    std::vector<std::string> args;  // after run --plain --modbus 127.0.0.1:PORT
    const char *error;              // in standard error
    int exit_code;
};

TEST(HostStartFailure, EachFrontEndThatCannotStartStopsTheOthersFirstThenTheRuntime) {
    SKIP_WITHOUT_HOST();
    BusyPort busy;
    const std::vector<StartFailure> cases = {
        {"web on a busy port", {"--web", "127.0.0.1:" + std::to_string(busy.port)}, "plc-host: --web: ", 1},
        {"mqtt without its CA file",
         {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(busy.port), "--mqtt-ca", "/nonexistent/ca.pem"},
         "plc-host: mqtt: cannot read --mqtt-ca", 1},
    };
    for (const StartFailure &c : cases) {
        SCOPED_TRACE(c.what);
        plc_test::TempWorkdir dir;
        host_test::HostRun run;
        bool connected = false;
        // The client connects while plc-host starts; the start is quick, so
        // a run the client missed is tried again (a few times at most).
        for (int attempt = 0; attempt < 10 && !connected; ++attempt) {
            const int port = plc_test::free_port();
            std::vector<std::string> args = {"run", "--plain", "--modbus", "127.0.0.1:" + std::to_string(port)};
            args.insert(args.end(), c.args.begin(), c.args.end());
            ModbusClient client(port);
            run = host_test::run_host(args, dir.path());
            client.end();
            connected = client.connected();
            if (connected) {
                EXPECT_TRUE(client.closed_by_server()) << "a connection outlived plc-host's failed start";
                EXPECT_FALSE(client.saw_stopped()) << "Modbus served on while the runtime stopped";
            }
        }
        if (!connected) GTEST_SKIP() << "the client never reached plc-host in its short start";
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("summary:"), std::string::npos) << run.out;
        // Nothing left half done: the work directory's lock is free again.
        const host_test::HostRun again = host_test::run_host({"run", "--plain", "--for", "100ms"}, dir.path());
        EXPECT_EQ(again.exit_code, 0) << again.err;
    }
}

}  // namespace

#endif
