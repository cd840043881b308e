// MQTT commands act with the role the configuration gives them: a viewer's
// force is refused on cmd/result, saying who was refused, and recorded. With
// [mqtt] require_credentials, a command (a force, a release, an alarm's
// acknowledgement) with a user's API key or name and password acts with that
// user's role and is recorded as "mqtt USER"; wrong credentials and none at
// all are refused on cmd/result and recorded; no secret reaches the audit
// trail, the answers or the log.
#include <gtest/gtest.h>

#if !defined(_WIN32) && __has_include(<nlohmann/json.hpp>)

#include <algorithm>
#include <fstream>
#include <sstream>

#include "audit_database.h"
#include "audit_records.h"
#include "host_fixture.h"

namespace {

using namespace mqtt_test;
using namespace std::chrono_literals;

const std::string prefix = "plc-veldra/56454C445241";

class HostAuditMqtt : public host_test::HostFixture {};

TEST_F(HostAuditMqtt, AViewersForceIsRefusedOnCmdResultAndRecorded) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/cmd/result", 120);  // ended at the first answer
    ASSERT_TRUE(watch.wait_subscribed());
    Process host = start_host({"run", "--for", "120s", "--mqtt", broker().url(), "--mqtt-commands", "--mqtt-role", "viewer"});
    // Until plc-host is subscribed, a command is lost: send until one is answered.
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            publish(broker().port(), prefix + "/cmd/force/FLIP", "TRUE");
            return !watch.messages().empty();
        },
        60s));
    auto all = watch.finish_when([](const std::vector<mqtt_test::Message> &seen) { return !seen.empty(); });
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

