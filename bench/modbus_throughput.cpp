// modbus_throughput: plc-host's Modbus server against a bare libmodbus
// server with a static mapping, in the same run, with the same client.
//
// Two bare servers over the same static mapping: the single-client one of
// libmodbus's examples (blocking modbus_receive on one connection, which can
// serve nobody else meanwhile), and the many-client form libmodbus documents
// (poll over the listening socket and every client, then modbus_receive and
// modbus_reply for the one that is readable), which does what a server for
// several HMIs at once must: the fair baseline of plc-host's server, which
// serves any number of clients and, beyond it, never waits on a client that
// sent half a frame (a look at the frame's length before libmodbus reads it).
//
// One "read of all variables" is two requests of the default map: the 69
// BOOL rows as coils (FC01) and the 15 others as holding registers (FC03,
// 27 registers). A libmodbus client on loopback sends them back to back;
// the figures are requests per second, the latency of each pair (p50,
// p99) and the process's CPU time per request (client and server together;
// the PLC's own threads add the same small share to every leg). The rate
// and the latency follow where the scheduler puts the client and the server
// (on one CPU or two, and how deep the other one sleeps) more than what the
// server does: on a 2-CPU machine one binary's p50 moved between 55 and
// 180 us from run to run. The CPU per request does not. The two servers take turns, ROUNDS rounds of PAIRS pairs each, so
// that the machine's noise falls on both alike. Our server runs as plc-host
// runs it: the real library loaded by path, every row traced, the PLC
// cycling every 20 ms.
//
//   modbus_throughput [ROUNDS [PAIRS]]        (default 5 rounds of 4000)
// Beside: the PLC's wake-up latency (task monitor) over 2 s without any
// client, and over the rounds. A program that measures; it passes or fails
// on nothing.
#include <dlfcn.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime.h"
#include "modbus_map.h"
#include "modbus_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int coils = 69, registers = 27;

// The bare server: one client at a time, blocking modbus_receive and
// modbus_reply over a static mapping, as libmodbus's own examples do.
class BareServer {
public:
    explicit BareServer(bool many_clients) : many_(many_clients) {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        listen_ = modbus_tcp_listen(ctx_, 1);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        mapping_ = modbus_mapping_new(coils, coils, registers + 1, 38);
        thread_ = std::thread([this] { many_ ? serve_many() : serve(); });
    }
    ~BareServer() {
        stop_.store(true);
        thread_.join();
        modbus_mapping_free(mapping_);
        ::close(listen_);
        modbus_free(ctx_);
    }
    int port() const { return port_; }

private:
    void serve() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (modbus_tcp_accept(ctx_, &listen_) < 0) continue;
            for (int rc; (rc = modbus_receive(ctx_, query)) > 0;) modbus_reply(ctx_, query, rc, mapping_);
            ::close(modbus_get_socket(ctx_));
        }
    }
    void serve_many() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        std::vector<pollfd> fds{{listen_, POLLIN, 0}};
        while (!stop_.load()) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (!fds[i].revents) continue;
                modbus_set_socket(ctx_, fds[i].fd);
                const int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    modbus_reply(ctx_, query, rc, mapping_);
                } else if (rc < 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                int listening = listen_;
                const int fd = modbus_tcp_accept(ctx_, &listening);
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }
    bool many_;
    modbus_t *ctx_;
    int listen_, port_ = 0;
    modbus_mapping_t *mapping_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The process's CPU time (every thread: the client, the servers, the PLC's).
double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Round {
    double seconds = 0;
    double cpu_seconds = 0;  // the process's, over the round
    std::vector<double> latency_us;  // per pair
};

