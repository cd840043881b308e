// Sparkplug B codec: commands taken apart (writes, forces, releases, rebirth)
// or refused with a reason, and the fleet view following births and deaths.
// The payloads' own layout is checked against an independent decoder in the
// integration tests.
#include <gtest/gtest.h>

#ifdef PLC_HOST_HAVE_SPARKPLUG

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "mqtt_fleet.h"
#include "sparkplug_b.pb-c.h"
#include "iec_values.h"
#include "sparkplug_payloads.h"

namespace {

using namespace host::mqtt;
using namespace host::mqtt::sparkplug;

std::span<const uint8_t> bytes(const std::string &s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

// A command payload of metrics given as (name or empty, alias, set value).
struct M {
    const char *name;
    uint64_t alias;
    Org__Eclipse__Tahu__Protobuf__Payload__Metric__ValueCase kind;
    uint64_t number;
    const char *text = nullptr;
};
std::string command(std::initializer_list<M> metrics) {
    std::vector<Org__Eclipse__Tahu__Protobuf__Payload__Metric> ms(metrics.size());
    std::vector<Org__Eclipse__Tahu__Protobuf__Payload__Metric *> ptrs;
    std::vector<std::string> texts;
    texts.reserve(metrics.size() * 2);
    std::size_t i = 0;
    for (const M &m : metrics) {
        auto &x = ms[i++];
        x = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT;
        if (*m.name) x.name = texts.emplace_back(m.name).data();
        x.has_alias = m.alias != 0;
        x.alias = m.alias;
        x.value_case = m.kind;
        if (m.kind == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE) x.boolean_value = m.number != 0;
        if (m.kind == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE) x.int_value = static_cast<uint32_t>(m.number);
        if (m.kind == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE) x.long_value = m.number;
        if (m.kind == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE) x.string_value = texts.emplace_back(m.text).data();
        ptrs.push_back(&x);
    }
    Org__Eclipse__Tahu__Protobuf__Payload p = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
    p.n_metrics = ptrs.size();
    p.metrics = ptrs.data();
    std::string out(org__eclipse__tahu__protobuf__payload__get_packed_size(&p), '\0');
    org__eclipse__tahu__protobuf__payload__pack(&p, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

constexpr auto BOOL_V = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
constexpr auto INT_V = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
constexpr auto LONG_V = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
constexpr auto TEXT_V = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;

TEST(SparkplugCommands, DeviceMetricsByNameOrAliasBecomeRequestsAndTheRestIsRefused) {
    const uint32_t flip = *host::find_variable("FLIP"), pt = *host::find_variable("TOF1.PT"),
                   phase = *host::find_variable("TOF1.PHASE");
    std::vector<Request> out;
    std::vector<std::string> refused;
    ASSERT_TRUE(decode_command(bytes(command({
                                   {"FLIP", 0, BOOL_V, 1},
                                   {"", value_alias(pt), LONG_V, 5000},
                                   {"TOF1.PHASE", 0, INT_V, static_cast<uint32_t>(-3)},
                                   {"Control/Force/FLIP", 0, BOOL_V, 0},
                                   {"", release_alias(flip), BOOL_V, 1},
                                   {"Control/Release All", 0, BOOL_V, 1},
                                   {"NOPE", 0, BOOL_V, 1},
                                   {"FLIP", 0, TEXT_V, 0, "TRUE"},
                                   {"", 999, BOOL_V, 1},
                               })),
                               true, out, refused));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].kind, Request::Kind::write);
    EXPECT_EQ(out[0].row, flip);
    EXPECT_EQ(out[0].literal, "TRUE");
    EXPECT_EQ(out[1].row, pt);
    EXPECT_EQ(out[1].literal, "T#5000ms");
    EXPECT_EQ(out[2].row, phase);
    EXPECT_EQ(out[2].literal, "-3") << "Int8 travels as two's complement";
    EXPECT_EQ(out[3].kind, Request::Kind::force);
    EXPECT_EQ(out[3].literal, "FALSE");
    EXPECT_EQ(out[4].kind, Request::Kind::release);
    EXPECT_EQ(out[4].row, flip);
    EXPECT_EQ(out[5].kind, Request::Kind::release_all);
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_NE(refused[0].find("NOPE"), std::string::npos);
    EXPECT_NE(refused[1].find("datatype"), std::string::npos);
    EXPECT_NE(refused[2].find("alias 999"), std::string::npos);

    // The node takes a rebirth request only; garbage is no payload at all.
    ASSERT_TRUE(decode_command(bytes(command({{"Node Control/Rebirth", 0, BOOL_V, 1}, {"FLIP", 0, BOOL_V, 1}})), false,
                               out, refused));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, Request::Kind::rebirth);
    EXPECT_EQ(refused.size(), 1u);
    const std::string junk = "\xff\xff\xff";
    EXPECT_FALSE(decode_command(bytes(junk), true, out, refused));
}

TEST(SparkplugFleet, BirthIsOnlineDeathOfTheSameSessionOfflineAStaleWillChangesNothing) {
    FleetView view;
    view.set_sparkplug_group("g1");
    auto status = [&] {
        auto j = nlohmann::json::parse(view.document(0));
        return j["plcs"].empty() ? std::string("none") : j["plcs"][0]["status"].get<std::string>();
    };
    view.take("spBv1.0/g1/NBIRTH/EDGE1", bytes(node_birth(3, 0, 1000)));
    EXPECT_EQ(status(), "online");
    view.take("spBv1.0/g1/NDEATH/EDGE1", bytes(node_death(2, 1100)));
    EXPECT_EQ(status(), "online") << "the will of an older session";
    view.take("spBv1.0/g2/NDEATH/EDGE1", bytes(node_death(3, 1100)));
    EXPECT_EQ(status(), "online") << "another group";
    view.take("spBv1.0/g1/NDEATH/EDGE1", bytes(node_death(3, 1200)));
    EXPECT_EQ(status(), "offline");
    EXPECT_EQ(view.size(), 1u);
    EXPECT_EQ(bd_seq_of(bytes(node_birth(255, 0, 0))), 255u);
}

// A DDATA is packed into the caller's buffer, reused from one to the next:
// the widest values (every varint at its 10 bytes) decode whole, and a
// shorter payload after it carries none of the longer one's bytes.
TEST(SparkplugData, ChangesPackedIntoAReusedBufferDecodeToTheirAliasesTypesValuesAndTimes) {
    using Payload = Org__Eclipse__Tahu__Protobuf__Payload;
    std::vector<BatchChange> changes;
    for (uint32_t row = 0; row < host::variable_count; ++row) {
        host::RowValue v;
        v.valid = true;
        v.tick = row;
        v.time_ms = -1 - static_cast<int64_t>(row);  // as uint64: 10-byte timestamps
        v.bytes.fill(0xFF);                            // BOOL true, SINT -1, TIME negative: 10-byte varints
        changes.push_back({row, v});
    }
    auto decoded = [](const std::string &packed) {
        return std::unique_ptr<Payload, void (*)(Payload *)>(
            org__eclipse__tahu__protobuf__payload__unpack(nullptr, packed.size(), reinterpret_cast<const uint8_t *>(packed.data())),
            [](Payload *p) { org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr); });
    };
    std::string out;
    write_device_data(out, 255, -1, changes);
    auto p = decoded(out);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seq, 255u);
    ASSERT_EQ(p->n_metrics, changes.size());
    for (std::size_t i = 0; i < p->n_metrics; ++i) {
        const auto &m = *p->metrics[i];
        const uint32_t row = changes[i].row;
        SCOPED_TRACE(std::string(host::variables[row].name));
        EXPECT_EQ(m.alias, value_alias(row));
        EXPECT_EQ(m.datatype, datatype_of(row));
        EXPECT_EQ(m.timestamp, static_cast<uint64_t>(changes[i].value.time_ms));
        EXPECT_EQ(m.name, nullptr) << "names are in the birth";
        switch (datatype_of(row)) {
        case Boolean: EXPECT_TRUE(m.boolean_value); break;
        case Int8: EXPECT_EQ(static_cast<int32_t>(m.int_value), -1); break;
        case Int64: EXPECT_EQ(static_cast<int64_t>(m.long_value), host::time_value_ns(changes[i].value.bytes.data()) / 1'000'000); break;
        default: ADD_FAILURE() << "a datatype the table does not have";
        }
    }
    EXPECT_EQ(out, device_data(255, -1, changes)) << "the returning form packs the same bytes";

    write_device_data(out, 7, 1000, std::span(changes).first(1));
    p = decoded(out);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seq, 7u);
    ASSERT_EQ(p->n_metrics, 1u);
    EXPECT_EQ(p->metrics[0]->alias, value_alias(0));
}

