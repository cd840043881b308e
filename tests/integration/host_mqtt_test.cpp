// plc-host on a real MQTT broker (Debian's mosquitto, started by each test on
// a free loopback port and stopped by its PID), watched with paho-mqtt and
// driven with mosquitto_pub: what it publishes, the commands it takes, and
// the faults it rides out.
#include <gtest/gtest.h>

#if !defined(_WIN32) && __has_include(<nlohmann/json.hpp>)

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "iec_values.h"
#include "host_fixture.h"

namespace {

using namespace mqtt_test;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string prefix = "plc-veldra/56454C445241";

std::vector<Message> on(const std::vector<Message> &all, const std::string &topic) {
    std::vector<Message> some;
    for (auto &m : all)
        if (m.topic == topic) some.push_back(m);
    return some;
}

json payload(const Message &m) { return json::parse(m.payload, nullptr, false); }

// Whether plc-host's last message has come: its retained "offline" (a clean
// stop, or the will of a killed host).
bool said_offline(const std::vector<Message> &seen) {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
        if (it->topic == prefix + "/status") return it->payload == "offline";
    return false;
}

class HostMqtt : public host_test::HostFixture {};

// One 9 s run without --mqtt-commands: everything a watcher should see, and
// a force command that must change nothing.
TEST_F(HostMqtt, PublishesStatusValuesInTheApplicationsOrderLogAndStatsAndIgnoresCommandsWithoutTheFlag) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/#", 120);  // ended at plc-host's last message
    ASSERT_TRUE(watch.wait_subscribed());
    Process host = start_host({"run", "--for", "9s", "--mqtt", broker().url()});
    std::this_thread::sleep_for(3s);
    publish(broker().port(), prefix + "/cmd/force/FLIP", "TRUE");
    const double forced_at = 3.0;  // at least: seconds since the watcher subscribed
    EXPECT_EQ(host.stop(0, 60s), 0) << output_of();
    auto all = watch.finish_when(said_offline);
    ASSERT_FALSE(all.empty()) << output_of();

    // status: online while it ran, offline after its clean stop.
    auto status = on(all, prefix + "/status");
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status.front().payload, "online");
    EXPECT_EQ(status.back().payload, "offline");

    // FLIP changes every 20 ms cycle; at the default 10 per second, 9 s give
    // at most ~90 messages (how many depends on the machine's load: more than
    // one), each with a newer tick, never forced.
    auto flip = on(all, prefix + "/vars/FLIP");
    EXPECT_GE(flip.size(), 2u);
    EXPECT_LE(flip.size(), 10u * 9u + 5u);
    std::set<std::string> values;
    for (std::size_t i = 0; i < flip.size(); ++i) {
        json j = payload(flip[i]);
        ASSERT_TRUE(j.is_object()) << flip[i].payload;
        EXPECT_EQ(j["forced"], false) << "a command was taken without --mqtt-commands";
        if (flip[i].t > forced_at + 1) values.insert(j["iec"].get<std::string>());
        if (i > 0) {
            EXPECT_GT(j["tick"].get<uint32_t>(), payload(flip[i - 1])["tick"].get<uint32_t>());
        }
    }
    EXPECT_EQ(values, (std::set<std::string>{"TRUE", "FALSE"})) << "FLIP stopped changing after the command";
    EXPECT_TRUE(on(all, prefix + "/cmd/result").empty());

    // OUT_A, PAUSE, OUT_B switch on in the application's order: 3 s, 1 s, 3 s, 1 s, ...
    std::vector<std::string> rising;
    std::map<std::string, std::string> last;
    for (auto &m : all) {
        for (const char *name : {"OUT_A", "PAUSE", "OUT_B"}) {
            if (m.topic != prefix + "/vars/" + name) continue;
            std::string v = payload(m)["iec"];
            if (v == "TRUE" && last[name] != "TRUE") rising.push_back(name);
            last[name] = v;
        }
    }
    // Which output follows an interlude is FLIP's parity at its end: with
    // every cycle exactly on time they alternate, but a cycle late on a busy
    // machine shifts the timers by one cycle and may pick OUT_A again. That
    // is the program's order too, so only the turns are checked. (The 9 s
    // hold four turns; the last comes a second before the end, which a
    // slowly connected client on a loaded machine may not publish.)
    ASSERT_GE(rising.size(), 3u);
    EXPECT_EQ(rising[0], "OUT_A");
    for (std::size_t i = 0; i < rising.size(); ++i)
        EXPECT_EQ(rising[i] == "PAUSE", i % 2 == 1) << "an output, then the interlude, in turn: " << i;

    // The start in a fresh directory logs its warning; stats come once a second.
    auto warnings = on(all, prefix + "/log/WARNING");
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(payload(warnings[0])["text"].get<std::string>().find("RETAIN memory invalid"), std::string::npos);
    EXPECT_TRUE(payload(warnings[0])["number"].is_number());
    // At connect, then at most once a second; how many the run holds is the
    // machine's pace (a slow start connects late), so: more than one, and
    // the cycles counted on from one to the last.
    auto stats = on(all, prefix + "/stats");
    ASSERT_GE(stats.size(), 2u);
    EXPECT_LE(stats.size(), 12u);
    json s = payload(stats.back());
    EXPECT_GT(s["cycles"].get<uint64_t>(), payload(stats.front())["cycles"].get<uint64_t>());
    EXPECT_TRUE(s["execution_last_ns"].is_number());
    // The execution time split: program time plus the hand-offs' time.
    EXPECT_LE(s["program_mean_ns"].get<int64_t>(), s["execution_mean_ns"].get<int64_t>());
    EXPECT_LE(s["hand_offs"].get<uint64_t>(), s["cycles"].get<uint64_t>());

}