TEST_F(HostAuditMqtt, CommandsWithAUsersCredentialsActWithItsRoleAndTheRestAreRefusedAndRecorded) {
    SKIP_WITHOUT_MQTT_PEERS();
    const std::string d = dir().string(), host_path = PLC_HOST_PATH;
    for (const char *user : {"alice engineer alice-pass-0001", "bob viewer bob-pass-00002"}) {
        std::istringstream words(user);
        std::string name, role, password;
        words >> name >> role >> password;
        ASSERT_EQ(host_test::shell_output("cd " + d + " && echo '" + password + "' | " + host_path + " user add " + name +
                                          " --role " + role + " >/dev/null 2>&1; echo $?"),
                  "0\n");
    }
    std::string key = host_test::shell_output("cd " + d + " && " + host_path + " user key alice");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    ASSERT_EQ(key.size(), 73u) << key;
    const std::string secret = key.substr(9);

    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/cmd/result", 120);
    ASSERT_TRUE(watch.wait_subscribed());
    // An alarm to acknowledge: FLIP turns TRUE every other cycle.
    std::ofstream(dir() / "alarms.toml") << "[[alarm]]\nname = \"FLIP_ON\"\nvariable = \"FLIP\"\n"
                                                 "severity = \"low\"\nmessage = \"FLIP is {value}\"\n";
    Process host = start_host({"run", "--for", "120s", "--config", "alarms.toml", "--mqtt", broker().url(),
                               "--mqtt-commands", "--mqtt-require-credentials", "--trace", ""});
    // Until plc-host is subscribed, a command is lost: the first is sent
    // until one is answered (later answers to it may still come: it has a
    // topic of its own). It carries no credentials: refused.
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            publish(broker().port(), prefix + "/cmd/write/PAUSE", "TRUE");
            return !watch.messages().empty();
        },
        30s))
        << output_of();
    auto answer = [](const Message &m) { return nlohmann::json::parse(m.payload, nullptr, false); };
    {
        const auto j = answer(watch.messages()[0]);
        EXPECT_EQ(j["ok"], false) << j;
        EXPECT_NE(j["error"].get<std::string>().find("refused: this plc-host takes MQTT commands with a user's credentials only"),
                  std::string::npos)
            << j;
    }
    // One command at a time: each answer on cmd/result (the one naming
    // its topic) before the next.
    auto ask = [&](const std::string &topic, const std::string &payload) {
        const std::size_t before = watch.messages().size();
        publish(broker().port(), prefix + topic, payload);
        nlohmann::json found;
        EXPECT_TRUE(plc_test::eventually(
            [&] {
                const auto all = watch.messages();
                for (std::size_t i = before; i < all.size(); ++i) {
                    const auto j = answer(all[i]);
                    if (j.is_object() && j.value("topic", std::string()) == prefix + topic) found = j;
                }
                return !found.is_null();
            },
            30s))
            << topic << " " << payload;
        return found;
    };
    struct Case {
        const char *what, *topic;
        std::string payload;
        bool ok;
        std::string answer;  // in the text (ok) or the error
    } cases[] = {
        {"alice's key: an engineer's force", "/cmd/force/FLIP", R"({"value": "TRUE", "key": ")" + key + R"("})", true,
         "FLIP forced to TRUE"},
        {"alice's name and password: an engineer's release", "/cmd/release/FLIP",
         R"({"user": "alice", "password": "alice-pass-0001"})", true, "FLIP released"},
        {"bob's name and password: a viewer may not force", "/cmd/force/OUT_B",
         R"({"value": true, "user": "bob", "password": "bob-pass-00002"})", false,
         "refused: mqtt bob (viewer) may not force OUT_B"},
        {"a wrong password", "/cmd/force/OUT_B", R"({"value": "TRUE", "user": "alice", "password": "guess-0000"})", false,
         "refused: wrong name or password"},
        {"a wrong key", "/cmd/force/OUT_B", R"({"value": "TRUE", "key": ")" + key.substr(0, 9) + std::string(64, '0') + R"("})",
         false, "refused: wrong API key"},
        {"bob's name and password: a viewer may not acknowledge", "/cmd/ack",
         R"({"value": "FLIP_ON", "user": "bob", "password": "bob-pass-00002"})", false,
         "refused: mqtt bob (viewer) may not ack FLIP_ON"},
        {"alice's key: an engineer acknowledges", "/cmd/ack/FLIP_ON", R"({"key": ")" + key + R"("})", true,
         "acknowledged FLIP_ON"},
        {"a payload that is neither a literal nor the credentials' form", "/cmd/force/OUT_B", R"({"value": "TRUE", "token": "x"})",
         false, "unknown field \"token\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto j = ask(c.topic, c.payload);
        EXPECT_EQ(j["ok"], c.ok) << j;
        EXPECT_NE(j.value(c.ok ? "text" : "error", std::string()).find(c.answer), std::string::npos) << j;
    }
    EXPECT_EQ(host.stop(SIGTERM, 30s), 0) << output_of();

    const auto rows = host_test::audit_records_in(dir());
    auto find = [&](const std::string &who, const std::string &action, const std::string &variable,
                    const std::string &result) {
        return std::count_if(rows.begin(), rows.end(), [&](const host::records::AuditRecord &r) {
            return r.event.who == who && r.event.action == action && r.event.variable == variable &&
                   r.event.result.rfind(result, 0) == 0;
        });
    };
    EXPECT_GE(find("mqtt", "write", "PAUSE", "refused: no credentials"), 1);
    EXPECT_EQ(find("mqtt alice", "force", "FLIP", "ok"), 1);
    EXPECT_EQ(find("mqtt alice", "release", "FLIP", "ok"), 1);
    EXPECT_EQ(find("mqtt bob", "force", "OUT_B", "refused: role viewer"), 1);
    EXPECT_EQ(find("mqtt bob", "ack", "FLIP_ON", "refused: role viewer"), 1);
    EXPECT_EQ(find("mqtt alice", "ack", "FLIP_ON", "ok"), 1);
    EXPECT_EQ(find("mqtt", "force", "OUT_B", "refused: wrong name or password (user alice)"), 1);
    EXPECT_EQ(find("mqtt", "force", "OUT_B", "refused: wrong API key " + key.substr(0, 8)), 1);
    // No secret in the trail, the answers or plc-host's output.
    std::string everything = output_of();
    for (const Message &m : watch.messages()) everything += m.payload;
    for (const auto &r : rows)
        everything += r.event.who + r.event.variable + r.event.old_value + r.event.new_value + r.event.result;
    for (const std::string &s : {secret, std::string("alice-pass-0001"), std::string("bob-pass-00002"),
                                 std::string("guess-0000")})
        EXPECT_EQ(everything.find(s), std::string::npos) << "a secret was written: " << s;
}

}  // namespace

#endif
