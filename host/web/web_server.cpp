// web_server.cpp - the web front end's listener: connection caps, I/O
// threads, the worker pool, start and stop. Threads: web_server.h.
#include "web_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "web_access.h"
#include "web_gateway_login.h"
#include "web_http_session.h"
#include "web_page_files.h"
#include "web_routes.h"
#include "web_stream.h"
#if defined(PLC_HOST_HAVE_WEB_TLS)
#include <boost/beast/ssl.hpp>

#include "web_tls.h"
#endif

namespace host::web {

namespace {

using tcp = net::ip::tcp;

// A socket's send buffer, kept small so that a client that stops reading
// shows within seconds (the queue behind it fills and it is dropped).
constexpr int send_buffer_bytes = 64 * 1024;
// On stop, how long open streams get to write their last chunk.
constexpr auto stop_grace = std::chrono::seconds(3);

constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 57\r\n"
    "Connection: close\r\n\r\ntoo many connections from this address, or in all; retry\n";

}  // namespace

struct WebServer::State {
    HostRuntime &runtime;
    WebOptions options;
    StreamHub hub;

    // Connection slots (web_http_session.h (4)); declared before the I/O
    // context, whose end destroys the last sessions, so that they outlive it.
    std::mutex slots_mutex;
    std::condition_variable slots_free;
    std::map<std::string, std::size_t> per_address;  // under slots_mutex
    std::size_t connections = 0;                     // under slots_mutex
    std::vector<std::weak_ptr<SessionBase>> sessions;  // under slots_mutex
    bool stopping = false;                           // under slots_mutex

#if defined(PLC_HOST_HAVE_WEB_TLS)
    std::shared_ptr<net::ssl::context> tls;  // null: plain HTTP
#else
    std::nullptr_t tls = nullptr;
#endif
    std::unique_ptr<Access> access;
    std::unique_ptr<GatewayLogin> gateway_login;  // the private feed's, before the router that uses it
    std::unique_ptr<Router> router;
    SessionContext context;
    net::thread_pool pool{workers};
    net::io_context io{io_threads};
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    int port = 0;
    bool started = false;

    State(HostRuntime &r, WebOptions o) : runtime(r), options(std::move(o)), hub(r, options.say) {}

    // A slot for a peer, or null when its address or the server is full.
    std::shared_ptr<void> take_slot(const std::string &address) {
        std::lock_guard lock(slots_mutex);
        if (stopping || connections >= options.max_connections || per_address[address] >= options.max_per_address) {
            if (per_address[address] == 0) per_address.erase(address);
            return nullptr;
        }
        ++connections;
        ++per_address[address];
        // Points at the state only to be non-null; its deleter frees the slot.
        return std::shared_ptr<void>(static_cast<void *>(this), [this, address](void *) {
            std::lock_guard l(slots_mutex);
            --connections;
            if (--per_address[address] == 0) per_address.erase(address);
            slots_free.notify_all();
        });
    }

    void accept() {
        acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) admit(std::move(socket));
            accept();
        });
    }

    void admit(tcp::socket socket) {
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) return;
        const std::string address = peer.address().to_string();
        std::shared_ptr<void> slot = take_slot(address);
        if (!slot) {
            // Said without waiting: a fresh socket's buffer takes these bytes.
            socket.non_blocking(true, ec);
            socket.write_some(net::buffer(busy_answer.data(), busy_answer.size()), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);  // events are small and must not wait for more
        std::shared_ptr<SessionBase> session;
#if defined(PLC_HOST_HAVE_WEB_TLS)
        if (tls) {
            auto s = std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), context,
                std::move(slot), address, peer.port());
            s->start();
            session = std::move(s);
        } else
#endif
        {
            auto s = std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), context,
                                                                      std::move(slot), address, peer.port());
            s->start();
            session = std::move(s);
        }
        {
            std::lock_guard lock(slots_mutex);
            std::erase_if(sessions, [](const std::weak_ptr<SessionBase> &w) { return w.expired(); });
            sessions.push_back(session);
        }
    }
};

WebServer::WebServer(HostRuntime &runtime, WebOptions options)
    : state_(std::make_unique<State>(runtime, std::move(options))) {}

WebServer::~WebServer() { stop(); }