TEST_F(HostMqtt, ForceCommandHoldsFlipAndEveryCommandIsAnswered) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/#", 120);  // ended at plc-host's last message
    ASSERT_TRUE(watch.wait_subscribed());
    // Retained, a command would act again at every reconnect: refused.
    publish(broker().port(), prefix + "/cmd/force/OUT_B", "TRUE", true);
    Process host =
        start_host({"run", "--for", "6s", "--mqtt", broker().url(), "--mqtt-commands", "--mqtt-rate", "4"});
    ASSERT_TRUE(plc_test::eventually([&] { return !on(watch.messages(), prefix + "/cmd/result").empty(); }, 60s));
    // Retained and published while plc-host is subscribed: the broker marks
    // it retained only for a subscription that asked to keep the flag.
    publish(broker().port(), prefix + "/cmd/force/OUT_A", "TRUE", true);
    publish(broker().port(), prefix + "/cmd/force/FLIP", "TRUE");
    publish(broker().port(), prefix + "/cmd/force/FLIP", "banana");  // refused: FLIP stays forced TRUE
    publish(broker().port(), prefix + "/cmd/force/NOPE", "TRUE");
    publish(broker().port(), prefix + "/cmd/reboot", "");
    std::this_thread::sleep_for(1500ms);
    publish(broker().port(), prefix + "/cmd/release/FLIP", "");
    EXPECT_EQ(host.stop(0, 60s), 0);
    auto all = watch.finish_when(said_offline);
    std::string said = output_of();

    // The answers, in the order of the requests.
    auto results = on(all, prefix + "/cmd/result");
    std::vector<std::pair<std::string, bool>> answers;
    for (auto &m : results) {
        json j = payload(m);
        ASSERT_TRUE(j.is_object()) << m.payload;
        answers.emplace_back(j["topic"].get<std::string>().substr(prefix.size() + 5), j["ok"].get<bool>());
        EXPECT_TRUE(j["ok"] ? j.contains("text") : j.contains("error")) << m.payload;
    }
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"force/OUT_B", false},
                                                                   {"force/OUT_A", false},
                                                                   {"force/FLIP", true},
                                                                   {"force/FLIP", false},
                                                                   {"force/NOPE", false},
                                                                   {"reboot", false},
                                                                   {"release/FLIP", true}}))
        << said;
    for (const char *name : {"/vars/OUT_B", "/vars/OUT_A"})
        for (auto &m : on(all, prefix + name)) EXPECT_EQ(payload(m)["forced"], false) << name;

    // Between the force and the release FLIP is held TRUE and says it is forced.
    auto flip = on(all, prefix + "/vars/FLIP");
    EXPECT_LE(flip.size(), 4u * 6u + 3u) << "more than --mqtt-rate 4 allows";
    auto forced_from = std::find_if(flip.begin(), flip.end(), [](auto &m) { return payload(m)["forced"] == true; });
    ASSERT_NE(forced_from, flip.end());
    auto released = std::find_if(forced_from, flip.end(), [](auto &m) { return payload(m)["forced"] == false; });
    for (auto it = forced_from; it != released; ++it) EXPECT_EQ(payload(*it)["iec"], "TRUE");
    ASSERT_NE(released, flip.end()) << "the release did not show";
    std::set<std::string> after;
    for (auto it = released; it != flip.end(); ++it) after.insert(payload(*it)["iec"].get<std::string>());
    EXPECT_EQ(after.size(), 2u) << "FLIP did not change again after the release";
    EXPECT_NE(said.find("mqtt forced FLIP"), std::string::npos) << said;
}

