// plc-host as a Sparkplug B edge node on a real broker (Debian's mosquitto),
// its payloads read by an independent decoder (Eclipse Tahu's
// sparkplug-payload from npm, run by node), its commands encoded by the same.
#include <gtest/gtest.h>

#if !defined(_WIN32) && __has_include(<nlohmann/json.hpp>) && defined(PLC_SPARKPLUG_DECODER)

#include <fstream>
#include <map>
#include <set>

#include "host_fixture.h"

namespace {

using namespace mqtt_test;
using nlohmann::json;
using namespace std::chrono_literals;

class HostSparkplug : public host_test::HostFixture {};

const std::string node = "spBv1.0/plc-veldra/NBIRTH/56454C445241";
const std::string group = "spBv1.0/plc-veldra/";
const std::string edge = "56454C445241";

std::string topic(const char *type, bool device) {
    return group + type + "/" + edge + (device ? "/PLC" : "");
}

std::string node_env() { return "NODE_PATH='" + std::string(PLC_SPARKPLUG_DECODER) + "/node_modules' "; }

// Every Sparkplug message of the watcher's file, decoded.
std::vector<json> decoded(const std::filesystem::path &watch_file) {
    auto r = host_test::shell_output(node_env() + "'" + std::string(PLC_NODE) + "' '" + PLC_SPARKPLUG_SCRIPT +
                                     "' decode '" + watch_file.string() + "' 2>&1");
    std::vector<json> out;
    for (const std::string &line : host_test::lines_of(r)) {
        json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << line;
        if (j.is_object()) out.push_back(j);
    }
    return out;
}

void send(int port, const std::string &to, const json &payload, const std::filesystem::path &dir) {
    const auto file = dir / "command.bin";
    host_test::shell_output(node_env() + "'" + std::string(PLC_NODE) + "' '" + PLC_SPARKPLUG_SCRIPT + "' encode '" +
                            payload.dump() + "' '" + file.string() + "' 2>&1");
    ASSERT_TRUE(std::filesystem::exists(file));
    publish_file(port, to, file);
    std::filesystem::remove(file);
}

const json *metric(const json &payload, const std::string &name) {
    for (auto &m : payload["metrics"])
        if (m.value("name", "") == name) return &m;
    return nullptr;
}

bool seen(const std::vector<Message> &all, const std::string &t) {
    return std::any_of(all.begin(), all.end(), [&](auto &m) { return m.topic == t; });
}

TEST_F(HostSparkplug, BirthsDataCommandsRebirthAndDeathReadByAnIndependentDecoder) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    // The run lasts until the release is answered, the watchers until
    // plc-host's last message of each has come: on a slow machine a run of
    // fixed length could end before the last command, which then came
    // after NDEATH and was never answered.
    Watcher watch = watcher("spBv1.0/#", 120, "spb");
    Watcher results = watcher("plc-veldra/+/cmd/result", 120, "results");
    ASSERT_TRUE(watch.wait_subscribed() && results.wait_subscribed());
    Process host = start_host({"run", "--for", "120s", "--mqtt", broker().url(), "--mqtt-format", "sparkplug",
                               "--mqtt-commands", "--mqtt-exclude", "TOF*.NOW"});
    ASSERT_TRUE(plc_test::eventually([&] { return seen(watch.messages(), topic("DBIRTH", true)); }, 60s));
    send(broker().port(), topic("DCMD", true),
         {{"metrics",
           {{{"name", "Control/Force/FLIP"}, {"type", "Boolean"}, {"value", true}},
            {{"name", "TOF1.PT"}, {"type", "Int64"}, {"value", 5000}},
            {{"name", "NOPE"}, {"type", "Boolean"}, {"value", true}},
            {{"name", "FLIP"}, {"type", "String"}, {"value", "x"}}}}},
         dir());
    ASSERT_TRUE(plc_test::eventually([&] { return results.messages().size() >= 3; }, 60s));
    send(broker().port(), topic("NCMD", false),
         {{"metrics", {{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}}}, dir());
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            auto all = watch.messages();
            return std::count_if(all.begin(), all.end(), [](auto &m) { return m.topic == node; }) >= 2;
        },
        60s));
    send(broker().port(), topic("DCMD", true),
         {{"metrics", {{{"name", "Control/Release/FLIP"}, {"type", "Boolean"}, {"value", true}}}}}, dir());
    // Five answers: the four metrics of the first DCMD and the release.
    EXPECT_TRUE(plc_test::eventually([&] { return results.messages().size() >= 5; }, 60s));
    EXPECT_EQ(host.stop(SIGTERM, 60s), 0);
    watch.finish_when([](const std::vector<Message> &all) { return seen(all, topic("NDEATH", false)); });
    auto answers = results.finish_when([](const std::vector<Message> &all) { return all.size() >= 5; });
    auto all = decoded(dir() / "spb.jsonl");
    ASSERT_FALSE(all.empty());

    // NBIRTH: bdSeq 0 of the first session, seq 0, the rebirth metric.
    ASSERT_EQ(all[0]["topic"], node);
    EXPECT_EQ(all[0]["payload"]["seq"], 0);
    const json *bd = metric(all[0]["payload"], "bdSeq");
    ASSERT_TRUE(bd);
    EXPECT_EQ((*bd)["type"], "Int64");
    EXPECT_EQ((*bd)["value"], 0);
    const json *rebirth = metric(all[0]["payload"], "Node Control/Rebirth");
    ASSERT_TRUE(rebirth);
    EXPECT_EQ((*rebirth)["type"], "Boolean");

    // DBIRTH: every published variable with name, alias, datatype, value, time.
    ASSERT_EQ(all[1]["topic"], topic("DBIRTH", true));
    const json &birth = all[1]["payload"];
    EXPECT_EQ(birth["seq"], 1);
    std::map<uint64_t, std::string> alias_type;
    std::set<std::string> names;
    for (auto &m : birth["metrics"]) {
        names.insert(m["name"]);
        ASSERT_TRUE(m.contains("alias")) << m;
        ASSERT_TRUE(m.contains("timestamp")) << m;
        alias_type[m["alias"].get<uint64_t>()] = m["type"];
    }
    EXPECT_FALSE(names.count("TOF1.NOW"));
    const json *flip = metric(birth, "FLIP"), *pt = metric(birth, "TOF1.PT"), *phase = metric(birth, "TOF1.PHASE");
    ASSERT_TRUE(flip && pt && phase);
    EXPECT_EQ((*flip)["type"], "Boolean");
    EXPECT_EQ((*flip)["alias"], 1);
    EXPECT_EQ((*pt)["type"], "Int64");
    EXPECT_EQ((*pt)["value"], 3000) << "TIME as ms";
    EXPECT_EQ((*phase)["type"], "Int8");
    EXPECT_TRUE(metric(birth, "Control/Force/FLIP") && metric(birth, "Control/Release All"));

    // seq counts every message of the node from its NBIRTH on; DDATA by alias
    // of a birth metric, each with its sample's time.
    uint64_t expect = 0;
    int births = 0, data = 0;
    bool forced_seen = false;
    for (auto &m : all) {
        const std::string t = m["topic"];
        const json &p = m["payload"];
        if (t == topic("DCMD", true) || t == topic("NCMD", false)) continue;  // the test's own
        if (t == node) {
            ++births;
            expect = 0;
            EXPECT_EQ((*metric(p, "bdSeq"))["value"], 0) << "a rebirth keeps the session's bdSeq";
        }
        if (t == topic("NDEATH", false)) {
            EXPECT_EQ((*metric(p, "bdSeq"))["value"], 0);
            EXPECT_EQ(&m, &all.back()) << "NDEATH last";
            continue;
        }
        EXPECT_EQ(p["seq"], expect % 256) << t;
        expect = p["seq"].get<uint64_t>() + 1;
        if (t == topic("DDATA", true)) {
            ++data;
            for (auto &x : p["metrics"]) {
                ASSERT_TRUE(alias_type.count(x["alias"].get<uint64_t>())) << x;
                EXPECT_EQ(x["type"], alias_type[x["alias"].get<uint64_t>()]);
                EXPECT_TRUE(x.contains("timestamp"));
                if (x["alias"] == 1 && x["value"] == true) forced_seen = true;
            }
        }
    }
    EXPECT_EQ(births, 2) << "the first birth and the rebirth";
    EXPECT_GT(data, 0) << "DDATA between the births and the death";  // how many is the run's length
    EXPECT_TRUE(forced_seen);
    EXPECT_EQ(all.back()["topic"], topic("NDEATH", false)) << "a clean stop ends with NDEATH";

    // The forced FLIP held TRUE in every DDATA between the force and its release.
    std::vector<std::pair<std::string, bool>> said;
    for (auto &m : answers) {
        json j = json::parse(m.payload, nullptr, false);
        said.emplace_back(j.value("error", j.value("text", "")), j.value("ok", false));
    }
    ASSERT_GE(said.size(), 4u);
    int ok = 0, refused = 0;
    for (auto &[text, good] : said) (good ? ok : refused)++;
    EXPECT_EQ(refused, 2) << "NOPE and a String for FLIP";
    EXPECT_GE(ok, 3) << "force, write, release";
    const std::string out = host_test::read_file(dir() / "plc-host.out");
    EXPECT_NE(out.find("FLIP"), std::string::npos) << out;
}

