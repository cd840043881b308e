// plc-host's --mqtt URL: what a user may write, what is refused, and that the
// password never shows in a text meant for a log.
#include <gtest/gtest.h>

#include "mqtt_url.h"

namespace {

using host::mqtt::BrokerUrl;
using host::mqtt::parse_broker_url;

struct Good {
    const char *text, *env;
    bool tls;
    const char *host;
    int port;
    const char *user;
    const char *password;  // nullptr: none
    const char *display;
};

TEST(MqttUrl, AcceptedFormsGiveTheirParts) {
    const Good cases[] = {
        {"mqtt://localhost", nullptr, false, "localhost", 1883, "", nullptr, "mqtt://localhost:1883"},
        {"mqtts://broker.example:9999", nullptr, true, "broker.example", 9999, "", nullptr,
         "mqtts://broker.example:9999"},
        {"MQTTS://b", nullptr, true, "b", 8883, "", nullptr, "mqtts://b:8883"},
        {"mqtt://ann:s3cret@10.0.0.5:1884/", nullptr, false, "10.0.0.5", 1884, "ann", "s3cret",
         "mqtt://ann@10.0.0.5:1884"},
        {"mqtt://ann:p@ss@host", nullptr, false, "host", 1883, "ann", "p@ss", "mqtt://ann@host:1883"},
        {"mqtt://a%40b:x%3Ay@host", nullptr, false, "host", 1883, "a@b", "x:y", "mqtt://a@b@host:1883"},
        {"mqtt://ann:@host", nullptr, false, "host", 1883, "ann", "", "mqtt://ann@host:1883"},
        {"mqtt://ann@[::1]:1999", "envpw", false, "::1", 1999, "ann", "envpw", "mqtt://ann@[::1]:1999"},
        {"mqtt://ann:url@host", "envpw", false, "host", 1883, "ann", "url", "mqtt://ann@host:1883"},
    };
    for (const Good &c : cases) {
        SCOPED_TRACE(c.text);
        BrokerUrl url;
        std::string error;
        ASSERT_TRUE(parse_broker_url(c.text, c.env, url, error)) << error;
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.password.has_value(), c.password != nullptr);
        if (c.password) {
            EXPECT_EQ(*url.password, c.password);
        }
        EXPECT_EQ(url.display(), c.display);
    }
}

TEST(MqttUrl, RefusedFormsSayWhatWasExpectedAndNeverShowThePassword) {
    struct Bad {
        const char *text, *env, *says;
    };
    const Bad cases[] = {
        {"tcp://host", nullptr, "expected mqtt://"},
        {"host:1883", nullptr, "expected mqtt://"},
        {"mqtt://", nullptr, "no host"},
        {"mqtt://ann:hunter2@", nullptr, "no host"},
        {"mqtt://host:0", nullptr, "port"},
        {"mqtt://ann:hunter2@host:65536", nullptr, "port"},
        {"mqtt://host:12ab", nullptr, "port"},
        {"mqtt://host:", nullptr, "port"},
        {"mqtt://host/topic", nullptr, "no path"},
        {"mqtt://ho st", nullptr, "host may hold"},
        {"mqtt://:hunter2@host", nullptr, "empty user"},
        {"mqtt://ann:hunter2%4@host", nullptr, "escape"},
        {"mqtt://ann:hunter2%0a@host", nullptr, "control"},
        {"mqtt://[::1", nullptr, "closing"},
        {"mqtt://[zz]", nullptr, "IPv6"},
        {"mqtt://host", "hunter2", "names no user"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.text);
        BrokerUrl url;
        std::string error;
        EXPECT_FALSE(parse_broker_url(c.text, c.env, url, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

TEST(MqttUrl, LoopbackHostsAreKnown) {
    for (const char *text : {"mqtt://localhost", "mqtt://127.0.0.1", "mqtt://127.1.2.3", "mqtt://[::1]"}) {
        BrokerUrl url;
        std::string error;
        ASSERT_TRUE(parse_broker_url(text, nullptr, url, error)) << text;
        EXPECT_TRUE(url.loopback()) << text;
    }
    BrokerUrl url;
    std::string error;
    ASSERT_TRUE(parse_broker_url("mqtt://broker.plant", nullptr, url, error));
    EXPECT_FALSE(url.loopback());
}

}  // namespace