// The broker goes away for 5 s and comes back empty (no persistence): the
// host reconnects, says online again, publishes every value again, and the
// PLC cycled on.
TEST_F(HostMqtt, ReconnectsAfterTheBrokerWasAwayAndPublishesTheLatestValuesAgain) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    const auto started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    // Stopped once the watcher has seen what it waits for: the reconnect
    // comes after a back-off that grew during the outage.
    Process host = start_host({"run", "--for", "120s", "--mqtt", broker().url()});
    ASSERT_TRUE(wait_for_output("mqtt: connected", "plc-host", 60s)) << output_of();
    broker().stop();
    std::this_thread::sleep_for(5s);  // the outage
    ASSERT_TRUE(broker().start());
    Watcher watch = watcher(prefix + "/#", 120);
    ASSERT_TRUE(watch.wait_subscribed());
    auto all = watch.finish_when([&](const std::vector<Message> &seen) {
        std::set<std::string> rows;
        for (auto &m : seen)
            if (m.topic.rfind(prefix + "/vars/", 0) == 0) rows.insert(m.topic);
        return rows.size() == 84 && on(seen, prefix + "/stats").size() >= 2;
    });
    EXPECT_EQ(host.stop(SIGTERM, 30s), 0);
    std::string said = output_of();

    auto status = on(all, prefix + "/status");
    ASSERT_FALSE(status.empty()) << said;
    EXPECT_EQ(status.front().payload, "online");
    std::set<std::string> rows;  // the broker started empty: all of them come from the reconnect
    for (auto &m : all)
        if (m.topic.rfind(prefix + "/vars/", 0) == 0) rows.insert(m.topic);
    EXPECT_EQ(rows.size(), 84u) << "every row again after the reconnect";
    auto stats = on(all, prefix + "/stats");
    ASSERT_GE(stats.size(), 2u);
    // The PLC cycled on through the outage and after it: the figures grow
    // from one stats message to the next. (How many cycles a loaded machine
    // gives in the time is no property of the host: not asserted.)
    json first = payload(stats.front()), last = payload(stats.back());
    EXPECT_GT(first["cycles"].get<uint64_t>(), 0u);
    EXPECT_GT(last["cycles"].get<uint64_t>(), first["cycles"].get<uint64_t>());
    EXPECT_GT(last["time_ms"].get<int64_t>(), started_ms);
    EXPECT_NE(said.find("lost"), std::string::npos) << said;
}