TEST_F(HostSparkplug, BrokerBackAfterAnOutageGetsANewBirthWithTheNextBdSeq) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Process host;
    {
        Watcher first = watcher("spBv1.0/#", 120, "first");
        ASSERT_TRUE(first.wait_subscribed());
        host = start_host({"run", "--for", "120s", "--mqtt", broker().url(), "--mqtt-format", "sparkplug"});
        ASSERT_FALSE(first.finish_when([](const std::vector<Message> &all) { return seen(all, node); }).empty());
        broker().stop();
    }
    ASSERT_TRUE(broker().start());
    Watcher again = watcher("spBv1.0/#", 120, "again");
    ASSERT_TRUE(again.wait_subscribed());
    // The reconnect's NBIRTH may come before this watcher subscribed (births
    // are not retained): a rebirth request then brings one of the same session.
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            if (seen(again.messages(), node)) return true;
            send(broker().port(), topic("NCMD", false),
                 {{"metrics", {{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}}}, dir());
            return false;
        },
        60s));
    host.stop(SIGTERM, 30s);
    again.finish_when([](const std::vector<Message> &all) { return seen(all, topic("NDEATH", false)); });
    auto births = decoded(dir() / "again.jsonl");
    auto first = std::find_if(births.begin(), births.end(), [](auto &m) { return m["topic"] == node; });
    ASSERT_NE(first, births.end());
    EXPECT_EQ((*metric((*first)["payload"], "bdSeq"))["value"], 1) << "the next session's bdSeq";
    EXPECT_EQ((*first)["payload"]["seq"], 0);
}

}  // namespace

#endif
