// web_entry.h - the web front end (page, JSON API, live stream) as the rest
// of plc-host sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
    std::string token;                   // --web-token, PLC_HOST_WEB_TOKEN or [web] token; empty: the work directory's
    std::vector<std::string> hosts;      // --web-host NAME: more names the Host header may carry
    int64_t request_timeout_ms = 10'000;  // --web-request-timeout: a request's headers and body
    std::size_t max_per_address = 64;     // --web-max-per-address
    std::size_t max_connections = 512;    // --web-max-connections
    std::filesystem::path workdir;       // absolute: where "web-token" is kept (empty: a random token each start)
};

// prepare: the token (as given, or WORKDIR/web-token, made the first time,
// web_token_file.h); serve: binds and serves, and says the page's address,
// with the token only when standard output is a terminal (elsewhere where
// the token is kept); stop: answers no more.
std::unique_ptr<FrontEnd> make_web_front_end(HostRuntime &runtime, const WebSettings &settings, LineSink say);

// The private feed of a gateway (the OPC UA gateway): the JSON API alone on
// a loopback listener, with a token of its own (web_gateway_feed.h).
struct GatewayFeedSettings {
    std::string address = "127.0.0.1";
    int port = 0;            // 0: any free port
    std::string token_file;  // empty: a random token; else read from it, or made there (0600)
    // plc-host's users file, which the gateway checks its clients against
    // (missing: none, the gateway checks its own configured user).
    std::string users_file;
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
