// web_routes.h - what the server does with a request it has read whole: the
// access checks, then the page's files or the API, then the headers every
// answer carries. No sockets here (web_server.cpp, web_http_session.h).
//
// The checks, in order: on a gateway's private feed only loopback peers, and
// X-PLC-Origin only there (403; web_gateway_feed.h (1), (2)); the Host header names this server (403); an Origin,
// when sent, is exactly one this server serves (403); `/?token=` opens a
// session (303 with its cookie, or 401); /api needs a Bearer token or a
// session cookie (401); on the private feed, the role of the user that
// X-PLC-Origin names (403 for a name the users file lacks) and the gateway's
// login check (web_gateway_login.h); a request that changes state needs
// `Content-Type: application/json` (415: no plain form or text/plain POST a
// page of another site can send without the browser asking first), and when
// authenticated by the cookie, its session's CSRF token in X-CSRF-Token (403).
//
// Any worker thread; the Access object keeps the sessions under its lock.
#pragma once

#include <memory>
#include <string>

#include "web_access.h"
#include "web_http_session.h"
#include "web_page_files.h"

namespace host {
class HostRuntime;
}

namespace host::web {

class StreamHub;
class GatewayLogin;

class Router {
public:
    // private_feed: a gateway's feed (web_gateway_feed.h), the API alone.
    // gateway_login: the feed's user check (web_gateway_login.h), with it.
    Router(HostRuntime &runtime, StreamHub &hub, Access &access, PageFiles files, bool private_feed = false,
           GatewayLogin *gateway_login = nullptr);

    Reply handle(HttpRequest &req);
    // An error answer for a request refused before it was read whole (411,
    // 413, 431, 400), with every header an answer carries.
    HttpResponse refusal(int status, const std::string &path) const;

private:
    HostRuntime &runtime_;
    StreamHub &hub_;
    Access &access_;
    PageFiles files_;
    bool private_feed_;
    GatewayLogin *gateway_login_;
};

// "/api" and below.
bool is_api(const std::string &path);

}  // namespace host::web
