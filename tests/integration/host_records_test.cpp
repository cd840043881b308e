// Alarms and history with the real library, as users run plc-host: an alarm
// on OUT_A raised and cleared in the program's rhythm and published on MQTT,
// its state back after a restart and acknowledged over MQTT; the history
// through a restart and a kill -9 (no committed row lost, the database
// opens), and a file-size limit that fails the history's writes while the
// PLC cycles on and says so once.
#include <gtest/gtest.h>

#if !defined(_WIN32) && __has_include(<nlohmann/json.hpp>)


#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host_fixture.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::Process;
using mqtt_test::Watcher;

class HostAlarms : public host_test::HostFixture {};
class HostHistory : public host_test::HostFixture {};

#define SKIP_WITHOUT_RECORDS() \
    SKIP_WITHOUT_HOST();       \
    if (!PLC_HOST_HAS_RECORDS) GTEST_SKIP() << "plc-host is built without SQLite (libsqlite3-dev)"

const char *alarm_config = R"([[alarm]]
name = "OUT_A_ON"
variable = "OUT_A"
severity = "high"
message = "OUT_A is {value}"
)";

nlohmann::json last_alarm(const std::vector<mqtt_test::Message> &messages, const std::string &topic) {
    nlohmann::json last = nlohmann::json::object();
    for (const auto &m : messages)
        if (m.topic == topic) {
            auto j = nlohmann::json::parse(m.payload, nullptr, false);
            if (j.is_object()) last = j;
        }
    return last;
}

TEST_F(HostAlarms, OutARaisedAndClearedInTheProgramsRhythmThenBackAfterARestartAndAcknowledgedOverMqtt) {
    SKIP_WITHOUT_RECORDS();
    if (!mqtt_test::have_peers()) GTEST_SKIP() << "mosquitto or python3-paho-mqtt missing";
    std::ofstream(dir() / "plc.toml") << alarm_config;
    ASSERT_BROKER();
    const std::string prefix = "plc-veldra/56454C445241";
    const std::string topic = prefix + "/alarms/OUT_A_ON";
    {
        // OUT_A is on for 3 s from about 1 s after a fresh start.
        Watcher watch = watcher(prefix + "/alarms/#", 120, "first");  // ended with the block
        ASSERT_TRUE(watch.wait_subscribed());
        Process host = start_host({"run", "--config", "plc.toml", "--for", "10s", "--mqtt", broker().url()}, "first-host");
        ASSERT_TRUE(plc_test::eventually([&] { return last_alarm(watch.messages(), topic).value("event", "") == "cleared"; },
                                         60s))
            << host_test::read_file(dir() / "first-host.err");
        EXPECT_EQ(host.stop(SIGTERM), 0);
        std::vector<nlohmann::json> events;
        for (const auto &m : watch.messages())
            if (m.topic == topic) events.push_back(nlohmann::json::parse(m.payload));
        // At connect: the state (normal, no event); then raised, then cleared.
        std::vector<std::string> seen;
        uint32_t raised_tick = 0, cleared_tick = 0, raised_gap = 0, cleared_gap = 0;
        for (const auto &e : events) {
            if (!e.contains("event")) continue;
            seen.push_back(e["event"].get<std::string>() + " " + e["state"].get<std::string>());
            if (e["event"] == "raised") {
                raised_tick = e["tick"];
                raised_gap = e.value("gap_cycles", 0u);
            }
            if (e["event"] == "cleared") {
                cleared_tick = e["tick"];
                cleared_gap = e.value("gap_cycles", 0u);
            }
        }
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0], "raised active-unacknowledged");
        EXPECT_EQ(seen[1], "cleared cleared-unacknowledged");
        // OUT_A is on for 3 s of the PLC's clock, about 150 cycles; how many
        // exactly depends on how late the cycles ran (and the host sees a
        // change at the first sample after it: gap_cycles later at most), so
        // only the order is asserted.
        EXPECT_GT(cleared_tick, raised_tick) << "raised at tick " << raised_tick << " (gap " << raised_gap
                                             << "), cleared at " << cleared_tick << " (gap " << cleared_gap << ")";
        EXPECT_EQ(last_alarm(watch.messages(), topic).value("message", ""), "OUT_A is FALSE");
    }
    // Restarted with OUT_A held off: the alarm comes back as it was left,
    // waiting for an acknowledgement, which comes over MQTT.
    Watcher watch = watcher(prefix + "/#", 120, "second");  // ended with the test
    ASSERT_TRUE(watch.wait_subscribed());
    Process host = start_host({"run", "--config", "plc.toml", "--for", "10s", "--force", "OUT_A=FALSE", "--mqtt",
                               broker().url(), "--mqtt-commands"},
                              "second-host");
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            for (const auto &m : watch.messages())
                if (m.topic == prefix + "/status" && m.payload == "online") return true;
            return false;
        },
        60s));
    auto restored = last_alarm(watch.messages(), topic);
    EXPECT_EQ(restored.value("state", ""), "cleared-unacknowledged") << restored.dump();
    mqtt_test::publish(broker().port(), prefix + "/cmd/ack", "OUT_A_ON");
    ASSERT_TRUE(plc_test::eventually([&] { return last_alarm(watch.messages(), topic).value("event", "") == "acknowledged"; },
                                     60s))
        << host_test::read_file(dir() / "second-host.err");
    const auto acked = last_alarm(watch.messages(), topic);
    EXPECT_EQ(acked["state"], "normal");
    EXPECT_EQ(acked["who"], "mqtt");
    EXPECT_EQ(acked["ack_user"], "mqtt");
    const auto result = last_alarm(watch.messages(), prefix + "/cmd/result");
    EXPECT_EQ(result.value("ok", false), true) << result.dump();
    EXPECT_EQ(host.stop(SIGTERM), 0);
}