Round run_round(int port, int pairs) {
    Round r;
    modbus_t *c = modbus_new_tcp("127.0.0.1", port);
    if (!c || modbus_connect(c) != 0) {
        std::fprintf(stderr, "cannot connect to port %d: %s\n", port, modbus_strerror(errno));
        std::exit(1);
    }
    modbus_set_slave(c, 1);
    uint8_t bits[coils];
    uint16_t regs[registers];
    r.latency_us.reserve(static_cast<std::size_t>(pairs));
    const auto began = Clock::now();
    const double cpu_began = process_cpu_seconds();
    for (int i = 0; i < pairs; ++i) {
        const auto t0 = Clock::now();
        if (modbus_read_bits(c, 0, coils, bits) != coils || modbus_read_registers(c, 0, registers, regs) != registers) {
            std::fprintf(stderr, "request failed on port %d: %s\n", port, modbus_strerror(errno));
            std::exit(1);
        }
        r.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    r.cpu_seconds = process_cpu_seconds() - cpu_began;
    modbus_close(c);
    modbus_free(c);
    return r;
}

struct Figures {
    double rps, p50, p99;
    double cpu_us_per_request;  // the whole process's CPU (client and server) per request
};

Figures figures(const std::vector<Round> &rounds) {
    std::vector<double> all;
    double seconds = 0, cpu = 0;
    for (const Round &r : rounds) {
        all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
        seconds += r.seconds;
        cpu += r.cpu_seconds;
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
    const double requests = 2.0 * static_cast<double>(all.size());
    return {requests / seconds, at(0.50), at(0.99), cpu * 1e6 / requests};
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5, pairs = argc > 2 ? std::atoi(argv[2]) : 4000;
    char dir[] = "/tmp/modbus-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    host::RuntimeOptions ro;
    ro.lib = PLC_LIBRARY_PATH;
    ro.plc_id = "56454C445241";
    ro.workdir = dir;
    ro.trace_all = true;
    host::HostRuntime runtime(ro);
    host::modbus::ServerOptions so;
    so.port = "0";
    host::modbus::ModbusServer ours(runtime, host::modbus::default_map(), so, [](const std::string &) {});
    std::string error;
    if (!ours.listen(error) || !runtime.start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ours.start();
    const int our_port = std::stoi(ours.endpoint().substr(ours.endpoint().rfind(':') + 1));
    BareServer bare(false), bare_many(true);
    // The library the runtime loaded, for the task monitor's reset.
    void *lib = dlopen(PLC_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    auto reset_statistics = lib ? reinterpret_cast<void (*)()>(dlsym(lib, "ResetCycleStatistics")) : nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every row sampled once
    run_round(bare.port(), pairs / 10), run_round(bare_many.port(), pairs / 10),
        run_round(our_port, pairs / 10);  // warm-up
    if (reset_statistics) reset_statistics();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const plc_cycle_statistics idle = runtime.status().cycles;
    if (reset_statistics) reset_statistics();
    std::vector<Round> b, m, o;
    for (int i = 0; i < rounds; ++i) {
        b.push_back(run_round(bare.port(), pairs));
        m.push_back(run_round(bare_many.port(), pairs));
        o.push_back(run_round(our_port, pairs));
    }
    const plc_cycle_statistics stats = runtime.status().cycles;
    ours.stop();
    runtime.stop();
    if (lib) dlclose(lib);
    const Figures fb = figures(b), fm = figures(m), fo = figures(o);
    std::printf("reading all variables (FC01 x69 + FC03 x27), %d rounds of %d pairs, one client on loopback\n",
                rounds, pairs);
    std::printf("%-28s %12s %10s %10s %12s\n", "server", "requests/s", "p50 us", "p99 us", "cpu us/req");
    std::printf("%-28s %12.0f %10.1f %10.1f %12.2f\n", "bare libmodbus, static map", fb.rps, fb.p50, fb.p99,
                fb.cpu_us_per_request);
    std::printf("%-28s %12.0f %10.1f %10.1f %12.2f\n", "bare libmodbus, many clients", fm.rps, fm.p50, fm.p99,
                fm.cpu_us_per_request);
    std::printf("%-28s %12.0f %10.1f %10.1f %12.2f\n", "plc-host modbus", fo.rps, fo.p50, fo.p99,
                fo.cpu_us_per_request);
    std::printf("throughput %.2fx of the many-client bare server (goal >= 0.8x), %.2fx of the single-client one; "
                "p99 %.2fx of the many-client one (goal <= 1.5x)\n",
                fo.rps / fm.rps, fo.rps / fb.rps, fo.p99 / fm.p99);
    auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    std::printf("PLC wake-up latency, 2 s idle:     %llu cycles, mean %.1f us, max %.1f us, %llu overruns\n",
                static_cast<unsigned long long>(idle.cycles), us(idle.latency_mean_ns), us(idle.latency_max_ns),
                static_cast<unsigned long long>(idle.overruns));
    std::printf("PLC wake-up latency, during rounds: %llu cycles, mean %.1f us, max %.1f us, %llu overruns\n",
                static_cast<unsigned long long>(stats.cycles), us(stats.latency_mean_ns), us(stats.latency_max_ns),
                static_cast<unsigned long long>(stats.overruns));
    return 0;
}
