// plc-host --plc-cpu N: the PLC thread alone on CPU N, every other thread of
// plc-host (front ends, debug and Python threads, the retain writer) on the
// other CPUs it may use; a CPU it may not use, or the only one, is refused
// before the PLC starts.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

std::set<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.insert(c);
    return cpus;
}

// "0-2,5" as /proc/PID/task/TID/status writes Cpus_allowed_list.
std::set<int> parse_cpu_list(const std::string &text) {
    std::set<int> cpus;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        const size_t dash = part.find('-');
        const int first = std::stoi(part.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int c = first; c <= last; ++c) cpus.insert(c);
        at = end + 1;
    }
    return cpus;
}

// Each thread's allowed CPUs, by thread id.
std::vector<std::pair<std::string, std::set<int>>> thread_placements(pid_t pid) {
    std::vector<std::pair<std::string, std::set<int>>> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                const size_t value = line.find_first_not_of(" \t", sizeof "Cpus_allowed_list:" - 1);
                threads.emplace_back(task.path().filename().string(), parse_cpu_list(line.substr(value)));
            }
    }
    return threads;
}

TEST(HostPlcCpu, ThePlcThreadRunsAloneOnItsCpuAndEveryOtherThreadOnTheOthers) {
    SKIP_WITHOUT_HOST();
    const std::set<int> allowed = allowed_cpus();
    if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs";
    const int plc_cpu = *allowed.rbegin();
    std::set<int> others = allowed;
    others.erase(plc_cpu);

    plc_test::TempWorkdir dir;
    const host_test::HostOutputFiles files;
    // The web front end too: its threads are made after the PLC starts.
    host_test::Process host = files.start(
        {"run", "--plain", "--plc-cpu", std::to_string(plc_cpu), "--web", "127.0.0.1:0"}, dir.path());
    const std::string said = "PLC thread runs on CPU " + std::to_string(plc_cpu);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // only a hang reaches it
    while (host.running() && std::chrono::steady_clock::now() < end &&
           (host_test::read_file(files.out) + host_test::read_file(files.err)).find("web: http") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(host.running()) << host_test::read_file(files.err);
    const auto threads = thread_placements(host.pid());
    host_test::HostRun r;
    r.exit_code = host.stop(SIGTERM);
    files.collect(r);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err;

    // One thread on the PLC's CPU alone (the PLC thread), the others, more
    // than the main thread, off it on every other CPU.
    size_t on_plc_cpu = 0;
    for (const auto &[tid, cpus] : threads) {
        if (cpus == std::set<int>{plc_cpu})
            ++on_plc_cpu;
        else
            EXPECT_EQ(cpus, others) << "thread " << tid;
    }
    EXPECT_EQ(on_plc_cpu, 1u);
    EXPECT_GT(threads.size(), 4u);
}

TEST(HostPlcCpu, ACpuPlcHostMayNotUseOrItsOnlyCpuIsRefusedBeforeTheStart) {
    SKIP_WITHOUT_HOST();
    const std::set<int> allowed = allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    int outside = 0;
    while (allowed.count(outside)) ++outside;
    const int only = *allowed.begin();
    struct Case {
        int cpu;
        bool alone;  // plc-host may use that CPU only
        const char *said;
    };
    const Case cases[] = {
        {outside, false, "not a CPU plc-host may run on"},
        {only, true, "it is the only CPU plc-host may use"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        cpu_set_t mine, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
        CPU_ZERO(&one);
        CPU_SET(c.cpu, &one);
        // plc-host inherits this thread's placement at its fork.
        if (c.alone) {
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        }
        plc_test::TempWorkdir dir;
        const host_test::HostOutputFiles files;
        host_test::Process host = files.start({"run", "--plain", "--for", "1s", "--plc-cpu", std::to_string(c.cpu)},
                                              dir.path());
        if (c.alone) {
            ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
        }
        host_test::HostRun r;
        r.exit_code = host.stop(0, std::chrono::seconds(40));
        files.collect(r);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("--plc-cpu " + std::to_string(c.cpu) + ": " + c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("cycles run"), std::string::npos) << r.out;  // the PLC never started
    }
}

}  // namespace

#endif