int64_t wall_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Version 2 payloads read back as a platform reads them: each type with its
// JSON value beside its IEC text, and the wall clock of its sample; the meta
// message first, excluded rows never.
TEST_F(HostMqtt, TypedValuesCarryTypeIecTextAndSampleTimeAndMetaDescribesTheTable) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/#", 120);  // ended at plc-host's last message
    ASSERT_TRUE(watch.wait_subscribed());
    const int64_t started_ms = wall_ms_now();
    Process host = start_host(
        {"run", "--for", "4s", "--mqtt", broker().url(), "--mqtt-qos", "1", "--mqtt-exclude", "TOF*.NOW"}, dir());
    EXPECT_EQ(host.stop(0, 60s), 0) << output_of();
    const int64_t stopped_ms = wall_ms_now();
    auto all = watch.finish_when(said_offline);

    auto meta = on(all, prefix + "/meta");
    ASSERT_EQ(meta.size(), 1u) << output_of();
    json m = payload(meta[0]);
    EXPECT_EQ(m["payload_version"], 2);
    EXPECT_EQ(m["plc_id"], "56454C445241");
    EXPECT_EQ(m["period_ns"], 20'000'000);
    EXPECT_FALSE(m["host"]["version"].get<std::string>().empty());
    ASSERT_EQ(m["variables"].size(), 84u);
    std::map<std::string, json> table;
    for (auto &v : m["variables"]) table[v["name"]] = v;
    EXPECT_EQ(table["TOF1.PT"]["type"], "TIME");
    EXPECT_EQ(table["TOF1.PT"]["block"], "TOF1");
    EXPECT_EQ(table["TOF1.NOW"]["published"], false);
    EXPECT_EQ(table["FLIP"]["published"], true);
    const auto first_status = std::find_if(all.begin(), all.end(), [](auto &x) { return x.topic == prefix + "/status"; });
    ASSERT_NE(first_status, all.end());
    EXPECT_LE(meta[0].t, first_status->t) << "meta before online";

    std::set<std::string> types_seen;
    std::map<std::string, uint32_t> last_tick;
    for (auto &msg : all) {
        if (msg.topic.rfind(prefix + "/vars/", 0) != 0) continue;
        const std::string name = msg.topic.substr(prefix.size() + 6);
        EXPECT_EQ(name.find(".NOW"), std::string::npos) << "excluded " << name << " was published";
        json j = payload(msg);
        ASSERT_TRUE(j.is_object()) << msg.payload;
        const std::string type = j["type"];
        EXPECT_EQ(type, table[name]["type"]) << name;
        types_seen.insert(type);
        const std::string iec = j["iec"];
        if (type == "BOOL") {
            ASSERT_TRUE(j["value"].is_boolean()) << msg.payload;
            EXPECT_EQ(iec, j["value"].get<bool>() ? "TRUE" : "FALSE");
        } else if (type == "SINT") {
            ASSERT_TRUE(j["value"].is_number_integer()) << msg.payload;
            EXPECT_EQ(iec, std::to_string(j["value"].get<int>()));
        } else if (type == "TIME") {
            ASSERT_TRUE(j["value"].is_number()) << msg.payload;
            auto ns = host::parse_duration_ns(iec);
            ASSERT_TRUE(ns) << iec;
            EXPECT_DOUBLE_EQ(j["value"].get<double>(), static_cast<double>(*ns) / 1e6) << msg.payload;
        }
        // The sample's own wall clock: inside the run, never later than its delivery.
        const int64_t ts = j["ts"];
        EXPECT_GE(ts, started_ms - 1000) << msg.payload;
        EXPECT_LE(ts, stopped_ms) << msg.payload;
        EXPECT_EQ(j["time"].get<std::string>().size(), 24u) << msg.payload;
        // Later ticks of one variable never carry an earlier time.
        const uint32_t tick = j["tick"];
        if (last_tick.count(name)) {
            EXPECT_GT(tick, last_tick[name]) << name;
        }
        last_tick[name] = tick;
    }
    EXPECT_EQ(types_seen, (std::set<std::string>{"BOOL", "SINT", "TIME"}));

    // A subscriber that comes later still learns what exists.
    Process late = start_host({"run", "--for", "3s", "--mqtt", broker().url()});
    Watcher w = watcher(prefix + "/meta", 120, "late");
    ASSERT_TRUE(w.wait_subscribed());
    auto got = w.finish_when([](const std::vector<Message> &seen) { return !seen.empty(); });
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].retain);
    EXPECT_EQ(payload(got[0])["variables"].size(), 84u);
    EXPECT_EQ(late.stop(0, 60s), 0);
}

