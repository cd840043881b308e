// plc-host's messages to systemd, read from a notification socket of the
// test's own (NOTIFY_SOCKET), with a cycle count the test holds still or
// lets run: READY=1 only after the first cycle, WATCHDOG=1 while the count
// advances and none while it stands still, STOPPING=1 at the stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.h"
#include "service_notifier.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Every message that arrives within `d`, each split into its lines.
std::vector<std::string> collect(plc_test::NotifySocket &socket, std::chrono::milliseconds d) {
    std::vector<std::string> lines;
    const auto end = clock_type::now() + d;
    while (clock_type::now() < end) {
        const std::string msg = socket.receive();
        for (std::size_t at = 0; at < msg.size();) {
            std::size_t nl = msg.find('\n', at);
            std::string line = msg.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!line.empty()) lines.push_back(line);
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
    }
    return lines;
}

// Waits at most `limit` for `line`; true when it came.
bool wait_for(plc_test::NotifySocket &socket, const std::string &line, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end)
        for (const std::string &l : collect(socket, 50ms))
            if (l == line) return true;
    return false;
}

int count(const std::vector<std::string> &lines, const std::string &what) {
    int n = 0;
    for (const auto &l : lines) n += l == what;
    return n;
}

TEST(HostServiceNotifier, ReadyAfterTheFirstCycleWatchdogOnlyWhileCyclesAdvanceStoppingAtTheEnd) {
    if (!host::ServiceNotifier::wanted() && std::getenv("NOTIFY_SOCKET")) GTEST_SKIP() << "odd environment";
    plc_test::TempWorkdir dir;
    const std::string path = (dir.path() / "notify").string();
    plc_test::NotifySocket socket(path);
    ASSERT_TRUE(socket.bound());
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms while cycles advance
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    if (!host::ServiceNotifier::wanted()) GTEST_SKIP() << "plc-host is built without libsystemd";

    std::atomic<uint64_t> cycles{0};
    std::atomic<bool> advance{false}, done{false};
    std::thread plc([&] {
        while (!done.load()) {
            if (advance.load()) cycles.fetch_add(1);
            std::this_thread::sleep_for(10ms);
        }
    });
    host::ServiceNotifier notifier;
    notifier.start({[&] { return cycles.load(); }, [] { return false; },
                    [&] { return "cycles " + std::to_string(cycles.load()); }});

    // No cycle yet: neither ready nor a ping.
    auto before = collect(socket, 400ms);
    EXPECT_EQ(count(before, "READY=1"), 0);
    EXPECT_EQ(count(before, "WATCHDOG=1"), 0);

    advance = true;
    EXPECT_TRUE(wait_for(socket, "READY=1", 5000ms)) << "no READY=1 after the first cycle";
    EXPECT_TRUE(wait_for(socket, "WATCHDOG=1", 5000ms)) << "no ping while cycling";

    // A hung PLC: after the pings that were due for the last cycles, none.
    advance = false;
    collect(socket, 400ms);
    auto held = collect(socket, 800ms);
    EXPECT_EQ(count(held, "WATCHDOG=1"), 0) << "pinged while the cycle count stood still";

    advance = true;
    EXPECT_TRUE(wait_for(socket, "WATCHDOG=1", 5000ms)) << "no ping once cycling again";

    notifier.stop();
    EXPECT_TRUE(wait_for(socket, "STOPPING=1", 2000ms));
    done = true;
    plc.join();
    unsetenv("NOTIFY_SOCKET");
}

// A PLC stopped on purpose (the `stop` command) is not hung: pings go on.
TEST(HostServiceNotifier, APlcStoppedOnPurposeIsStillPinged) {
    plc_test::TempWorkdir dir;
    const std::string path = (dir.path() / "notify").string();
    plc_test::NotifySocket socket(path);
    ASSERT_TRUE(socket.bound());
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    if (!host::ServiceNotifier::wanted()) GTEST_SKIP() << "plc-host is built without libsystemd";
    host::ServiceNotifier notifier;
    notifier.start({[] { return uint64_t{5}; }, [] { return true; }, [] { return std::string("stopped"); }});
    EXPECT_TRUE(wait_for(socket, "READY=1", 5000ms));
    collect(socket, 300ms);
    EXPECT_TRUE(wait_for(socket, "WATCHDOG=1", 5000ms)) << "the pings stopped";
    notifier.stop();
    unsetenv("NOTIFY_SOCKET");
}

// Without NOTIFY_SOCKET nothing is started and nothing is sent.
TEST(HostServiceNotifier, SilentWithoutSystemd) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(host::ServiceNotifier::wanted());
    host::ServiceNotifier notifier;
    notifier.start({[] { return uint64_t{1}; }, [] { return false; }, [] { return std::string(); }});
    notifier.stop();
}

}  // namespace
