// plc-host started in a terminal that goes away (the tmux session killed, as
// a closed ssh connection does): it ends as `quit` does, within seconds, with
// its final save, its traces closed (not rotated) and the work directory's
// lock released, so the next start works.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "temp_workdir.h"
#include "tmux_session.h"

namespace {

using namespace std::chrono;
using host_test::read_file;
using host_test::Tmux;

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The time from the first to the last time stamp of a VCD text, in ns.
long long vcd_span_ns(const std::string &vcd) {
    long long unit = 0, first = -1, last = -1;
    char name[8] = "";
    const auto scale = vcd.find("$timescale ");
    if (scale == std::string::npos || std::sscanf(vcd.c_str() + scale, "$timescale %lld %7s", &unit, name) != 2)
        return -1;
    const std::string u = name;
    unit *= u == "s" ? 1'000'000'000 : u == "ms" ? 1'000'000 : u == "us" ? 1'000 : 1;
    for (const auto &line : host_test::lines_of(vcd)) {
        if (line.size() < 2 || line[0] != '#') continue;
        const long long t = std::atoll(line.c_str() + 1);
        if (first < 0) first = t;
        last = t;
    }
    return first < 0 ? -1 : (last - first) * unit;
}

struct HangUpCase {
    const char *name;
    bool live;  // standard output on the terminal too: the live view and the line editor
};

class HostTerminalHangUp : public testing::TestWithParam<HangUpCase> {};

TEST_P(HostTerminalHangUp, EndsAsQuitDoesAndTheNextStartWorks) {
    SKIP_WITHOUT_HOST();
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    plc_test::TempWorkdir dir;
    const std::filesystem::path work = dir.path() / "work", out = dir.path() / "out.txt",
                                err = dir.path() / "err.txt", vcd = dir.path() / "trace.vcd";
    std::filesystem::create_directory(work);
    const std::string host = std::string(PLC_HOST_PATH);
    std::string command = "exec '" + host + "' run --workdir '" + work.string() + "' --trace FLIP --vcd '" +
                          vcd.string() + "' 2>'" + err.string() + "'";
    if (!GetParam().live) command += " >'" + out.string() + "'";
    Tmux tmux(dir.path());
    ASSERT_TRUE(tmux.start(120, 40, command));
    const pid_t pid = tmux.pane_pid();
    ASSERT_GT(pid, 0);

    // Running, with half a second of samples traced, before the terminal goes.
    const auto deadline = steady_clock::now() + seconds(20);
    auto running = [&] {
        if (!GetParam().live) return read_file(out).find("tick ") != std::string::npos;
        for (const auto &line : tmux.screen())
            if (line.find("plc>") == 0) return true;
        return false;
    };
    while (!running() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(running()) << read_file(err);
    if (GetParam().live) {
        // The view's header keeps where each front end is reached.
        auto header = [](const std::vector<std::string> &screen) {
            for (const auto &line : screen)
                if (line.find("front ends: terminal") == 0) return true;
            return false;
        };
        const auto screen = tmux.wait_for(header);
        EXPECT_TRUE(header(screen)) << screen.size() << " lines, first: " << (screen.empty() ? "" : screen[0]);
    }
    std::this_thread::sleep_for(milliseconds(500));

    tmux.run("kill-session");
    const auto gone_by = steady_clock::now() + seconds(10);
    while (!ended(pid) && steady_clock::now() < gone_by) std::this_thread::sleep_for(milliseconds(50));
    const bool gone = ended(pid);
    if (!gone) kill(pid, SIGKILL);  // never leave it spinning behind the test
    ASSERT_TRUE(gone) << "plc-host still runs 10 s after its terminal went away";

    const std::string said = read_file(err) + read_file(out);
    EXPECT_NE(said.find("the terminal went away"), std::string::npos) << said;
    EXPECT_EQ(said.find("reopened the trace files"), std::string::npos) << said;
    if (!GetParam().live) {
        EXPECT_NE(said.find("summary: stopped by terminal hang-up"), std::string::npos) << said;
    }
    // The trace was written to its end, never made anew at the hang-up: it
    // holds the samples of the whole run, most of the half second before
    // the kill at least (a trace made anew at the hang-up holds next to none).
    EXPECT_GE(vcd_span_ns(read_file(vcd)), 300'000'000) << read_file(vcd).substr(0, 600);

    // The retain file is whole and the lock is free: the next start works.
    const auto retain = host_test::run_host({"retain", "--workdir", work.string()}, dir.path(), seconds(20));
    EXPECT_EQ(retain.exit_code, 0) << retain.out << retain.err;
    const auto again = host_test::run_host({"run", "--for", "300ms", "--workdir", work.string()}, dir.path(),
                                           seconds(30));
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

INSTANTIATE_TEST_SUITE_P(Terminal, HostTerminalHangUp,
                         testing::Values(HangUpCase{"LiveViewAndEditor", true}, HangUpCase{"PlainLines", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

#endif
