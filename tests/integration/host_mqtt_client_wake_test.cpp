// The MQTT client's wake: work handed to the client thread from another
// thread goes out at once, not when the thread's round wait ends. The round
// here is a minute, so a lost wake shows as a message that does not come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "mqtt_client.h"
#include "polling.h"

namespace {

using namespace std::chrono_literals;
using host::mqtt::BrokerClient;
using host::mqtt::ClientConfig;
using host::mqtt::ClientEvents;

ClientConfig slow_rounds(int port, const char *id) {
    ClientConfig c;
    c.url.host = "127.0.0.1";
    c.url.port = port;
    c.client_id = id;
    c.round = std::chrono::minutes(1);
    c.keepalive_s = 300;  // no ping ends a wait either
    return c;
}

class MqttClientWake : public host_test::HostFixture {};

TEST_F(MqttClientWake, WorkHandedOverFromAnotherThreadGoesOutBeforeTheRoundEnds) {
    if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto missing (scripts/install-deps.sh)";
    ASSERT_BROKER();

    // What the watching client has seen on wake/test (retained: it sees the
    // latest whether it subscribed before or after the publish).
    std::mutex seen_mutex;
    std::condition_variable seen_changed;
    std::string seen;
    ClientEvents watch_events;
    BrokerClient *watch_ptr = nullptr;
    watch_events.connected = [&] { watch_ptr->subscribe("wake/test", 0); };
    watch_events.message = [&](std::string_view, std::span<const uint8_t> payload, bool) {
        std::lock_guard lock(seen_mutex);
        seen.assign(payload.begin(), payload.end());
        seen_changed.notify_all();
    };
    BrokerClient watch(slow_rounds(broker().port(), "wake-watch"), std::move(watch_events));
    watch_ptr = &watch;

    // The publisher publishes `wanted` once it is set, from its round.
    std::atomic<int> wanted{0}, connects{0};
    int published = 0;  // the client thread's
    ClientEvents events;
    BrokerClient *client_ptr = nullptr;
    events.connected = [&] { connects.fetch_add(1); };
    events.round = [&](std::chrono::steady_clock::time_point) {
        const int want = wanted.load();
        if (!client_ptr->connected() || want == published) return;
        if (client_ptr->publish("wake/test", std::to_string(want), 0, true)) published = want;
    };
    BrokerClient client(slow_rounds(broker().port(), "wake-publisher"), std::move(events));
    client_ptr = &client;

    std::string error;
    ASSERT_TRUE(watch.start(error)) << error;
    ASSERT_TRUE(client.start(error)) << error;
    ASSERT_TRUE(plc_test::eventually([&] { return connects.load() == 1; }));

    // Each hand-over with a wake is published within seconds; without one
    // it would wait for the minute's round. Several in a row: a wake that
    // comes while the thread works is not lost either.
    for (int n = 1; n <= 5; ++n) {
        wanted.store(n);
        client.wake();
        std::unique_lock lock(seen_mutex);
        EXPECT_TRUE(seen_changed.wait_for(lock, 20s, [&] { return seen == std::to_string(n); }))
            << "hand-over " << n << ": the watcher has seen '" << seen << "'";
    }
    EXPECT_EQ(connects.load(), 1) << "the client reconnected: a round's wait did not end by the wake";
    client.stop();
    watch.stop();
}

}  // namespace
