// web_routes.cpp - access checks, page or API, common headers.
#include "web_routes.h"

#include "web_api.h"
#include "web_gateway_feed.h"
#include "web_gateway_login.h"
#include "web_json.h"
#include "web_static_files.h"
#include "web_stream.h"

namespace host::web {

namespace {

// Sets status and body only; the common headers come from the caller. API paths get JSON, others
// plain text. Messages can echo a path or header sent by the client, and the replace handler swaps
// invalid UTF-8 in them, where the default handler would throw.
void refuse(const std::string &path, HttpResponse &res, int status, const std::string &message) {
    res.status = status;
    if (is_api(path))
        res.set_content(error_json(message).dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    else
        res.set_content(message + "\n", "text/plain; charset=utf-8");
}

std::string default_message(int status) {
    switch (status) {
    case 400: return "bad request";
    case 401: return "missing or wrong token";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "send the body with a Content-Length (at most " + std::to_string(max_body_bytes) + " bytes), not chunked";
    case 413: return "request body too large (at most " + std::to_string(max_body_bytes) + " bytes)";
    case 431: return "request header fields too large";
    default: return "HTTP status " + std::to_string(status);
    }
}

// Goes by the path alone, so refusals carry the same headers as normal answers. API answers must
// not be cached; page answers may not be framed and may load scripts from this server only, which
// rules out inline scripts in the page.
void common_headers(const std::string &path, HttpResponse &res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (is_api(path)) {
        res.set_header("Cache-Control", "no-store");
    } else {
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    }
}

// Names the harmless methods rather than the changing ones, so an unknown method counts as a
// change and meets the stricter checks.
bool changes_state(const std::string &method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// "application/json", with parameters such as "; charset=utf-8" or not.
bool json_content(const std::string &type) {
    // "Application/JSON ; charset=utf-8" is cut at the semicolon, loses its trailing blank and is
    // lowered to "application/json". Without a semicolon, find gives npos and the whole text is
    // kept.
    std::string t = type.substr(0, type.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    for (char &c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t == "application/json";
}

}  // namespace

// The slash matters: "/api/x" matches, but "/apis" is a page path.
bool is_api(const std::string &path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

// Runtime, hub and access are held by reference and gateway_login as a plain pointer that may be
// null, so their owner must keep them alive longer than the router.
Router::Router(HostRuntime &runtime, StreamHub &hub, Access &access, PageFiles files, bool private_feed,
               GatewayLogin *gateway_login, std::shared_ptr<const UserStore> users)
    : runtime_(runtime), hub_(hub), access_(access), files_(std::move(files)), private_feed_(private_feed),
      gateway_login_(gateway_login), logins_(runtime, std::move(users), access) {}

// Runs none of the checks in handle(), since the request was never read whole; only the status and
// path shape the answer.
HttpResponse Router::refusal(int status, const std::string &path) const {
    HttpResponse res;
    refuse(path, res, status, default_message(status));
    common_headers(path, res);
    return res;
}

// The checks run from the cheapest facts about the connection to the user's rights, and the first
// that fails answers. Later steps rely on earlier ones having passed, so their order is part of
// the contract.
Reply Router::handle(HttpRequest &req) {
    Reply reply;
    HttpResponse &res = reply.response;
    // Every return goes through here, so no answer lacks the common headers. It moves `reply` out,
    // and `res` refers into it, so neither may be touched afterwards.
    auto finish = [&]() -> Reply {
        common_headers(req.path, res);
        return std::move(reply);
    };
    if (private_feed_ && !is_loopback_peer(req.remote_address)) {
        refuse(req.path, res, 403, "this feed serves loopback peers only");
        return finish();
    }
    // Outside a private feed the mere presence of this header is refused, so an ordinary client
    // cannot claim another origin. On the feed, its value must be one gateway_origin accepts.
    if (req.has_header(origin_header) && (!private_feed_ || !gateway_origin(req.header(origin_header)))) {
        refuse(req.path, res, 403, std::string(origin_header) + " is refused here");
        return finish();
    }
    // A foreign host name can be made to resolve to this address, but the browser still sends that
    // name in Host, and it is refused here.
    if (!access_.host_allowed(req.header("Host"))) {
        refuse(req.path, res, 403, "the Host header names no address of this server (plc-host --web-host NAME allows one)");
        return finish();
    }
    // Clients other than browsers usually send no Origin, so its absence passes; a value that is
    // present has to match.
    if (req.has_header("Origin") && !access_.origin_allowed(req.header("Origin"))) {
        refuse(req.path, res, 403, "requests from a page of another site are refused");
        return finish();
    }
    if (req.path == "/" && req.has_param("token")) {
        // Opening the page with its token starts a session: the cookie
        // carries its id from now on, and the token leaves the address bar.
        if (!access_.has_token()) {
            refuse(req.path, res, 401, "users log in here: the single token is off while users are set up (plc-host --web-token gives one)");
            return finish();
        }
        if (!access_.token_matches(req.param("token"))) {
            refuse(req.path, res, 401, "wrong token: open the address plc-host printed at start");
            return finish();
        }
        // 303 makes the browser fetch "/" with GET, now without the query.
        res.status = 303;
        res.set_header("Set-Cookie", access_.session_cookie_header());
        res.set_header("Location", "/");
        return finish();
    }
    // Page files are served before authentication, so a browser without a session can still load
    // the page. Other methods get 404, as does every page path on a private feed.
    if (!is_api(req.path)) {
        if (req.method == "GET" && !private_feed_)
            serve_page_file(files_, req, res);
        else
            refuse(req.path, res, 404, default_message(404));
        return finish();
    }

    // Handled ahead of authentication because the caller has no session yet. It therefore repeats
    // the JSON check that other changing requests meet further down.
    if (req.path == "/api/login" && !private_feed_) {
        if (req.method != "POST") {
            res.set_header("Allow", "POST");
            refuse(req.path, res, 405, "log in with POST");
        } else if (!json_content(req.header("Content-Type"))) {
            refuse(req.path, res, 415, "send the body as JSON with 'Content-Type: application/json'");
        } else {
            logins_.login(req, res);
        }
        return finish();
    }
    const Authentication who = access_.authenticate(req.header("Authorization"), req.header("Cookie"));
    // Tested before the general refusal, so a wrong key gets the login code's own answer rather
    // than the hint on how to log in.
    if (who.bad_key) {
        logins_.bad_key(req, res);
        return finish();
    }
    if (!who) {
        res.set_header("WWW-Authenticate", "Bearer");
        refuse(req.path, res, 401,
               access_.has_users()
                   ? "log in: POST /api/login with a name and password, or send 'Authorization: Bearer API-KEY' (plc-host user key NAME)"
                   : "missing or wrong token: send 'Authorization: Bearer TOKEN' or open the page with ?token=TOKEN");
        return finish();
    }
    // Handlers further down receive only the request, so the identity is copied onto it before any
    // of them runs.
    req.session_id = who.session_id;
    req.csrf_token = who.csrf_token;
    req.user = who.user;
    req.role = who.role;
    if (changes_state(req.method)) {
        // A DELETE without a body is no request a page of another site can
        // send without the browser's pre-check, which this server never passes.
        const bool has_body = !req.body.empty() || req.method != "DELETE";
        if (has_body && !json_content(req.header("Content-Type"))) {
            refuse(req.path, res, 415, "send the body as JSON with 'Content-Type: application/json'");
            return finish();
        }
        // Browsers attach the cookie by themselves, so a session must also prove that its page
        // sent the request. A Bearer header has to be set on purpose and needs no such proof.
        if (who.by == Authentication::By::session && !same_secret(req.header(csrf_header), who.csrf_token)) {
            refuse(req.path, res, 403,
                   "missing or wrong " + std::string(csrf_header) + " header: the page gets it from GET /api/session");
            return finish();
        }
    }
    // Placed after the checks above, so a cookie session needs its CSRF token to log out. A caller
    // without a session has nothing to close and still gets ok.
    if (req.method == "POST" && req.path == "/api/logout") {
        if (!who.session_id.empty()) res.set_header("Set-Cookie", access_.close_session(who.session_id));
        res.set_content(R"({"ok": true})", "application/json");
        return finish();
    }
    if (private_feed_ && gateway_login_) {
        // The gateway names the user it authenticated; the role is what
        // plc-host's users file gives that user, never the gateway's say.
        if (auto origin = gateway_origin(req.header(origin_header))) {
            // Cuts the prefix off, so "opcua anna" looks up "anna". This relies on gateway_origin
            // returning only texts with that prefix; substr throws when the text is shorter than
            // the six characters skipped.
            auto role = gateway_login_->role_of(origin->substr(std::string_view("opcua ").size()));
            if (!role) {
                refuse(req.path, res, 403, "refused: " + *origin + " is no user of plc-host's users file");
                return finish();
            }
            req.gateway_role = *role;
        }
        // Known only on a private feed with a gateway login; elsewhere the path falls through to
        // handle_api.
        if (req.path == "/api/feed/login") {
            if (req.method != "POST") {
                res.set_header("Allow", "POST");
                refuse(req.path, res, 405, req.method + " is not allowed on " + req.path + " (allowed: POST)");
            } else {
                gateway_login_->handle(req, res, runtime_);
            }
            return finish();
        }
    }
    // A stream answer has two parts: the headers in `res` and the open stream beside it, which
    // outlasts this call.
    if (req.method == "GET" && req.path == "/api/stream") {
        reply.stream = open_stream(hub_, req, res);
        return finish();
    }
    handle_api(req, res, runtime_, hub_);
    return finish();
}

}  // namespace host::web
