// The records beside the core with the real library: a CRITICAL message of
// the PLC's own log raises a log alarm, and the historian records OUT_A's
// changes as the program makes them, through the core's subscriptions; an
// alarm's transitions made before the MQTT client starts reach the broker.
#include <gtest/gtest.h>

#if !defined(_WIN32) && defined(PLC_HOST_HAVE_RECORDS)

#include <atomic>
#include <ctime>
#include <string>

#include "host_fixture.h"
#include "host_platform.h"
#include "host_runtime.h"
#if defined(PLC_HOST_HAVE_MQTT)
#include "mqtt_front_end.h"
#endif
#include "polling.h"
#include "records.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

using namespace std::chrono_literals;

host::RuntimeOptions runtime_options(const std::filesystem::path &dir) {
    host::RuntimeOptions o;
    o.lib = PLC_LIBRARY_PATH;
    o.plc_id = "56454C445241";
    o.trace_all = true;
    o.workdir = dir.string();
    return o;
}

host::AlarmDefinition log_alarm() {
    host::AlarmDefinition a;
    a.name = "PLC_CRITICAL";
    a.condition = host::AlarmCondition::log_critical;
    a.message = "the PLC said: {value}";
    return a;
}

TEST(HostRecords, ACriticalLogMessageRaisesTheLogAlarmAndHistoryFollowsTheCore) {
    plc_test::TempWorkdir dir;
    host::HostRuntime rt(runtime_options(dir.path()));
    host::RecordsSettings settings;
    settings.alarms.push_back(log_alarm());
    settings.history.on = true;
    settings.history.vars = {{*host::find_variable("FLIP"), 0, 0}};
    settings.history.batch_ms = 50;
    host::records::Records records(rt, settings, dir.path().string(), {});
    std::string error;
    ASSERT_TRUE(records.start(error)) << error;
    ASSERT_TRUE(rt.start(error)) << error;

    EXPECT_TRUE(rt.log(host::Origin{"test"}, 0, "pump 3 overtemperature").ok());
    ASSERT_TRUE(plc_test::eventually([&] { return records.alarms()[0].state == host::AlarmState::cleared_unacknowledged; }, 20s));
    EXPECT_EQ(records.alarms()[0].message, "the PLC said: pump 3 overtemperature");
    EXPECT_TRUE(rt.log(host::Origin{"test"}, 1, "only a warning").ok());

    std::vector<host::HistoryPoint> points;
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            return records.history("FLIP", 0, INT64_MAX, 1000, points, error) && points.size() >= 10;
        },
        20s))
        << error;
    // FLIP inverts on every cycle: consecutive rows alternate.
    for (std::size_t k = 1; k < points.size() && k < 10; ++k) EXPECT_NE(points[k].value, points[k - 1].value) << k;
    rt.stop();
    records.stop();
    const auto transitions = records.alarm_history(0, INT64_MAX, 10);
    ASSERT_EQ(transitions.size(), 2u) << "the warning raised nothing";
    EXPECT_EQ(transitions[1].event, "raised");
    EXPECT_EQ(transitions[0].event, "cleared");
}

#if defined(PLC_HOST_HAVE_MQTT) && defined(PLC_TEST_HAVE_MQTT_WATCHER)
class HostRecordsOverMqtt : public host_test::HostFixture {};

// plc-host's order: the records prepared, the MQTT front end prepared, the
// runtime started, then the client started. An alarm raised and cleared in
// between (a slow start, the first cycles) is published with its events once
// the client is connected, not only as the state it has come to.
TEST_F(HostRecordsOverMqtt, TransitionsMadeBeforeTheClientStartsArePublishedAsEvents) {
    if (!mqtt_test::have_peers()) GTEST_SKIP() << "mosquitto or python3-paho-mqtt missing";
    // As plc-host's main does before any thread: the C library's time zone
    // set up once here, not by the first time stamp of the MQTT thread
    // while the Python thread's interpreter reads its names.
    host::platform::local_time(std::time(nullptr));
    ASSERT_BROKER();
    const std::string topic = "plc-veldra/56454C445241/alarms/PLC_CRITICAL";
    mqtt_test::Watcher watch = watcher(topic, 30);
    ASSERT_TRUE(watch.wait_subscribed());

    host::HostRuntime rt(runtime_options(dir()));
    host::RecordsSettings settings;
    settings.alarms.push_back(log_alarm());
    host::records::Records records(rt, settings, dir().string(), {});
    std::string error;
    ASSERT_TRUE(records.start(error)) << error;
    host::set_records_access(&records);
    struct AccessGone {
        ~AccessGone() { host::set_records_access(nullptr); }
    } access_gone;
    host::mqtt::Settings ms;
    ms.url = broker().url();
    host::mqtt::FrontEnd mqtt(rt, ms, {});
    ASSERT_TRUE(mqtt.attach(error)) << error;
    // Delivered to the subscribers in the order they came: once this one has
    // both transitions, every subscriber made before it has them too.
    std::atomic<int> delivered{0};
    const uint64_t counting = records.subscribe_alarms([&](const host::AlarmTransition &) { ++delivered; });
    ASSERT_TRUE(rt.start(error)) << error;

    EXPECT_TRUE(rt.log(host::Origin{"test"}, 0, "pump 3 overtemperature").ok());
    ASSERT_TRUE(plc_test::eventually([&] { return delivered.load() == 2; }, 20s)) << delivered.load();
    ASSERT_EQ(records.alarms()[0].state, host::AlarmState::cleared_unacknowledged);
    ASSERT_TRUE(mqtt.start(error)) << error;

    std::vector<std::string> events;
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            events.clear();
            for (const auto &m : watch.messages()) {
                auto j = nlohmann::json::parse(m.payload, nullptr, false);
                if (m.topic == topic && j.is_object() && j.contains("event"))
                    events.push_back(j["event"].get<std::string>() + " " + j["state"].get<std::string>());
            }
            return events.size() >= 2;
        },
        20s))
        << "events seen: " << testing::PrintToString(events);
    EXPECT_EQ(events[0], "raised active-unacknowledged");
    EXPECT_EQ(events[1], "cleared cleared-unacknowledged");
    mqtt.stop();
    records.unsubscribe_alarms(counting);
    rt.stop();
    records.stop();
}
#endif

}  // namespace

#endif