// One message per interval on PREFIX/batch, none under PREFIX/vars/, and
// every change in it: FLIP's changes alternate with no value missing.
TEST_F(HostMqtt, BatchCarriesEveryChangeWithItsOwnTickAndNothingGoesUnderVars) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/#", 120);  // ended at plc-host's last message
    ASSERT_TRUE(watch.wait_subscribed());
    Process host = start_host({"run", "--for", "4s", "--mqtt", broker().url(), "--mqtt-batch", "--mqtt-exclude",
                               "TOF*.NOW", "--mqtt-deadband", "TOF*.ET=100"});
    EXPECT_EQ(host.stop(0, 60s), 0) << output_of();
    auto all = watch.finish_when(said_offline);
    for (auto &m : all) EXPECT_NE(m.topic.rfind(prefix + "/vars/", 0), 0u) << m.topic;
    auto batches = on(all, prefix + "/batch");
    ASSERT_GE(batches.size(), 3u) << output_of();

    json first = payload(batches[0]);
    std::set<std::string> first_names;
    for (auto &c : first["changes"]) first_names.insert(c["name"]);
    EXPECT_EQ(first_names.size(), 84u - 3u) << "the first batch holds every published row once";

    std::vector<std::pair<uint32_t, bool>> flip;  // tick, value over every batch after the first
    std::map<std::string, int64_t> last_et;
    for (std::size_t b = 1; b < batches.size(); ++b) {
        json j = payload(batches[b]);
        ASSERT_TRUE(j["changes"].is_array()) << batches[b].payload;
        for (auto &c : j["changes"]) {
            const std::string name = c["name"];
            EXPECT_EQ(name.find(".NOW"), std::string::npos) << name;
            if (name == "FLIP") flip.emplace_back(c["tick"].get<uint32_t>(), c["value"].get<bool>());
            if (name.size() > 3 && name.substr(name.size() - 3) == ".ET") {
                const int64_t ms = c["value"];
                if (last_et.count(name)) {
                    EXPECT_GE(std::abs(ms - last_et[name]), 100) << name << " inside its deadband";
                }
                last_et[name] = ms;
            }
        }
    }
    ASSERT_GE(flip.size(), 10u);
    for (std::size_t i = 1; i < flip.size(); ++i) {
        EXPECT_GT(flip[i].first, flip[i - 1].first);
        EXPECT_NE(flip[i].second, flip[i - 1].second) << "a change of FLIP is missing before tick " << flip[i].first;
    }
}

TEST_F(HostMqtt, KilledHostIsDeclaredOfflineByItsLastWill) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    Watcher watch = watcher(prefix + "/status", 120);  // ended at the will
    ASSERT_TRUE(watch.wait_subscribed());
    Process host = start_host({"run", "--mqtt", broker().url()});
    ASSERT_TRUE(plc_test::eventually([&] { return !on(watch.messages(), prefix + "/status").empty(); }, 60s));
    EXPECT_EQ(host.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(plc_test::eventually([&] { return said_offline(watch.messages()); }, 30s));
    auto status = on(watch.finish_when(said_offline), prefix + "/status");
    EXPECT_EQ(status.front().payload, "online");
}

TEST_F(HostMqtt, RefusedCredentialsGiveOneLineAndThePlcRunsOn) {
    SKIP_WITHOUT_MQTT_PEERS();
    const auto passwords = dir() / "passwords";
    ASSERT_EQ(std::system(("/usr/bin/mosquitto_passwd -c -b " + passwords.string() + " ann right").c_str()), 0);
    ASSERT_BROKER("allow_anonymous false\npassword_file " + passwords.string() + "\n");
    std::string url = "mqtt://ann:hunter2@127.0.0.1:" + std::to_string(broker().port());
    auto r = host_test::run_host({"run", "--for", "3s", "--mqtt", url}, dir());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string said = r.out + r.err;
    std::size_t refused = 0;
    for (auto &line : host_test::lines_of(said))
        if (line.find("refused the connection") != std::string::npos) ++refused;
    EXPECT_EQ(refused, 1u) << said;
    EXPECT_NE(said.find("not authorised"), std::string::npos) << said;
    EXPECT_EQ(said.find("hunter2"), std::string::npos) << "the password was shown";
    EXPECT_NE(said.find("cycles"), std::string::npos) << said;
}

