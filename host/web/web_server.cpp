// web_server.cpp - the web front end's server: access checks, page, API, stream.
// Threads: web_server.h.
#include "web_server.h"

#include <httplib.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include "web_access.h"
#include "web_api.h"
#include "web_gateway_feed.h"
#include "web_json.h"
#include "web_page_files.h"
#include "web_stream.h"

namespace host::web {

namespace {

// Workers: every stream client holds one for as long as it is connected;
// the rest serve requests.
constexpr std::size_t worker_threads = StreamHub::max_clients + 16;
// A socket's send buffer, kept small so that a client that stops reading
// shows within seconds (the queue behind it fills and it is dropped).
constexpr int send_buffer_bytes = 64 * 1024;

bool is_api(const std::string &path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

void refuse(const httplib::Request &req, httplib::Response &res, int status, const std::string &message) {
    res.status = status;
    if (is_api(req.path))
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
    case 413: return "request body too large (at most " + std::to_string(max_body_bytes) + " bytes)";
    case 414: return "request target too long";
    default: return "HTTP status " + std::to_string(status);
    }
}

}  // namespace

struct WebServer::State {
    HostRuntime &runtime;
    WebOptions options;
    std::unique_ptr<Access> access;
    StreamHub hub;
    httplib::Server server;
    std::thread listener;
    int port = 0;
    bool started = false;

    State(HostRuntime &r, WebOptions o) : runtime(r), options(std::move(o)), hub(r) {}
};

WebServer::WebServer(HostRuntime &runtime, WebOptions options)
    : state_(std::make_unique<State>(runtime, std::move(options))) {}

WebServer::~WebServer() { stop(); }

bool WebServer::start(std::string &error) {
    State &s = *state_;
    if (s.options.token.empty()) s.options.token = random_secret();
    s.access = std::make_unique<Access>(s.options.token, s.options.address, s.options.hosts);
    const bool private_feed = s.options.private_feed;
    PageFiles files;
    if (!private_feed) {
        files = find_page_files(s.options.page_dir, error);
        if (files.page.empty()) return false;
    }

    httplib::Server &svr = s.server;
    svr.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    svr.set_socket_options([](socket_t sock) {
#if !defined(_WIN32)
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Inherited by every accepted socket.
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
#else
        (void)sock;
#endif
    });
    svr.set_tcp_nodelay(true);  // events are small and must not wait for more
    // Every request is bounded in size and time: headers and target by
    // httplib's limits (8 KiB each), bodies here, each read and write by a
    // timeout; an idle connection is closed after a few seconds.
    svr.set_payload_max_length(max_body_bytes);
    svr.set_read_timeout(5, 0);
    svr.set_write_timeout(5, 0);
    svr.set_keep_alive_timeout(2);
    svr.set_keep_alive_max_count(100);

    Access &access = *s.access;
    svr.set_pre_routing_handler([&access, private_feed](const httplib::Request &req, httplib::Response &res) {
        using R = httplib::Server::HandlerResponse;
        // web_gateway_feed.h (1) and (2).
        if (private_feed && !is_loopback_peer(req.remote_addr)) {
            refuse(req, res, 403, "this feed serves loopback peers only");
            return R::Handled;
        }
        if (req.has_header(std::string(origin_header)) &&
            (!private_feed || !gateway_origin(req.get_header_value(std::string(origin_header))))) {
            refuse(req, res, 403, "X-PLC-Origin is refused here");
            return R::Handled;
        }
        if (!access.host_allowed(req.get_header_value("Host"))) {
            refuse(req, res, 403, "the Host header names no address of this server (plc-host --web-host NAME allows one)");
            return R::Handled;
        }
        if (req.has_header("Origin") && !access.origin_allowed(req.get_header_value("Origin"))) {
            refuse(req, res, 403, "requests from a page of another site are refused");
            return R::Handled;
        }
        if (req.path == "/" && req.has_param("token")) {
            // Opening the page with its token starts a session: the cookie
            // carries it from now on, and the token leaves the address bar.
            if (!access.token_matches(req.get_param_value("token"))) {
                refuse(req, res, 401, "wrong token: open the address plc-host printed at start");
                return R::Handled;
            }
            res.set_header("Set-Cookie", access.session_cookie_header());
            res.set_redirect("/", 303);
            return R::Handled;
        }
        if (is_api(req.path) &&
            !access.authorised(req.get_header_value("Authorization"), req.get_header_value("Cookie"))) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(req, res, 401, "missing or wrong token: send 'Authorization: Bearer TOKEN' or open the page with ?token=TOKEN");
            return R::Handled;
        }
        if (req.has_header("Transfer-Encoding")) {
            // httplib bounds a body by its Content-Length only: a chunked one
            // would be read whole, however long.
            refuse(req, res, 411, "send the body with a Content-Length (at most " + std::to_string(max_body_bytes) +
                                      " bytes), not chunked");
            res.set_header("Connection", "close");
            return R::Handled;
        }
        return R::Unhandled;
    });
    svr.set_post_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        if (is_api(req.path)) {
            res.set_header("Cache-Control", "no-store");
        } else {
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
        }
    });
    svr.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (res.body.empty()) refuse(req, res, res.status, default_message(res.status));
    });

    if (!private_feed && !svr.set_mount_point("/", files.page)) {
        error = "cannot serve the page from " + files.page;
        return false;
    }
    if (!files.vendor.empty()) svr.set_mount_point("/vendor/uplot", files.vendor);
    add_api_routes(svr, s.runtime, s.hub);

    const std::string &addr = s.options.address;
    s.port = s.options.port == 0 ? svr.bind_to_any_port(addr) : (svr.bind_to_port(addr, s.options.port) ? s.options.port : -1);
    if (s.port <= 0) {
        error = "cannot listen on " + addr + ":" + std::to_string(s.options.port) + " (address in use, or not an address of this machine)";
        return false;
    }
    s.hub.start();
    s.listener = std::thread([&svr] { svr.listen_after_bind(); });
    if (!private_feed) s.runtime.register_front_end("web " + addr + ":" + std::to_string(s.port));
    s.started = true;
    return true;
}

void WebServer::stop() {
    State &s = *state_;
    if (!s.started) return;
    s.started = false;
    s.hub.stop();  // every stream's worker returns (web_stream.h (3))
    s.server.stop();
    if (s.listener.joinable()) s.listener.join();
}

std::string WebServer::page_url() const {
    return base_url() + "/?token=" + state_->options.token;
}

std::string WebServer::base_url() const {
    const State &s = *state_;
    const std::string &a = s.options.address;
    const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    return "http://" + host + ":" + std::to_string(s.port);
}

}  // namespace host::web