// The birth names every published variable and its Control folder metrics.
TEST(SparkplugData, BirthNamesEveryVariableAndItsForceAndReleaseMetrics) {
    using Payload = Org__Eclipse__Tahu__Protobuf__Payload;
    std::array<host::RowValue, host::variable_count> image{};
    RowRules rules;
    rules.fill(RowRule{});
    const uint32_t flip = *host::find_variable("FLIP");
    rules[flip].published = false;
    const std::string packed = device_birth(0, 1000, image, rules);
    Payload *p = org__eclipse__tahu__protobuf__payload__unpack(nullptr, packed.size(), reinterpret_cast<const uint8_t *>(packed.data()));
    ASSERT_TRUE(p);
    std::map<uint64_t, std::string> names;
    for (std::size_t i = 0; i < p->n_metrics; ++i)
        if (p->metrics[i]->name) names[p->metrics[i]->alias] = p->metrics[i]->name;
    org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
    for (uint32_t row = 0; row < host::variable_count; ++row) {
        const std::string name(host::variables[row].name);
        if (row == flip) {
            EXPECT_FALSE(names.count(value_alias(row))) << "left out of publishing";
            continue;
        }
        EXPECT_EQ(names[value_alias(row)], name);
        EXPECT_EQ(names[force_alias(row)], "Control/Force/" + name);
        EXPECT_EQ(names[release_alias(row)], "Control/Release/" + name);
    }
    EXPECT_EQ(names[release_all_alias], "Control/Release All");
}

}  // namespace

#endif
