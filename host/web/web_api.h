// web_api.h - the routes of /api: requests in, the core's commands and
// readers called, JSON out (docs/web-api.md describes every call).
//
// Handlers run on httplib's workers, any number at once. They call only the
// core's commands and readers (host_runtime.h: any thread, never blocking the
// debug thread) and the stream hub. Access (token, Host) is checked before a
// request gets here (web_server.cpp).
#pragma once

#include <cstddef>

namespace httplib {
class Server;
}

namespace host {
class HostRuntime;
}

namespace host::web {

class StreamHub;

inline constexpr std::size_t max_body_bytes = 4096;

void add_api_routes(httplib::Server &server, HostRuntime &runtime, StreamHub &hub);

}  // namespace host::web
