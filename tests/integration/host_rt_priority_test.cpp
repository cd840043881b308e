// plc-host --rt-priority where real-time priority is not permitted: one line
// says so and why, and the PLC runs on at its normal priority.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

TEST(HostRtPriority, NotPermittedGetsOneLineAndTheRunGoesOn) {
    SKIP_WITHOUT_HOST();
    // Processes started from here may not raise a thread to real time: no
    // real-time allowance, and (for root) no CAP_SYS_NICE after exec. This
    // test runs in a process of its own, so the change ends with it.
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0), 0);
    }

    plc_test::TempWorkdir dir;
    auto r = host_test::run_host({"run", "--for", "1s", "--plain", "--trace", "FLIP", "--rt-priority", "10"},
                                 dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // plc-host's own lines (a sanitizer build adds its leak report's summary).
    std::vector<std::string> lines;
    for (const std::string &line : host_test::lines_of(r.err))
        if (line.rfind("plc-host:", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("cannot give the PLC thread real-time priority 10"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("needs root or CAP_SYS_NICE"), std::string::npos) << lines[0];
    // The run went on: cycles counted, FLIP seen changing.
    unsigned long long cycles = 0;
    auto at = r.out.find("cycles run:");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "cycles run: %llu", &cycles), 1);
    EXPECT_GT(cycles, 5u);
    EXPECT_NE(r.out.find(" FLIP TRUE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" FLIP FALSE"), std::string::npos) << r.out;
}

}  // namespace

#endif
