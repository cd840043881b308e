// The MQTT front end's topics and payloads: JSON a subscriber can parse, and
// command topics and payloads taken apart, bad ones refused with a reason.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "mqtt_fleet.h"
#include "iec_values.h"
#include "mqtt_topics.h"

namespace {

using namespace host::mqtt;
using nlohmann::json;

std::span<const uint8_t> bytes(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Checks the JSON of a BOOL and of a TIME variable. The payload is parsed before it is compared,
// so field order and spacing do not matter.
TEST(MqttPayloads, VariableCarriesTheIecValueTickAndForced) {
    host::RowValue v;
    v.valid = true;
    v.forced = true;
    v.tick = 1234;
    v.bytes[0] = 1;
    json j = json::parse(var_payload(0, v));  // row 0: FLIP, BOOL
    EXPECT_EQ(j, json::parse(R"({"value":"TRUE","tick":1234,"forced":true})"));

    auto tof = host::find_variable("TOF1.PT");
    ASSERT_TRUE(tof);
    host::RowValue t;
    t.valid = true;
    // The value goes in as nanoseconds: 3'000'000'000 ns is 3 s, which the payload writes as T#3s.
    ASSERT_TRUE(host::time_bytes(3'000'000'000, t.bytes.data()));
    EXPECT_EQ(json::parse(var_payload(*tof, t))["value"], "T#3s");
}

TEST(MqttPayloads, LogMessageWithAnyBytesIsValidJson) {
    // The length is given explicitly: 4 characters of "bad ", 2 raw bytes, 5 of " text" and the
    // newline make 12. A byte 0xFF is not valid UTF-8, so it could not go into JSON as it is.
    host::LogEntry e{1, 7, 42, 1'766'534'400, 250'000'000, std::string("bad \xff\x01 text\n", 12)};
    // The trailing NUL leaves no trace in the text expected below.
    e.text.push_back('\0');
    json j = json::parse(log_payload(e));
    EXPECT_EQ(j["level"], "WARNING");
    EXPECT_EQ(j["number"], 7);
    EXPECT_EQ(j["tick"], 42);
    EXPECT_EQ(j["time"], "2025-12-24T00:00:00.250Z");
    // Seconds and nanoseconds joined: 1'766'534'400 × 1000 + 250'000'000 / 1'000'000 =
    // 1'766'534'400'250.
    EXPECT_EQ(j["time_ms"], 1'766'534'400'250LL);
    // The escapes are visible text after parsing: the byte 0xFF arrives as the four characters
    // \xFF, and the newline as a backslash and an n.
    EXPECT_EQ(j["text"], "bad \\xFF\\x01 text\\n");
}

TEST(MqttPayloads, PrefixesAreCheckedLevelByLevel) {
    std::string error;
    EXPECT_EQ(default_prefix("56454C445241"), "plc-veldra/56454C445241");
    for (const char *good : {"plc-veldra/01", "site/hall 2/line-3", "x"}) EXPECT_TRUE(valid_prefix(good, error)) << good;
    // A slash at either end or a doubled one makes an empty level, + and # are MQTT's wildcards,
    // and a tab is a control character. A space inside a level is fine, as in "hall 2".
    for (const char *bad : {"", "/a", "a/", "a//b", "a/+/b", "a/#", "a\tb"}) EXPECT_FALSE(valid_prefix(bad, error)) << bad;
}

TEST(MqttCommands, TopicsAndPayloadsAreTakenApartOrRefused) {
    Topics t{"plc-veldra/0A"};
    struct Case {
        std::string topic, payload;
        bool ok;
        Command::Kind kind;
        const char *name, *literal, *error;
    };
    using K = Command::Kind;
    const std::string p = "plc-veldra/0A/cmd/";
    // Force and write need a name of one level and a payload that is not blank; release needs only
    // the name, and release-all ignores its payload. Literals are trimmed at both ends, so "
    // TRUE\n" becomes TRUE. In the refused cases kind, name and literal are not compared.
    const Case cases[] = {
        {p + "force/FLIP", " TRUE\n", true, K::force, "FLIP", "TRUE", ""},
        {p + "write/TOF1.PT", "T#2s", true, K::write, "TOF1.PT", "T#2s", ""},
        {p + "release/FLIP", "", true, K::release, "FLIP", "", ""},
        {p + "release-all", "anything", true, K::release_all, "", "", ""},
        {p + "force/FLIP", "", false, K::force, "", "", "empty payload"},
        {p + "force/FLIP", "  ", false, K::force, "", "", "empty payload"},
        {p + "force/", "TRUE", false, K::force, "", "", "expected cmd/force/NAME"},
        {p + "write/A/B", "1", false, K::write, "", "", "expected cmd/write/NAME"},
        {p + "release/", "", false, K::release, "", "", "expected cmd/release/NAME"},
        {p + "reboot", "", false, K::force, "", "", "unknown command"},
        {p + "forceX/FLIP", "TRUE", false, K::force, "", "", "unknown command"},
        {p + "force/FLIP", "TR\x01UE", false, K::force, "", "", "printable"},
        {p + "force/FLIP", "\xc3\xa9", false, K::force, "", "", "printable"},
        {p + "force/FLIP", std::string(300, '1'), false, K::force, "", "", "longer than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.topic + " <" + c.payload.substr(0, 20) + ">");
        Command cmd;
        std::string error;
        ASSERT_EQ(parse_command(t, c.topic, bytes(c.payload), cmd, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(cmd.kind, c.kind);
            EXPECT_EQ(cmd.name, c.name);
            EXPECT_EQ(cmd.literal, c.literal);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // Our own answers come back on the same subscription: neither a command nor an error.
    Command cmd;
    // Starts out non-empty to show that parse_command clears it. False with an empty error means
    // "ignore this message", and a caller has to tell that apart from false with a reason, or it
    // would answer its own answers.
    std::string error = "x";
    EXPECT_FALSE(parse_command(t, p + "result", bytes("{}"), cmd, error));
    EXPECT_TRUE(error.empty());
}

// Success carries its message in "text" and failure in "error", so a subscriber finds only the one
// that fits "ok".
TEST(MqttCommands, AnswersNameTheRequestAndTheOutcome) {
    json ok = json::parse(result_payload("a/cmd/force/FLIP", host::CommandResult::success("FLIP forced to TRUE")));
    EXPECT_EQ(ok, json::parse(R"({"topic":"a/cmd/force/FLIP","ok":true,"text":"FLIP forced to TRUE"})"));
    json bad = json::parse(
        result_payload("a/cmd/force/X", host::CommandResult::error(host::Status::not_found, "unknown variable 'X'")));
    EXPECT_EQ(bad, json::parse(R"({"topic":"a/cmd/force/X","ok":false,"error":"unknown variable 'X'"})"));
}

// Feeds retained-style messages to a FleetView and reads it back as JSON and as a table. Two rows
// remain: 0C goes with its empty status, and 0D lies outside plc-veldra/.
TEST(MqttFleet, StatusAndStatsOfEachPlcMakeOneRow) {
    FleetView view;
    view.take("plc-veldra/0A/status", bytes("online"));
    view.take("plc-veldra/0A/stats", bytes(R"({"cycles":100,"overruns":2,"execution_last_ns":1500,"time_ms":10000})"));
    view.take("plc-veldra/0B/status", bytes("offline"));
    view.take("plc-veldra/0B/stats", bytes("not json"));
    view.take("plc-veldra/0C/status", bytes("online"));
    view.take("plc-veldra/0C/status", bytes(""));  // retained status cleared: gone
    view.take("other/0D/status", bytes("online"));
    // The argument is the current time in milliseconds. 0A's stats carry time_ms 10000, so it was
    // seen (12'500 - 10'000) / 1000 = 2.5 s ago.
    json doc = json::parse(view.document(12'500));
    ASSERT_EQ(doc["plcs"].size(), 2u);
    EXPECT_EQ(doc["plcs"][0]["id"], "0A");
    EXPECT_EQ(doc["plcs"][0]["status"], "online");
    EXPECT_EQ(doc["plcs"][0]["cycles"], 100);
    EXPECT_EQ(doc["plcs"][0]["overruns"], 2);
    EXPECT_DOUBLE_EQ(doc["plcs"][0]["seconds_since_seen"].get<double>(), 2.5);
    EXPECT_EQ(doc["plcs"][1]["id"], "0B");
    EXPECT_EQ(doc["plcs"][1]["status"], "offline");
    // Stats that cannot be parsed do not remove the row; its numbers are null, which a reader can
    // tell from a real 0.
    EXPECT_TRUE(doc["plcs"][1]["cycles"].is_null());
    std::string table = view.table(12'500);
    EXPECT_NE(table.find("0A"), std::string::npos);
    // 1500 ns / 1000 = 1.5.
    EXPECT_NE(table.find("1.5"), std::string::npos);  // execution time in µs
    EXPECT_NE(table.find("2.5"), std::string::npos);  // seconds since seen
}

}  // namespace
