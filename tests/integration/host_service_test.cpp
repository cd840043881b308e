// plc-host as a service, run as systemd or an operator would run it: one
// instance per work directory, the retain report before the start, and the
// messages to systemd on a notification socket of the test's own.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "host_process.h"
#include "notify_socket.h"
#include "polling.h"
#include "temp_workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(HostService, ASecondInstanceInTheSameWorkDirectoryIsRefusedAndChangesNothing) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    fs::create_directory("plc");
    auto first = std::async(std::launch::async,
                            [&] { return host_test::run_host({"run", "--for", "4s", "--workdir", "plc"}, dir.path()); });
    // The first has its lock and has saved once.
    ASSERT_TRUE(plc_test::eventually([&] { return fs::exists(dir.path() / "plc/retain_buffer_file"); }));
    const std::string pid = host_test::read_file("plc/plc-host.lock");
    ASSERT_FALSE(pid.empty());
    auto second = host_test::run_host({"run", "--for", "1s", "--workdir", "plc"}, dir.path());
    EXPECT_NE(second.exit_code, 0);
    EXPECT_TRUE(contains(second.err, "another plc-host (process " + pid.substr(0, pid.find('\n')) + ") runs in "))
        << second.err;
    EXPECT_FALSE(contains(second.out, "summary:")) << "the second instance ran a PLC";
    EXPECT_EQ(host_test::read_file("plc/plc-host.lock"), pid) << "the lock file was changed";
    auto r = first.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(HostService, InstancesInTwoWorkDirectoriesRunSideBySide) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    fs::create_directory("a");
    fs::create_directory("b");
    auto a = std::async(std::launch::async,
                        [&] { return host_test::run_host({"run", "--for", "1s", "--workdir", "a"}, dir.path()); });
    auto b = host_test::run_host({"run", "--for", "1s", "--workdir", "b"}, dir.path());
    auto ra = a.get();
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
}

// The report before the start and what the library then did agree: values
// from the backup (the library logs no "defaults used"), or defaults.
TEST(HostService, TheRetainReportSaysWhereTheValuesCameFrom) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto run = [&] { return host_test::run_host({"run", "--for", "300ms", "--trace", ""}, dir.path()); };
    auto none = run();
    EXPECT_TRUE(contains(none.out, "retain: no usable retain file, defaults used (retain_buffer_file: missing; "
                                   "retain_buffer_file.bak: missing)"))
        << none.out;
    EXPECT_TRUE(contains(none.out, "RETAIN memory invalid - defaults used"));

    auto main = run();
    EXPECT_TRUE(contains(main.out, "retain: values from retain_buffer_file\n")) << main.out;
    EXPECT_FALSE(contains(main.out, "RETAIN memory invalid"));

    // A bit of the main file's values flipped: its checksum fails.
    std::string bytes = host_test::read_file("retain_buffer_file");
    ASSERT_GT(bytes.size(), 12u);
    bytes[bytes.size() - 5] ^= 1;
    std::ofstream("retain_buffer_file", std::ios::binary) << bytes;
    auto backup = run();
    EXPECT_TRUE(contains(backup.out, "retain: values from retain_buffer_file.bak (retain_buffer_file: bad checksum)"))
        << backup.out;
    EXPECT_FALSE(contains(backup.out, "RETAIN memory invalid"));
}

// Everything `socket` receives until `done` is true, and 200 ms more.
std::string read_until(plc_test::NotifySocket &socket, const std::function<bool()> &done) {
    std::string all;
    auto drain_end = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < drain_end) {
        const std::string msg = socket.receive();
        if (!msg.empty()) all.append(msg).push_back('\n');
        if (drain_end == std::chrono::steady_clock::time_point::max() && done())
            drain_end = std::chrono::steady_clock::now() + 200ms;
    }
    return all;
}

