// MQTT commands act with the role the configuration gives them: a viewer's
// force is refused on cmd/result, saying who was refused, and recorded.
#include <gtest/gtest.h>

#if !defined(_WIN32) && __has_include(<nlohmann/json.hpp>)

#include "audit_database.h"
#include "host_fixture.h"

namespace {

using namespace mqtt_test;
using namespace std::chrono_literals;

const std::string prefix = "plc-veldra/56454C445241";

class HostAuditMqtt : public host_test::HostFixture {};

TEST_F(HostAuditMqtt, AViewersForceIsRefusedOnCmdResultAndRecorded) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/cmd/result", 1);
    ASSERT_TRUE(watch.wait_subscribed());
    Process host = start_host({"run", "--for", "20s", "--mqtt", broker().url(), "--mqtt-commands", "--mqtt-role", "viewer"});
    // Until plc-host is subscribed, a command is lost: send until one is answered.
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            publish(broker().port(), prefix + "/cmd/force/FLIP", "TRUE");
            return !watch.messages().empty();
        },
        15s));
    auto all = watch.finish();
    host.stop(SIGTERM, 30s);
    ASSERT_FALSE(all.empty());
    const auto j = nlohmann::json::parse(all[0].payload, nullptr, false);
    EXPECT_EQ(j["ok"], false) << all[0].payload;
    EXPECT_EQ(j["error"], "refused: mqtt (viewer) may not force FLIP") << all[0].payload;
    host::records::SqliteDatabase db;
    ASSERT_EQ(db.open((dir() / "audit.db").string(), true), "");
    std::vector<host::records::AuditRecord> rows;
    std::string error;
    ASSERT_TRUE(host::records::query_audit(db, {}, rows, error)) << error;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].event.who, "mqtt");
    EXPECT_EQ(rows[0].event.action, "force");
    EXPECT_EQ(rows[0].event.result, "refused: role viewer");
}

}  // namespace

#endif
