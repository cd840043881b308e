// web_server.h - plc-host's web front end: the page, the JSON API, the stream.
//
// HTTP comes from cpp-httplib (Debian's libcpp-httplib-dev): a small,
// well-kept server with a thread pool, bounded reads and timeouts, static
// file serving, and a chunked content provider that carries Server-Sent
// Events, which is all the live view needs (one way, server to browser); JSON
// from nlohmann-json (nlohmann-json3-dev). See README.md beside this file.
//
// Threads: the listener and a pool of workers of httplib's, and the stream
// hub's thread (web_stream.h). A request runs on one worker and only calls
// the core's commands and readers, which never wait on the PLC cycle or the
// debug thread (a confirmed write waits a few cycles on its own worker).
// start() and stop() on the main thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime.h"

namespace host::web {

struct WebOptions {
    std::string address = "127.0.0.1";  // --web [ADDR:]PORT
    int port = 8080;                     // 0: any free port
    std::string token;                   // --web-token or PLC_HOST_WEB_TOKEN; empty: a random one
    std::vector<std::string> hosts;      // --web-host NAME: more names the Host header may carry
    std::string page_dir;                // the page's files; empty: found beside plc-host (web_page_files.h)
    // A gateway's private feed (web_gateway_feed.h): the API alone, for
    // loopback peers with `token`, which may name the change's origin.
    bool private_feed = false;
};

class WebServer {
public:
    WebServer(HostRuntime &runtime, WebOptions options);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds and starts serving; false with `error` set (one line) when it
    // cannot (address in use, no such address).
    bool start(std::string &error);
    void stop();  // idempotent

    // "http://127.0.0.1:8080/?token=...": the start line's address, said once.
    std::string page_url() const;
    // "http://127.0.0.1:PORT": where the server listens, without the token.
    std::string base_url() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host::web
