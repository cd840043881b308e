// web_http.h - an HTTP request and its answer as the handlers see them,
// independent of the transport that carried them (web_http_session.h).
//
// Plain values: built by the session's thread, handled on a worker, answered
// on the session's thread again; never shared between two at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "roles.h"

namespace host::web {

struct HttpRequest {
    std::string method;                                      // "GET", ...
    std::string path;                                        // decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remote_address;
    int remote_port = 0;
    // Set by the access checks: the request is authenticated by the session
    // cookie (a browser), not by a Bearer token.
    std::string session_id;
    std::string csrf_token;  // that session's CSRF token (GET /api/session hands it to the page)
    // On a gateway's private feed: the role of the user X-PLC-Origin names,
    // from plc-host's users file (web_gateway_login.h).
    Role gateway_role = Role::engineer;

    // The first header of that name (names compare without case), or "".
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    bool has_param(std::string_view name) const;
    std::string param(std::string_view name) const;  // the first, or ""
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type;  // empty: no body

    void set_header(std::string name, std::string value);
    bool has_header(std::string_view name) const;
    void set_content(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
    }
};

// "%41+b" -> "A b" when `plus_is_space` (a query), "A+b" when not (a path).
// False on a malformed escape.
bool percent_decode(std::string_view in, bool plus_is_space, std::string &out);

// Splits a request target into its decoded path and query; false when either
// is malformed.
bool split_target(std::string_view target, HttpRequest &req);

}  // namespace host::web
