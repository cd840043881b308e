// web_server.h - plc-host's web front end: the page, the JSON API, the stream.
//
// HTTP from Boost.Beast on Boost.Asio (Debian's libboost-dev, header-only):
// asynchronous, so a slow or silent peer costs a socket and a few buffers but
// no thread; every request has a deadline for its headers and body, every
// write one of its own (web_http_session.h). Connections are capped per peer
// address and in total, so one machine cannot take every slot. JSON from
// nlohmann-json (nlohmann-json3-dev). See README.md beside this file.
//
// Threads: io_threads run the sockets (accepting, reading, writing, the
// streams); a pool of `workers` runs the handlers (web_routes.h), which call
// only the core's commands and readers and never wait on the PLC cycle or the
// debug thread (a confirmed write waits a few cycles on its worker); the
// stream hub's thread (web_stream.h). start() and stop() on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_runtime.h"
#include "users.h"
#include "web_json.h"

namespace host::web {

struct WebOptions {
    std::string address = "127.0.0.1";  // --web [ADDR:]PORT
    int port = 8080;                     // 0: any free port
    std::string token;                   // --web-token or PLC_HOST_WEB_TOKEN; empty: a random one
    std::vector<std::string> hosts;      // --web-host NAME: more names the Host header may carry
    std::string page_dir;                // the page's files; empty: found beside plc-host (web_page_files.h)
    // --web-request-timeout: from a request's first byte to its last.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
    std::size_t max_per_address = 64;    // --web-max-per-address: connections of one peer address
    std::size_t max_connections = 512;   // --web-max-connections: connections in all
    // A gateway's private feed (web_gateway_feed.h): the API alone, for
    // loopback peers with `token`, which may name the change's origin.
    bool private_feed = false;
    // --web-tls-cert, --web-tls-key: HTTPS (web_tls.h); empty: plain HTTP.
    std::string tls_cert, tls_key;
    // plc-host's users, read-only: on the page, who may log in (web_login.h);
    // on a private feed, who the gateway checks its clients against
    // (web_gateway_login.h). Null or empty: no users file.
    std::shared_ptr<const UserStore> users;
    // A login session ends after this long unused, and after `session_lifetime` in any case.
    std::chrono::seconds session_idle = std::chrono::minutes(30);
    std::chrono::seconds session_lifetime = std::chrono::hours(12);
    // Where the server says what went wrong with a client (a stream client
    // dropped); any thread; may be empty.
    std::function<void(const std::string &)> say;
};

class WebServer {
public:
    static constexpr int io_threads = 2;
    static constexpr int workers = 8;

    WebServer(HostRuntime &runtime, WebOptions options);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds and starts serving; false with `error` set (one line) when it
    // cannot (address in use, no such address).
    bool start(std::string &error);
    void stop();  // idempotent

    // "http://127.0.0.1:8080/?token=...": the start line's address, said once
    // (without the token when there is none: users log in).
    std::string page_url() const;
    // "http://127.0.0.1:PORT": where the server listens, without the token.
    std::string base_url() const;
    // Its /api/stream's clients, drops and overflows; any thread.
    StreamFigures stream_figures() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host::web
