// Version 2 of the value payload (typed JSON), batches, PREFIX/meta, and the
// per-variable rules (exclusions, rates, deadbands) as the front end resolves them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "iec_values.h"
#include "mqtt_topics.h"
#include "mqtt_var_rules.h"

namespace {

using namespace host::mqtt;
using nlohmann::json;

uint32_t row_of(const char *name) {
    auto row = host::find_variable(name);
    EXPECT_TRUE(row) << name;
    return row.value_or(0);
}

host::RowValue sample(uint32_t tick, int64_t time_ms) {
    host::RowValue v;
    v.valid = true;
    v.tick = tick;
    v.time_ms = time_ms;
    return v;
}

host::RowValue time_value(int64_t ns) {
    host::RowValue v = sample(7, 1'798'256'012'923);
    EXPECT_TRUE(host::time_bytes(ns, v.bytes.data()));
    return v;
}

TEST(MqttTypedPayloads, EachTypeHasItsJsonValueIecTextTypeAndSampleTime) {
    host::RowValue on = sample(1234, 1'798'256'012'923);
    on.bytes[0] = 1;
    EXPECT_EQ(json::parse(typed_var_payload(row_of("FLIP"), on)),
              json::parse(R"({"value":true,"type":"BOOL","iec":"TRUE","tick":1234,
                              "time":"2026-12-26T03:33:32.923Z","ts":1798256012923,"forced":false})"));

    struct Case {
        const char *name;
        host::RowValue value;
        json want_value;
        const char *want_iec, *want_type;
    };
    host::RowValue minus = sample(1, 0);
    minus.bytes[0] = static_cast<uint8_t>(-128);
    const Case cases[] = {
        {"TOF1.PT", time_value(3'000'000'000), 3000, "T#3s", "TIME"},
        {"TOF1.PT", time_value(-20'000'000), -20, "T#-20ms", "TIME"},
        {"TOF1.PT", time_value(1'500'000), 1.5, "T#1ms500us", "TIME"},
        {"TOF1.PHASE", minus, -128, "-128", "SINT"},
    };
    for (const Case &c : cases) {
        json j = json::parse(typed_var_payload(row_of(c.name), c.value));
        EXPECT_EQ(j["value"], c.want_value) << c.name << " " << c.want_iec;
        EXPECT_EQ(j["iec"], c.want_iec);
        EXPECT_EQ(j["type"], c.want_type);
    }
    // The old payload stays as it was.
    EXPECT_EQ(json::parse(var_payload(PayloadFormat::iec, row_of("FLIP"), on)),
              json::parse(R"({"value":"TRUE","tick":1234,"forced":false})"));
    EXPECT_EQ(payload_format("json"), PayloadFormat::json);
    EXPECT_EQ(payload_format("iec"), PayloadFormat::iec);
    EXPECT_FALSE(payload_format("JSON"));
}

TEST(MqttTypedPayloads, BatchKeepsEveryChangeWithItsOwnTickInOrder) {
    const uint32_t flip = row_of("FLIP");
    host::RowValue a = sample(10, 1000), b = sample(11, 1020), c = sample(12, 1040);
    b.bytes[0] = 1;
    const BatchChange changes[] = {{flip, a}, {flip, b}, {row_of("TOF1.PT"), c}};
    json j = json::parse(batch_payload(PayloadFormat::json, changes));
    ASSERT_EQ(j["changes"].size(), 3u);
    EXPECT_EQ(j["tick"], 12);
    EXPECT_EQ(j["ts"], 1040);
    EXPECT_EQ(j["changes"][0]["name"], "FLIP");
    EXPECT_EQ(j["changes"][0]["value"], false);
    EXPECT_EQ(j["changes"][1]["value"], true);
    EXPECT_EQ(j["changes"][1]["tick"], 11);
    EXPECT_EQ(j["changes"][1]["ts"], 1020);
    EXPECT_EQ(j["changes"][2]["name"], "TOF1.PT");
    EXPECT_EQ(json::parse(batch_payload(PayloadFormat::iec, changes))["changes"][1]["value"], "TRUE");
}

// The payloads are written without a JSON tree; readers may compare them
// byte for byte, so they must be exactly what nlohmann's dump gives for the
// same fields: every row of the table, values of every shape (texts with
// quotes, control bytes and invalid UTF-8 where the row is a STRING,
// fractional and negative TIMEs, times before 1970 and far ahead).
json reference_fields(PayloadFormat format, uint32_t row, const host::RowValue &v) {
    const uint32_t code = host::variables[row].type_code;
    const std::string iec = host::format_value(code, v.bytes.data());
    json j;
    j["tick"] = v.tick;
    j["forced"] = v.forced;
    if (format == PayloadFormat::iec) {
        j["value"] = iec;
        return j;
    }
    switch (code % TYPE_REFERENCE_OFFSET) {
    case TYPE_BOOL: j["value"] = v.bytes[0] != 0; break;
    case TYPE_SINT: j["value"] = static_cast<int8_t>(v.bytes[0]); break;
    case TYPE_TIME: {
        const int64_t ns = host::time_value_ns(v.bytes.data());
        if (ns % 1'000'000 == 0) j["value"] = ns / 1'000'000;
        else j["value"] = static_cast<double>(ns) / 1e6;
        break;
    }
    default: j["value"] = iec;
    }
    j["type"] = std::string(host::type_name(code));
    j["iec"] = iec;
    std::time_t t = static_cast<std::time_t>((v.time_ms - (((v.time_ms % 1000) + 1000) % 1000)) / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((v.time_ms % 1000) + 1000) % 1000));
    j["time"] = text;
    j["ts"] = v.time_ms;
    return j;
}

std::string dumped(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(MqttTypedPayloads, PayloadBytesAreThoseOfTheJsonLibrarysDump) {
    std::vector<host::RowValue> shapes;
    const int64_t times[] = {1'798'256'012'923, 0, -1, 1'000, 4'102'444'799'999};
    const int64_t time_ns[] = {3'000'000'000, -20'000'000, 1'500'000, 1, -7, 123'456'789'012, 100'000};
    const std::string texts[] = {"", "plain text", "say \"hi\"\\", std::string("tab\there\nnul\0x", 14), "\x7f\xc3\xa9\xff\xfe"};
    for (int i = 0; i < 7; ++i) {
        host::RowValue v = sample(static_cast<uint32_t>(i * 0x7fffffffu), times[i % 5]);
        v.forced = i % 2;
        shapes.push_back(v);
    }
    std::vector<BatchChange> all;
    for (uint32_t row = 0; row < host::variable_count; ++row) {
        const uint32_t type = host::variables[row].type_code % TYPE_REFERENCE_OFFSET;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            host::RowValue v = shapes[i];
            if (type == TYPE_TIME) {
                ASSERT_TRUE(host::time_bytes(time_ns[i % 7], v.bytes.data()));
            } else if (type == TYPE_STRING) {
                const std::string &t = texts[i % 5];
                v.bytes[0] = static_cast<uint8_t>(t.size());
                std::copy(t.begin(), t.end(), v.bytes.begin() + 1);
            } else {
                for (std::size_t b = 0; b < v.bytes.size(); ++b) v.bytes[b] = static_cast<uint8_t>(i * 37 + b * 101);
            }
            for (PayloadFormat format : {PayloadFormat::json, PayloadFormat::iec})
                EXPECT_EQ(var_payload(format, row, v), dumped(reference_fields(format, row, v)))
                    << host::variables[row].name << " shape " << i;
            all.push_back({row, v});
        }
    }
    for (PayloadFormat format : {PayloadFormat::json, PayloadFormat::iec}) {
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, all.size()}) {
            const std::span<const BatchChange> changes(all.data(), n);
            json want, list = json::array();
            const host::RowValue *newest = nullptr;
            for (const BatchChange &c : changes) {
                json one = reference_fields(format, c.row, c.value);
                one["name"] = std::string(host::variables[c.row].name);
                list.push_back(std::move(one));
                if (!newest || c.value.tick - newest->tick < 0x80000000u) newest = &c.value;
            }
            want["tick"] = newest ? newest->tick : 0u;
            if (format == PayloadFormat::json) {
                host::RowValue at = sample(0, newest ? newest->time_ms : 0);
                json stamp = reference_fields(PayloadFormat::json, 0, at);
                want["time"] = stamp["time"];
                want["ts"] = stamp["ts"];
            }
            want["changes"] = std::move(list);
            EXPECT_EQ(batch_payload(format, changes), dumped(want)) << n << " changes";
        }
    }
}

TEST(MqttTypedPayloads, MetaListsVersionsPeriodAndTheWholeTable) {
    MetaInfo m;
    m.host_version = "1.2.3";
    m.library_path = "/opt/PLC_Veldra.so";
    m.library_version = "1.2.3";
    m.plc_id = "0A";
    m.prefix = "plc-veldra/0A";
    m.period_ns = 20'000'000;
    m.published.fill(true);
    m.published[row_of("TOF1.NOW")] = false;
    json j = json::parse(meta_payload(m));
    EXPECT_EQ(j["payload_version"], 2);
    EXPECT_EQ(j["host"]["version"], "1.2.3");
    EXPECT_EQ(j["library"]["path"], "/opt/PLC_Veldra.so");
    EXPECT_EQ(j["plc_id"], "0A");
    EXPECT_EQ(j["period_ms"], 20.0);
    ASSERT_EQ(j["variables"].size(), host::variable_count);
    for (uint32_t row = 0; row < host::variable_count; ++row) {
        const json &v = j["variables"][row];
        EXPECT_EQ(v["index"], row);
        EXPECT_EQ(v["name"], std::string(host::variables[row].name));
        EXPECT_EQ(v["retained"], host::variables[row].retained);
    }
    const json &pt = j["variables"][row_of("TOF1.PT")];
    EXPECT_EQ(pt["block"], "TOF1");
    EXPECT_EQ(pt["type"], "TIME");
    EXPECT_EQ(pt["unit"], "ms");
    EXPECT_EQ(j["variables"][row_of("FLIP")]["block"], "");
    EXPECT_EQ(j["variables"][row_of("TOF1.NOW")]["published"], false);
}

TEST(MqttVarRules, GlobsExcludeRateAndDeadbandResolvePerRowLaterWins) {
    EXPECT_TRUE(host::name_matches("TOF*.NOW", "TOF1.NOW"));
    EXPECT_TRUE(host::name_matches("tof?.now", "TOF1.NOW"));
    EXPECT_TRUE(host::name_matches("*", "FLIP"));
    EXPECT_TRUE(host::name_matches("*.*", "TOF1.PT"));
    EXPECT_FALSE(host::name_matches("TOF*.NOW", "TOF1.PT"));
    EXPECT_FALSE(host::name_matches("FLIP?", "FLIP"));

    VarSettings s;
    s.exclude = {"TOF*.NOW"};
    s.rate = {{"TOF*", 2}, {"TOF1.*", 5}};
    s.deadband = {{"TOF1.PT", 100}};
    RowRules rules;
    std::string error;
    ASSERT_TRUE(resolve_rules(s, rules, error)) << error;
    EXPECT_FALSE(rules[row_of("TOF1.NOW")].published);
    EXPECT_TRUE(rules[row_of("TOF1.PT")].published);
    EXPECT_EQ(rules[row_of("TOF1.PT")].rate_hz, 5);
    EXPECT_EQ(rules[row_of("FLIP")].rate_hz, 0);
    EXPECT_EQ(rules[row_of("TOF1.PT")].deadband, 100);

    struct Bad {
        VarSettings settings;
        const char *says;
    };
    const Bad bad[] = {
        {{{"NOPE*"}, {}, {}}, "matches no variable"},
        {{{}, {{"FLIP", 0.01}}, {}}, "0.1 to 1000"},
        {{{}, {}, {{"FLIP", 1}}}, "no deadband"},
        {{{}, {}, {{"TOF1.PT", -1}}}, "0 or more"},
    };
    for (const Bad &b : bad) {
        EXPECT_FALSE(resolve_rules(b.settings, rules, error));
        EXPECT_NE(error.find(b.says), std::string::npos) << error;
    }
}

TEST(MqttVarRules, DeadbandPassesOnlyChangesOfAtLeastItsSize) {
    const uint32_t pt = row_of("TOF1.PT");
    RowRule rule;
    rule.deadband = 100;  // ms
    const host::RowValue base = time_value(1'000'000'000);
    EXPECT_FALSE(past_deadband(pt, rule, base, time_value(1'099'000'000)));
    EXPECT_FALSE(past_deadband(pt, rule, base, time_value(901'000'000)));
    EXPECT_TRUE(past_deadband(pt, rule, base, time_value(1'100'000'000)));
    EXPECT_TRUE(past_deadband(pt, rule, base, time_value(900'000'000)));
    EXPECT_TRUE(past_deadband(pt, rule, host::RowValue{}, time_value(1'000'000'000))) << "nothing sent yet";
    EXPECT_TRUE(past_deadband(pt, RowRule{}, base, time_value(1'000'000'001))) << "no deadband";
}

}  // namespace
