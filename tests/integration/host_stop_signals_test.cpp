// Stop signals against plc-host with every front end: whichever thread runs
// when a SIGTERM comes (the output writer started by an early line among
// them), the signal is a stop request and never kills the process. Every
// later SIGTERM during the stop is one more request, not a second kill.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "host_fixture.h"

namespace {

using namespace std::chrono;
using host_test::read_file;

class HostStopSignals : public host_test::HostFixture {};

TEST_F(HostStopSignals, SigtermEveryTwoMillisecondsAlwaysEndsWithTheSummaryAndTheSave) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    // 0.0.0.0 reaches the local broker, yet is no loopback name: the MQTT
    // front end prints its password warning before the runtime starts, the
    // earliest line plc-host can print.
    const std::string url = "mqtt://user:secret@0.0.0.0:" + std::to_string(broker().port());
    for (int run = 0; run < 3; ++run) {
        const std::string name = "host" + std::to_string(run);
        const auto work = dir() / name;
        std::filesystem::create_directory(work);
        auto host = start_host({"run", "--workdir", work.string(), "--mqtt", url, "--modbus", "0", "--web", "0",
                                "--web-token", "t0ken-for-the-test"},
                               name);
        const auto out = dir() / (name + ".out"), err = dir() / (name + ".err");
        const auto deadline = steady_clock::now() + seconds(20);
        while (read_file(out).empty() && read_file(err).empty() && host.running() && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_FALSE(read_file(out).empty() && read_file(err).empty()) << "no first line";
        // The stops come at different moments of the start in each run.
        std::this_thread::sleep_for(milliseconds(run * 150));
        const auto give_up = steady_clock::now() + seconds(30);
        while (host.running() && steady_clock::now() < give_up) {
            host.signal(SIGTERM);
            std::this_thread::sleep_for(milliseconds(2));
        }
        const int code = host.stop(0, seconds(1));
        const std::string said = read_file(out) + read_file(err);
        EXPECT_EQ(code, 0) << "run " << run << ":\n" << said;
        EXPECT_NE(said.find("summary: stopped by SIGTERM"), std::string::npos) << said;
        EXPECT_TRUE(std::filesystem::exists(work / "retain_buffer_file")) << said;
        const auto retain = host_test::run_host({"retain", "--workdir", work.string()}, dir(), seconds(20));
        EXPECT_EQ(retain.exit_code, 0) << retain.out << retain.err;
    }
}

}  // namespace

#endif