bool WebServer::start(std::string &error) {
    State &s = *state_;
    // Without users, the token is the way in: one is made when none is given.
    if (s.options.token.empty() && (!s.options.users || s.options.users->empty())) s.options.token = random_secret();
    if (!s.options.tls_cert.empty()) {
#if defined(PLC_HOST_HAVE_WEB_TLS)
        s.tls = make_tls_context(s.options.tls_cert, s.options.tls_key, error);
        if (!s.tls) return false;
#else
        error = "this plc-host is built without OpenSSL: no HTTPS (--web-tls-cert)";
        return false;
#endif
    }
    PageFiles files;  // a private feed serves the API alone
    if (!s.options.private_feed) {
        files = find_page_files(s.options.page_dir, error);
        if (files.page.empty()) return false;
    }

    const std::string &addr = s.options.address;
    const std::string cannot = "cannot listen on " + addr + ":" + std::to_string(s.options.port) +
                               " (address in use, or not an address of this machine)";
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(addr, ec);
    if (ec) {
        error = cannot;
        return false;
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(s.options.port));
    s.acceptor.emplace(s.io);
    s.acceptor->open(endpoint.protocol(), ec);
    if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    // Inherited by every accepted socket.
    if (!ec) s.acceptor->set_option(net::socket_base::send_buffer_size(send_buffer_bytes), ec);
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = cannot;
        s.acceptor.reset();
        return false;
    }
    s.port = s.acceptor->local_endpoint().port();

    s.access = std::make_unique<Access>(s.options.token, addr, s.options.hosts, s.port, s.tls != nullptr);
    if (s.options.users && !s.options.users->empty() && !s.options.private_feed)
        s.access->set_users(s.options.users, s.options.session_idle, s.options.session_lifetime);
    if (s.options.private_feed) s.gateway_login = std::make_unique<GatewayLogin>(s.options.users.get());
    s.router = std::make_unique<Router>(s.runtime, s.hub, *s.access, std::move(files), s.options.private_feed,
                                        s.gateway_login.get(), s.options.private_feed ? nullptr : s.options.users);
    Router &router = *s.router;
    s.context.handle = [&router](HttpRequest &req) { return router.handle(req); };
    s.context.refusal = [&router](int status, const std::string &path) { return router.refusal(status, path); };
    s.context.disconnect = [&s](const std::shared_ptr<StreamClient> &c, bool stalled) { s.hub.disconnect(c, stalled); };
    s.context.workers = &s.pool;
    s.context.request_deadline = s.options.request_timeout;

    s.hub.start();
    s.accept();
    for (int i = 0; i < io_threads; ++i) s.threads.emplace_back([&s] { s.io.run(); });
    if (!s.options.private_feed) s.runtime.register_front_end("web " + addr + ":" + std::to_string(s.port));
    s.started = true;
    return true;
}

void WebServer::stop() {
    State &s = *state_;
    if (!s.started) return;
    s.started = false;
    net::post(s.io, [&s] {
        beast::error_code ignored;
        s.acceptor->close(ignored);
    });
    std::vector<std::shared_ptr<SessionBase>> open;
    {
        std::lock_guard lock(s.slots_mutex);
        s.stopping = true;
        for (auto &w : s.sessions)
            if (auto session = w.lock()) open.push_back(std::move(session));
        s.sessions.clear();
    }
    for (auto &session : open) session->shutdown();
    open.clear();
    s.hub.stop();  // every stream writes its last chunk and ends (web_stream.h (3))
    {
        // Streams end and idle connections close at once; a request on a
        // worker is answered first. Bounded: whatever is left is cut below.
        std::unique_lock lock(s.slots_mutex);
        s.slots_free.wait_for(lock, stop_grace, [&s] { return s.connections == 0; });
    }
    s.pool.join();
    s.io.stop();
    for (auto &t : s.threads) t.join();
    s.threads.clear();
}

std::string WebServer::page_url() const {
    return state_->options.token.empty() ? base_url() + "/" : base_url() + "/?token=" + state_->options.token;
}

StreamFigures WebServer::stream_figures() const { return state_->hub.figures(); }

std::string WebServer::base_url() const {
    const State &s = *state_;
    const std::string &a = s.options.address;
    const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    return (s.tls ? "https://" : "http://") + host + ":" + std::to_string(s.port);
}

}  // namespace host::web
