// web_api.h - the handlers of /api: a request in, the core's commands and
// readers called, JSON out (docs/web-api.md describes every call). No
// transport here: web_server.cpp reads and writes the bytes.
//
// Handlers run on the server's workers, any number at once. They call only
// the core's commands and readers (host_runtime.h: any thread, never blocking
// the debug thread) and the stream hub. Access (token, Host, Origin, CSRF) is
// checked before a request gets here (web_request_checks.h).
#pragma once

#include <cstddef>
#include <memory>

#include "web_http.h"

namespace host {
class HostRuntime;
}

namespace host::web {

class StreamHub;
class StreamClient;

inline constexpr std::size_t max_body_bytes = 4096;

// Every /api call but /api/stream: `res` gets the status, headers and JSON.
void handle_api(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime, StreamHub &hub);

// GET /api/stream: a client of the hub with `res` holding the stream's
// status and headers, or null with `res` holding the refusal (503).
std::shared_ptr<StreamClient> open_stream(StreamHub &hub, const HttpRequest &req, HttpResponse &res);

}  // namespace host::web
