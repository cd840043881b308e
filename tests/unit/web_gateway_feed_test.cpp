// The gateway's private feed: which peers it serves and which origins a
// gateway may name (the name plc-host logs and audits a change under).
#include <gtest/gtest.h>

#include "web_gateway_feed.h"

namespace {

using namespace host::web;

TEST(WebGatewayFeed, LoopbackPeersOnly) {
    const struct {
        const char *address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},  {"127.9.8.7", true},       {"::1", true},     {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false},  {"::ffff:10.0.0.1", false}, {"1270.0.0.1", false}, {"", false},
        {"::2", false},       {"128.0.0.1", false},
    };
    for (auto &c : cases) EXPECT_EQ(is_loopback_peer(c.address), c.loopback) << c.address;
}

TEST(WebGatewayFeed, OriginHeaderNamesAnOpcuaUserOrNothing) {
    const struct {
        const char *header;
        const char *origin;  // nullptr: refused
    } cases[] = {
        {"opcua scada", "opcua scada"},
        {"opcua a.b_c@d-e", "opcua a.b_c@d-e"},
        {"opcua ", nullptr},                    // no user
        {"opcua scada\nforged line", nullptr},  // a second log line
        {"opcua sca da", nullptr},
        {"web 127.0.0.1:1", nullptr},           // only the gateway's own prefix
        {"terminal", nullptr},
        {"OPCUA scada", nullptr},
        {"", nullptr},
    };
    for (auto &c : cases) {
        auto got = gateway_origin(c.header);
        if (c.origin) {
            ASSERT_TRUE(got) << c.header;
            EXPECT_EQ(*got, c.origin);
        } else {
            EXPECT_FALSE(got) << c.header;
        }
    }
    EXPECT_TRUE(gateway_origin("opcua " + std::string(64, 'u')));
    EXPECT_FALSE(gateway_origin("opcua " + std::string(65, 'u')));
}

}  // namespace
