// audit_throughput: forces per second through plc-host's core with the
// audit trail, without it, and bare SQLite inserts of the same records with
// the same settings (WAL, synchronous=FULL, one transaction per record as a
// lone caller needs), in the same run and the same directory.
//
// Forces come from CALLERS threads at once (a front end each); each waits
// for its force to be reported done, as front ends do. With one caller every
// force costs one commit (one fsync); with more, the writer commits what is
// queued together, so a force costs at most one fsync.
//
//   audit_throughput [FORCES [CALLERS]]     (default 2000 forces, 1 and 4 callers)
// Run in a directory on the disk to measure (the current one). A program
// that measures; it passes or fails on nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audit_chain.h"
#include "audit_database.h"
#include "audit_trail.h"
#include "host_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double forces_per_second(host::HostRuntime &rt, int forces, int callers) {
    std::atomic<int> next{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            const host::Origin who{"bench " + std::to_string(c)};
            for (int i; (i = next.fetch_add(1)) < forces;) rt.force(who, "OUT_B", i % 2 ? "TRUE" : "FALSE");
        });
    for (auto &t : threads) t.join();
    return forces / seconds_since(t0);
}

double bare_inserts_per_second(const std::string &dir, int records) {
    host::records::SqliteDatabase db;
    db.open(dir + "/bare.db");
    host::records::prepare_audit_database(db);
    host::records::AuditKey key{};
    host::AuditEvent e{0, "bench", "bench 0", "force", "OUT_B", "FALSE", "TRUE", "ok"};
    const auto t0 = Clock::now();
    for (int i = 0; i < records; ++i) {
        e.time_ms = 1'800'000'000'000 + i;
        int64_t seq;
        std::string mac;
        host::records::append_audit_records(db, key, {e}, seq, mac);
    }
    return records / seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
    const int forces = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<int> callers = {1, 4};
    if (argc > 2) callers = {std::atoi(argv[2])};
    const std::string dir = std::filesystem::absolute("audit-bench-" + std::to_string(getpid())).string();
    std::filesystem::create_directory(dir);

    host::RuntimeOptions o;
    o.lib = PLC_LIBRARY_PATH;
    o.plc_id = "56454C445241";
    o.workdir = dir;
    host::HostRuntime rt(o);
    host::records::AuditTrail trail({dir, 0, nullptr, nullptr, 0});
    std::string error;
    if (!trail.open(error) || !rt.start(error)) {
        std::fprintf(stderr, "audit_throughput: %s\n", error.c_str());
        return 1;
    }
    // Rounds take turns, so that the disk's and the machine's noise falls on
    // every leg alike; the median of the ratios is the figure.
    constexpr int rounds = 5;
    std::printf("%d forces (or inserts) a leg, %d rounds taking turns; per second\n", forces, rounds);
    for (int c : callers) {
        std::vector<double> ratios;
        double bare_sum = 0, with_sum = 0, without_sum = 0;
        for (int r = 0; r < rounds; ++r) {
            const double bare = bare_inserts_per_second(dir, forces);
            const double without = forces_per_second(rt, forces, c);
            rt.set_audit(&trail);  // only while no command runs
            const double with = forces_per_second(rt, forces, c);
            rt.set_audit(nullptr);
            ratios.push_back(with / bare);
            bare_sum += bare, with_sum += with, without_sum += without;
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%d caller%s: bare SQLite %8.0f, without audit %10.0f, with audit %8.0f; median ratio to bare %.2fx\n",
                    c, c > 1 ? "s" : " ", bare_sum / rounds, without_sum / rounds, with_sum / rounds,
                    ratios[rounds / 2]);
    }
    rt.stop();
    trail.close();
    std::filesystem::remove_all(dir);
    return 0;
}
