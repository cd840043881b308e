// The records beside the core with the real library: a CRITICAL message of
// the PLC's own log raises a log alarm, and the historian records OUT_A's
// changes as the program makes them, through the core's subscriptions.
#include <gtest/gtest.h>

#if !defined(_WIN32) && defined(PLC_HOST_HAVE_RECORDS)

#include <string>

#include "host_runtime.h"
#include "polling.h"
#include "records.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

using namespace std::chrono_literals;

TEST(HostRecords, ACriticalLogMessageRaisesTheLogAlarmAndHistoryFollowsTheCore) {
    plc_test::TempWorkdir dir;
    host::RuntimeOptions o;
    o.lib = PLC_LIBRARY_PATH;
    o.plc_id = "56454C445241";
    o.trace_all = true;
    o.workdir = dir.path().string();
    host::HostRuntime rt(o);
    host::RecordsSettings settings;
    host::AlarmDefinition log_alarm;
    log_alarm.name = "PLC_CRITICAL";
    log_alarm.condition = host::AlarmCondition::log_critical;
    log_alarm.message = "the PLC said: {value}";
    settings.alarms.push_back(log_alarm);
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

}  // namespace

#endif
