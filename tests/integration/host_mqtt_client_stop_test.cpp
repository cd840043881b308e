// The MQTT client's stop while commands keep coming: each command handed to
// the front end is answered before the stop's last message (plc-host's
// "offline" or NDEATH), and none is handed over after it. The commands are
// queued at the broker before the stop and handled slowly, so some are still
// on their way when it begins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "mqtt_client.h"
#include "polling.h"

namespace {

using namespace std::chrono_literals;
using host::mqtt::BrokerClient;
using host::mqtt::ClientConfig;
using host::mqtt::ClientEvents;

ClientConfig config(int port, const char *id) {
    ClientConfig c;
    c.url.host = "127.0.0.1";
    c.url.port = port;
    c.client_id = id;
    c.max_unwritten = 1000;
    return c;
}

class MqttClientStop : public host_test::HostFixture {};

TEST_F(MqttClientStop, EveryCommandHandedOverIsAnsweredBeforeTheLastMessageAndNoneAfterIt) {
    if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto missing (scripts/install-deps.sh)";
    ASSERT_BROKER();

    // The watcher: answers and the last message, in the broker's order.
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    std::atomic<bool> watching{false};
    ClientEvents watch_events;
    BrokerClient *watch_ptr = nullptr;
    watch_events.connected = [&] {
        watch_ptr->subscribe("stop/answer", 1);
        watch_ptr->subscribe("stop/last", 1);
        watching = true;
    };
    watch_events.message = [&](std::string_view topic, std::span<const uint8_t>, bool) {
        std::lock_guard lock(seen_mutex);
        seen.emplace_back(topic);
    };
    BrokerClient watch(config(broker().port(), "stop-watch"), std::move(watch_events));
    watch_ptr = &watch;

    // The node: each command takes it 5 ms, then it answers.
    std::atomic<int> handled{0};
    std::atomic<bool> subscribed{false};
    ClientEvents events;
    BrokerClient *node_ptr = nullptr;
    events.connected = [&] { subscribed = node_ptr->subscribe("stop/cmd", 1); };
    events.message = [&](std::string_view, std::span<const uint8_t> payload, bool) {
        std::this_thread::sleep_for(5ms);
        handled.fetch_add(1);
        node_ptr->publish("stop/answer", std::string(payload.begin(), payload.end()), 1, false);
    };
    BrokerClient node(config(broker().port(), "stop-node"), std::move(events));
    node_ptr = &node;

    std::string error;
    ASSERT_TRUE(watch.start(error)) << error;
    ASSERT_TRUE(node.start(error)) << error;
    ASSERT_TRUE(plc_test::eventually([&] { return watching.load() && subscribed.load(); }, 20s));
    // 200 commands at once (repeated until the node's subscription has taken
    // the first: a SUBSCRIBE is answered after the call returns).
    const std::string publish = "seq 200 | /usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker().port()) +
                                " -q 1 -l -t stop/cmd";
    ASSERT_TRUE(plc_test::eventually([&] { return std::system(publish.c_str()) == 0 && handled.load() > 0; }, 20s));
    ASSERT_TRUE(plc_test::eventually([&] { return handled.load() >= 20; }, 20s));
    const int before_stop = handled.load();
    node.stop("stop/last", "dead", false);
    const int carried_out = handled.load();
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            std::lock_guard lock(seen_mutex);
            return std::find(seen.begin(), seen.end(), "stop/last") != seen.end();
        },
        20s));
    watch.stop();  // a clean disconnect: what the broker sent before it has been read

    EXPECT_LT(before_stop, 200) << "the stop came while commands were still on their way";
    const auto last = std::find(seen.begin(), seen.end(), "stop/last");
    EXPECT_EQ(std::count(last, seen.end(), "stop/answer"), 0) << "answered after the last message";
    EXPECT_EQ(std::count(seen.begin(), last, "stop/answer"), carried_out)
        << "handed over, not answered before the last message";
}

}  // namespace
