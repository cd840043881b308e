// plc-host's summary at the end of a run carries the task monitor's figures:
// its cycle count agrees with the cycles the host counted itself, and the
// latency and execution time lines are there with min <= mean <= max.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <csignal>
#include <cstdio>
#include <string>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

// The first line of `out` that starts (after blanks) with `label`.
std::string line_after(const std::string &out, const std::string &label) {
    for (const std::string &line : host_test::lines_of(out)) {
        size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, label.size(), label) == 0) return line.substr(at + label.size());
    }
    return {};
}

TEST(HostSummary, ShowsTheTaskMonitorOfTheRun) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto r = host_test::run_host({"run", "--for", "1s", "--plain"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;

    unsigned long long counted = 0, monitored = 0, overruns = 0;
    ASSERT_EQ(std::sscanf(line_after(r.out, "cycles run:").c_str(), "%llu", &counted), 1) << r.out;
    ASSERT_EQ(std::sscanf(line_after(r.out, "task monitor:").c_str(), "%llu cycles, %llu overruns", &monitored,
                          &overruns),
              2)
        << r.out;
    EXPECT_GT(monitored, 0u);
    // The host counts ticks from just after its start; the monitor from the
    // start itself, the final cycle included in both: at most one apart.
    EXPECT_LE(monitored > counted ? monitored - counted : counted - monitored, 1u) << r.out;

    for (const char *label : {"wake-up latency:", "execution time:", "program time:"}) {
        double min = -1, mean = -1, max = -1;
        ASSERT_EQ(std::sscanf(line_after(r.out, label).c_str(), " min %lf us, mean %lf us, max %lf us", &min, &mean,
                              &max),
                  3)
            << label << "\n" << r.out;
        EXPECT_GE(min, 0.0) << label;
        EXPECT_LE(min, mean) << label;
        EXPECT_LE(mean, max) << label;
    }
    // The hand-offs to the waiting debug thread: in some of the cycles at most.
    unsigned long long hand_offs = 0;
    double min = -1, mean = -1, max = -1;
    ASSERT_EQ(std::sscanf(line_after(r.out, "hand-off:").c_str(), " %llu cycles, min %lf us, mean %lf us, max %lf us",
                          &hand_offs, &min, &mean, &max),
              4)
        << r.out;
    EXPECT_LE(hand_offs, monitored);
    EXPECT_LE(min, mean);
    EXPECT_LE(mean, max);
}

// Ctrl-C and SIGTERM stop a run that has no end of its own: stopPLC, every
// host thread joined, the summary, exit code 0.
TEST(HostSummary, SigintAndSigtermStopARunCleanly) {
    SKIP_WITHOUT_HOST();
    for (auto [signo, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        plc_test::TempWorkdir dir;
        auto r = host_test::run_host({"run", "--plain"}, dir.path(), std::chrono::seconds(30), signo,
                                     std::chrono::milliseconds(1500));
        EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.err;
        EXPECT_NE(r.out.find(std::string("summary: stopped by ") + name), std::string::npos) << r.out;
        unsigned long long counted = 0;
        EXPECT_EQ(std::sscanf(line_after(r.out, "cycles run:").c_str(), "%llu", &counted), 1) << r.out;
        EXPECT_GT(counted, 0u) << name;
    }
}

}  // namespace

#endif