// mqtts: the broker's certificate must chain to --mqtt-ca and name the host.
TEST_F(HostMqtt, TlsConnectsWithTheRightCaAndRefusesAnother) {
    SKIP_WITHOUT_MQTT_PEERS();
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
    const std::string d = dir().string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1";
    std::ofstream(dir() / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string make =
        "cd " + d + " && openssl req -x509" + key + " -keyout ca.key -out ca.pem -subj /CN=test-ca" +
        " && openssl req -x509" + key + " -keyout other.key -out other.pem -subj /CN=other-ca" +
        " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1" +
        " -extfile san.ext && chmod 644 server.key";
    ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_BROKER("allow_anonymous true\ncafile " + d + "/ca.pem\ncertfile " + d +
                                  "/server.pem\nkeyfile " + d + "/server.key\n");
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker().port());
    auto good = host_test::run_host({"run", "--for", "2s", "--mqtt", url, "--mqtt-ca", d + "/ca.pem"}, dir());
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_NE((good.out + good.err).find("mqtt: connected to " + url), std::string::npos) << good.out << good.err;
    auto bad = host_test::run_host({"run", "--for", "2s", "--mqtt", url, "--mqtt-ca", d + "/other.pem"}, dir());
    EXPECT_EQ(bad.exit_code, 0) << bad.err;
    EXPECT_EQ((bad.out + bad.err).find("mqtt: connected"), std::string::npos) << bad.out << bad.err;
    EXPECT_NE((bad.out + bad.err).find("mqtt: "), std::string::npos) << "no line on the failed connection";
}

TEST_F(HostMqtt, FleetListsTenBatchingHostsAndAKilledOneGoesOffline) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    std::vector<Process> hosts;
    std::set<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "F1%02d", i);
        ids.insert(id);
        auto work = dir() / id;
        std::filesystem::create_directory(work);
        hosts.push_back(start_host({"run", "--for", "30s", "--plc-id", id, "--mqtt", broker().url(), "--mqtt-batch"}, id, work));
    }
    auto fleet = [&] {
        auto r = host_test::run_host({"fleet", "--mqtt", broker().url(), "--json"}, dir(), 20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::map<std::string, json> plcs;
        json doc = json::parse(r.out, nullptr, false);
        if (doc.is_object())
            for (auto &p : doc["plcs"]) plcs[p["id"]] = p;
        return plcs;
    };
    std::map<std::string, json> plcs;
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            plcs = fleet();
            return std::count_if(plcs.begin(), plcs.end(), [](auto &p) { return p.second["status"] == "online"; }) ==
                   10;
        },
        15s));
    for (auto &id : ids) {
        ASSERT_TRUE(plcs.count(id)) << id;
        EXPECT_GT(plcs[id]["cycles"].get<uint64_t>(), 0u);
        EXPECT_GE(plcs[id]["seconds_since_seen"].get<double>(), 0.0);
    }
    EXPECT_EQ(hosts[3].stop(SIGKILL), 128 + SIGKILL);
    plcs = fleet();
    EXPECT_EQ(plcs["F103"]["status"], "offline");
    for (auto &id : ids) {
        if (id != "F103") {
            EXPECT_EQ(plcs[id]["status"], "online") << id;
        }
    }
    for (auto &h : hosts) h.stop(SIGTERM);
}

// The retained status and stats of the running PLCs are on the broker: the
// first table --plain prints already lists them, never a bare header first.
TEST_F(HostMqtt, FleetPlainFirstTableHasTheRetainedPlcs) {
    SKIP_WITHOUT_MQTT_PEERS();
    ASSERT_BROKER();
    std::vector<Process> hosts;
    const std::vector<std::string> ids = {"F201", "F202", "F203"};
    for (const auto &id : ids) {
        auto work = dir() / id;
        std::filesystem::create_directory(work);
        hosts.push_back(start_host({"run", "--for", "30s", "--plc-id", id, "--mqtt", broker().url()}, id, work));
    }
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            auto r = host_test::run_host({"fleet", "--mqtt", broker().url(), "--json"}, dir(), 20s);
            json doc = json::parse(r.out, nullptr, false);
            return doc.is_object() && doc["plcs"].size() == ids.size();
        },
        15s));
    auto r = host_test::run_host({"fleet", "--mqtt", broker().url(), "--plain"}, dir(), 20s, SIGTERM, 3s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string first = r.out.substr(0, r.out.find("\n\n"));
    ASSERT_NE(first.find("status"), std::string::npos) << r.out;
    for (const auto &id : ids) EXPECT_NE(first.find(id), std::string::npos) << id << " missing from\n" << first;
    for (auto &h : hosts) h.stop(SIGTERM);
}

}  // namespace

#endif