TEST(HostService, TellsSystemdReadyPingsTheWatchdogAndSaysStopping) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    plc_test::NotifySocket socket((dir.path() / "notify").string());
    ASSERT_TRUE(socket.bound());
    setenv("NOTIFY_SOCKET", (dir.path() / "notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);  // no WATCHDOG_PID: systemd's own form for a forked child
    auto host = std::async(std::launch::async, [&] { return host_test::run_host({"run", "--for", "2s"}, dir.path()); });
    const std::string said = read_until(socket, [&] { return host.wait_for(0s) == std::future_status::ready; });
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    auto r = host.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto ready = said.find("READY=1"), ping = said.find("WATCHDOG=1"), stopping = said.find("STOPPING=1");
    ASSERT_NE(ready, std::string::npos) << said;
    EXPECT_TRUE(contains(said, "STATUS=running, ")) << said;
    ASSERT_NE(ping, std::string::npos) << said;
    ASSERT_NE(stopping, std::string::npos) << said;
    EXPECT_GT(stopping, ready);
    EXPECT_EQ(said.rfind("WATCHDOG=1") < stopping, true) << "a ping after STOPPING=1";
}

// Log rotation: the trace files are moved away, SIGHUP makes them anew, and
// both pieces are whole files (a header each, values in each).
TEST(HostService, SighupReopensTheTraceFiles) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto host = std::async(std::launch::async, [&] {
        return host_test::run_host({"run", "--for", "4s", "--vcd", "t.vcd", "--csv", "t.csv"}, dir.path());
    });
    // Running, with a few samples in the first pieces.
    ASSERT_TRUE(plc_test::eventually([&] {
        return fs::exists(dir.path() / "t.csv") && !host_test::read_file(dir.path() / "plc-host.lock").empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::rename(dir.path() / "t.vcd", dir.path() / "t.vcd.1");
    fs::rename(dir.path() / "t.csv", dir.path() / "t.csv.1");
    // The host's process id, from its lock file.
    const pid_t pid = static_cast<pid_t>(std::stol(host_test::read_file(dir.path() / "plc-host.lock")));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(plc_test::eventually([&] { return fs::exists(dir.path() / "t.csv"); }, std::chrono::seconds(10)));
    auto r = host.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "SIGHUP reopened the trace files")) << r.out;
    for (const char *f : {"t.vcd", "t.vcd.1"}) {
        const std::string vcd = host_test::read_file(dir.path() / f);
        EXPECT_TRUE(contains(vcd, "$enddefinitions $end")) << f;
        EXPECT_TRUE(contains(vcd, "\n#")) << f << ": no value changes";
    }
    for (const char *f : {"t.csv", "t.csv.1"}) {
        const auto lines = host_test::lines_of(host_test::read_file(dir.path() / f));
        ASSERT_GE(lines.size(), 2u) << f;
        EXPECT_EQ(lines[0].rfind("tick,time_ms", 0), 0u) << f;
    }
}

// A SIGHUP with no rename before it (a rotation tool that copies, or a
// stray signal) loses nothing: the files go on, one header each, every
// sample written before the signal still there.
TEST(HostService, SighupWithoutRenameKeepsEverySample) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto host = std::async(std::launch::async, [&] {
        return host_test::run_host({"run", "--for", "8s", "--vcd", "t.vcd", "--csv", "t.csv"}, dir.path());
    });
    // The first data line, once it is on disk (the file is buffered: a few
    // seconds of samples).
    std::string first;
    ASSERT_TRUE(plc_test::eventually([&] {
        const auto lines = host_test::lines_of(host_test::read_file(dir.path() / "t.csv"));
        if (lines.size() < 3 || host_test::read_file(dir.path() / "plc-host.lock").empty()) return false;
        first = lines[1];
        return true;
    }, std::chrono::seconds(20)));
    const pid_t pid = static_cast<pid_t>(std::stol(host_test::read_file(dir.path() / "plc-host.lock")));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    auto r = host.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "SIGHUP reopened the trace files")) << r.out;
    const auto lines = host_test::lines_of(host_test::read_file(dir.path() / "t.csv"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], first) << "the samples before the signal are kept";
    std::size_t headers = 0;
    long last_tick = -1;
    for (const std::string &l : lines) {
        if (l.rfind("tick,time_ms", 0) == 0) {
            ++headers;
            continue;
        }
        const long tick = std::stol(l.substr(0, l.find(',')));
        EXPECT_GT(tick, last_tick) << "one run of samples, in order";
        last_tick = tick;
    }
    EXPECT_EQ(headers, 1u);
    const std::string vcd = host_test::read_file(dir.path() / "t.vcd");
    EXPECT_EQ(vcd.find("$enddefinitions"), vcd.rfind("$enddefinitions")) << "one VCD header";
    EXPECT_NE(vcd.find("$dumpvars"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "t.csv.1"));
}

}  // namespace

#endif
