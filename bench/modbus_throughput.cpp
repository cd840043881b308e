// modbus_throughput: plc-host's Modbus server against a bare libmodbus
// server with a static mapping, in the same run, with the same client.
//
// One "read of all variables" is two requests of the default map: the 69
// BOOL rows as coils (FC01) and the 15 others as holding registers (FC03,
// 27 registers). A libmodbus client on loopback sends them back to back;
// the figures are requests per second and the latency of each pair (p50,
// p99). The two servers take turns, ROUNDS rounds of PAIRS pairs each, so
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
    BareServer() {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        listen_ = modbus_tcp_listen(ctx_, 1);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        mapping_ = modbus_mapping_new(coils, coils, registers + 1, 38);
        thread_ = std::thread([this] { serve(); });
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
    modbus_t *ctx_;
    int listen_, port_ = 0;
    modbus_mapping_t *mapping_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Round {
    double seconds = 0;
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
    for (int i = 0; i < pairs; ++i) {
        const auto t0 = Clock::now();
        if (modbus_read_bits(c, 0, coils, bits) != coils || modbus_read_registers(c, 0, registers, regs) != registers) {
            std::fprintf(stderr, "request failed on port %d: %s\n", port, modbus_strerror(errno));
            std::exit(1);
        }
        r.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    modbus_close(c);
    modbus_free(c);
    return r;
}

struct Figures {
    double rps, p50, p99;
};

Figures figures(const std::vector<Round> &rounds) {
    std::vector<double> all;
    double seconds = 0;
    for (const Round &r : rounds) {
        all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
        seconds += r.seconds;
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
    return {2.0 * static_cast<double>(all.size()) / seconds, at(0.50), at(0.99)};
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
    BareServer bare;
    // The library the runtime loaded, for the task monitor's reset.
    void *lib = dlopen(PLC_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    auto reset_statistics = lib ? reinterpret_cast<void (*)()>(dlsym(lib, "ResetCycleStatistics")) : nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every row sampled once
    run_round(bare.port(), pairs / 10), run_round(our_port, pairs / 10);  // warm-up
    if (reset_statistics) reset_statistics();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const plc_cycle_statistics idle = runtime.status().cycles;
    if (reset_statistics) reset_statistics();
    std::vector<Round> b, o;
    for (int i = 0; i < rounds; ++i) {
        b.push_back(run_round(bare.port(), pairs));
        o.push_back(run_round(our_port, pairs));
    }
    const plc_cycle_statistics stats = runtime.status().cycles;
    ours.stop();
    runtime.stop();
    if (lib) dlclose(lib);
    const Figures fb = figures(b), fo = figures(o);
    std::printf("reading all variables (FC01 x69 + FC03 x27), %d rounds of %d pairs, one client on loopback\n",
                rounds, pairs);
    std::printf("%-28s %12s %10s %10s\n", "server", "requests/s", "p50 us", "p99 us");
    std::printf("%-28s %12.0f %10.1f %10.1f\n", "bare libmodbus, static map", fb.rps, fb.p50, fb.p99);
    std::printf("%-28s %12.0f %10.1f %10.1f\n", "plc-host modbus", fo.rps, fo.p50, fo.p99);
    std::printf("throughput %.2fx of bare (goal >= 0.8x), p99 %.2fx of bare (goal <= 1.5x)\n", fo.rps / fb.rps,
                fo.p99 / fb.p99);
    auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    std::printf("PLC wake-up latency, 2 s idle:     %llu cycles, mean %.1f us, max %.1f us, %llu overruns\n",
                static_cast<unsigned long long>(idle.cycles), us(idle.latency_mean_ns), us(idle.latency_max_ns),
                static_cast<unsigned long long>(idle.overruns));
    std::printf("PLC wake-up latency, during rounds: %llu cycles, mean %.1f us, max %.1f us, %llu overruns\n",
                static_cast<unsigned long long>(stats.cycles), us(stats.latency_mean_ns), us(stats.latency_max_ns),
                static_cast<unsigned long long>(stats.overruns));
    return 0;
}
