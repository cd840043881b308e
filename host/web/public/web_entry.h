// web_entry.h - the web front end (page, JSON API, live stream) as the rest
// of plc-host sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front_end.h"
#include "host_runtime.h"

namespace host {

struct WebSettings {
    std::string address = "127.0.0.1";  // --web [ADDR:]PORT
    int port = 8080;                     // 0: any free port
    std::string token;                   // --web-token or PLC_HOST_WEB_TOKEN; empty: a random one
    std::vector<std::string> hosts;      // --web-host NAME: more names the Host header may carry
};

// serve: binds and serves, and says the page's address (the only place the
// token is said); stop: answers no more.
std::unique_ptr<FrontEnd> make_web_front_end(HostRuntime &runtime, const WebSettings &settings, LineSink say);

// The private feed of a gateway (the OPC UA gateway): the JSON API alone on
// a loopback listener, with a token of its own (web_gateway_feed.h).
struct GatewayFeedSettings {
    std::string address = "127.0.0.1";
    int port = 0;            // 0: any free port
    std::string token_file;  // empty: a random token; else read from it, or made there (0600)
};
struct GatewayFeed {
    std::string url;  // "http://127.0.0.1:PORT"
    std::string token;
};

// serve: opens the feed and hands its address and token to `opened` (before
// any front end after it serves); stop: answers no more.
std::unique_ptr<FrontEnd> make_gateway_feed_front_end(HostRuntime &runtime, const GatewayFeedSettings &settings,
                                                      LineSink say, std::function<void(const GatewayFeed &)> opened);

}  // namespace host