const char *history_config = R"([history]
vars = ["OUT_A", "FLIP", "TOF1.ET"]
heartbeat = "1s"
batch_interval = "100ms"
)";

std::size_t rows_of(const std::filesystem::path &dir, const char *name) {
    auto r = host_test::run_host({"history", name, "--since", "1h", "--csv", "--config", "plc.toml"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = host_test::lines_of(r.out);
    return lines.empty() ? 0 : lines.size() - 1;  // less the header
}

TEST_F(HostHistory, RowsSurviveARestartAndAKillAndTheDatabaseOpensAfterIt) {
    SKIP_WITHOUT_RECORDS();
    std::ofstream(dir() / "plc.toml") << history_config;
    auto first = host_test::run_host({"run", "--config", "plc.toml", "--plain", "--trace", "", "--for", "1500ms"},
                                     dir());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::size_t after_first = rows_of(dir(), "FLIP");
    ASSERT_GT(after_first, 10u) << "FLIP changes every cycle";

    Process host = start_host({"run", "--config", "plc.toml", "--plain", "--trace", ""}, "killed");
    std::size_t committed = 0;
    ASSERT_TRUE(plc_test::eventually([&] { return (committed = rows_of(dir(), "FLIP")) > after_first + 20; }, 20s));
    EXPECT_EQ(host.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_GE(rows_of(dir(), "FLIP"), committed) << "a committed row was lost";

    auto third = host_test::run_host({"run", "--config", "plc.toml", "--plain", "--trace", "", "--for", "1s"}, dir());
    ASSERT_EQ(third.exit_code, 0) << third.err;
    EXPECT_GT(rows_of(dir(), "FLIP"), committed);
    auto json = host_test::run_host({"history", "OUT_A", "--since", "1h", "--json", "--config", "plc.toml"}, dir());
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_EQ(doc["name"], "OUT_A");
    EXPECT_GE(doc["points"].size(), 3u) << "a heartbeat row at least every second";
}

// Under a file-size limit the history's log file soon cannot grow: each
// failed batch stays queued, the failure is said once, the PLC cycles on.
TEST_F(HostHistory, AFullDiskIsSaidOnceAndThePlcCyclesOn) {
    SKIP_WITHOUT_RECORDS();
    std::ofstream(dir() / "plc.toml") << "[history]\nvars = \"*\"\nbatch_interval = \"50ms\"\n";
    const auto r = host_test::run_host_with_file_limit(
        {"run", "--config", "plc.toml", "--plain", "--trace", "", "--for", "3s"}, 200'000);
    const std::string &text = r.out;
    ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << text;
    std::size_t said = 0;
    for (auto at = text.find("history: cannot write"); at != std::string::npos; at = text.find("history: cannot write", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << text;
    const auto cycles = text.find("cycles run:");
    ASSERT_NE(cycles, std::string::npos) << text;
    EXPECT_GT(std::stoul(text.substr(cycles + 11)), 50u) << "the PLC cycled on: " << text;
}

}  // namespace

#endif
