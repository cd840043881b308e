// web_http_session.h - one HTTP/1.1 connection: requests read under a
// deadline, handled on a worker, answered; or a Server-Sent Events stream.
//
// A template over the stream so that a TLS stream (an ssl::stream over the
// beast::tcp_stream) can take the TCP stream's place: every deadline is set
// on the lowest layer, everything else is written against the stream alone.
//
// Threads: every member runs on the session's strand (the executor of its
// stream), one handler at a time. A request's handler runs on a worker of the
// server's pool, and its answer is posted back to the strand. A stream client
// holds no thread: the hub's wake-up posts a drain to the strand
// (web_stream.h (4)), which writes what is queued and returns.
//
// Invariants:
//   (1) from the first byte of a request to its last, at most
//       `request_deadline`: a peer that sends slowly is closed, however it
//       paces its bytes; an idle keep-alive connection the same;
//   (2) a body is bounded before it is read: a chunked one is refused (411),
//       a Content-Length over max_body_bytes too (413), both with the
//       connection closed;
//   (3) each write has `write_deadline`: a peer that stops reading is closed;
//   (4) the slot the server counts this connection in (per address, in
//       total) is released when the session is destroyed.
#pragma once

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <type_traits>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "web_api.h"
#include "web_http.h"
#include "web_stream.h"

namespace host::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// The answer to a request: a response, and for /api/stream the client whose
// texts follow it.
struct Reply {
    HttpResponse response;
    std::shared_ptr<StreamClient> stream;
};

// What the server gives every session; outlives them all.
struct SessionContext {
    std::function<Reply(HttpRequest &)> handle;                    // on a worker
    std::function<HttpResponse(int status, const std::string &path)> refusal;  // a ready error answer
    // A stream's connection ended; `stalled`: a write of it ran past write_deadline.
    std::function<void(const std::shared_ptr<StreamClient> &, bool stalled)> disconnect;
    net::thread_pool *workers = nullptr;
    std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(10);
    std::chrono::steady_clock::duration write_deadline = std::chrono::seconds(10);
    std::chrono::steady_clock::duration stream_idle = std::chrono::seconds(1);
    std::size_t header_limit = 8 * 1024;
};

// The server's handle on a session, whatever its stream.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Any thread: closes the connection at its next turn unless a request is
    // being answered (then after its answer); a stream ends when its hub ends it.
    virtual void shutdown() = 0;
};

template <class Stream>
class HttpSession : public SessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Stream stream, const SessionContext &context, std::shared_ptr<void> slot, std::string address, int port)
        : stream_(std::move(stream)), context_(context), slot_(std::move(slot)), address_(std::move(address)),
          port_(port), idle_(stream_.get_executor()) {}

    void start() {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (is_tls) {
                // The handshake has the request's deadline: a peer that
                // speaks plain HTTP, or nothing, is closed.
                beast::get_lowest_layer(self->stream_).expires_after(self->context_.request_deadline);
                self->stream_.async_handshake(Stream::server, [self](beast::error_code ec) {
                    if (ec) return self->close();
                    self->read_request();
                });
            } else {
                self->read_request();
            }
        });
    }

    void shutdown() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->stopping_ = true;
            if (!self->busy_ && !self->client_) self->close();
        });
    }

private:
    static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

    void read_request() {
        if (stopping_) return close();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(context_.header_limit));
        // The body's bound is checked after the header (on_header), so that the
        // refusal knows the path it answers.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::get_lowest_layer(stream_).expires_after(context_.request_deadline);  // (1) headers and body
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431);
        if (ec == http::error::body_limit) return refuse(413);
        if (ec) return close();  // closed, timed out (1), or not HTTP
        auto &h = parser_->get();
        const std::string_view target(h.target().data(), h.target().size());
        target_path_ = std::string(target.substr(0, target.find('?')));
        if (h.chunked()) return refuse(411);  // (2)
        if (parser_->content_length() && *parser_->content_length() > max_body_bytes) return refuse(413);
        parser_->body_limit(max_body_bytes);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code e, std::size_t) { self->on_body(e); });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(413);
        if (ec) return close();
        beast::get_lowest_layer(stream_).expires_never();
        auto message = parser_->release();
        parser_.reset();
        keep_alive_ = message.keep_alive();
        HttpRequest req;
        req.method = std::string(message.method_string());
        if (!split_target(std::string_view(message.target().data(), message.target().size()), req)) return refuse(400);
        for (const auto &field : message) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(message.body());
        req.remote_address = address_;
        req.remote_port = port_;
        busy_ = true;
        // The worker touches nothing of the session but its (constant)
        // context; the answer goes back through the session's executor.
        net::post(*context_.workers, [self = this->shared_from_this(), executor = stream_.get_executor(),
                                      req = std::move(req)]() mutable {
            Reply reply = self->context_.handle(req);
            net::post(executor, [self, reply = std::move(reply)]() mutable { self->on_reply(std::move(reply)); });
        });
    }

    void on_reply(Reply reply) {
        busy_ = false;
        if (reply.stream) return start_stream(std::move(reply));
        write_response(std::move(reply.response), keep_alive_ && !stopping_);
    }

    // A refusal before the request is read whole: its answer, then the end.
    // The rest of what the peer sends is read and dropped for a moment
    // before the socket closes, so that the close does not reset the
    // connection under a peer still sending its body, before it read the answer.
    void refuse(int status) {
        beast::get_lowest_layer(stream_).expires_never();
        parser_.reset();
        linger_ = true;
        write_response(context_.refusal(status, target_path_), false);
    }

    void drain_then_close() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        discard_ = std::make_shared<std::array<char, 4096>>();
        read_discarded(64 * 1024);
    }

    void read_discarded(std::size_t budget) {
        beast::get_lowest_layer(stream_).async_read_some(
            net::buffer(*discard_), [self = this->shared_from_this(), budget](beast::error_code ec, std::size_t n) {
                if (ec || n >= budget) return self->close();
                self->read_discarded(budget - n);
            });
    }

    template <class Message>
    static void fill(Message &h, const HttpResponse &r, bool keep_alive) {
        h.result(static_cast<unsigned>(r.status));
        h.version(11);
        for (const auto &[name, value] : r.headers) h.set(name, value);
        if (!r.content_type.empty()) h.set(http::field::content_type, r.content_type);
        h.keep_alive(keep_alive);
    }

    void write_response(HttpResponse r, bool keep_alive) {
        auto res = std::make_shared<http::response<http::string_body>>();
        fill(*res, r, keep_alive);
        res->body() = std::move(r.body);
        res->prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(context_.write_deadline);  // (3)
        http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
            if (!ec && self->linger_) return self->drain_then_close();
            if (ec || !keep_alive) return self->close();
            self->read_request();
        });
    }

    // ---- /api/stream: the header, then one chunk per drain ----------------------

    void start_stream(Reply reply) {
        client_ = std::move(reply.stream);
        stream_header_ = std::make_shared<http::response<http::empty_body>>();
        fill(*stream_header_, reply.response, true);
        stream_header_->chunked(true);
        serializer_.emplace(*stream_header_);
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(context_.write_deadline);
        http::async_write_header(stream_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->close();
            std::weak_ptr<HttpSession> weak = self;
            self->client_->on_ready([weak] {
                if (auto s = weak.lock()) net::post(s->stream_.get_executor(), [s] { s->drain(); });
            });
            self->arm_idle();
            self->drain();
        });
    }

    void drain() {
        if (!client_ || writing_) return;
        std::string text;
        switch (client_->take(text, std::chrono::milliseconds(0))) {
        case StreamClient::Next::text: return write_chunk(std::move(text), false);
        case StreamClient::Next::idle: return;
        case StreamClient::Next::ended: return write_chunk({}, true);
        }
    }

    void arm_idle() {
        idle_.expires_after(context_.stream_idle);
        idle_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || !self->client_) return;
            // A comment line finds a peer that has gone away.
            if (!self->writing_) self->write_chunk(": idle\n\n", false);
            self->arm_idle();
        });
    }

    void write_chunk(std::string text, bool last) {
        writing_ = true;
        auto data = std::make_shared<std::string>(std::move(text));
        beast::get_lowest_layer(stream_).expires_after(context_.write_deadline);  // (3)
        auto done = [self = this->shared_from_this(), data, last](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec == beast::error::timeout) self->stalled_ = true;  // (3): the peer stopped reading
            if (ec || last) return self->close();
            self->drain();
        };
        if (last)
            net::async_write(stream_, http::make_chunk_last(), std::move(done));
        else
            net::async_write(stream_, http::make_chunk(net::buffer(*data)), std::move(done));
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        idle_.cancel();
        if (client_) {
            client_->on_ready(nullptr);
            context_.disconnect(client_, stalled_);
            client_.reset();
        }
        beast::error_code ignored;
        auto &socket = beast::get_lowest_layer(stream_).socket();
        socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }

    Stream stream_;
    const SessionContext &context_;
    std::shared_ptr<void> slot_;  // (4)
    std::string address_;
    int port_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string target_path_;
    bool keep_alive_ = false;
    bool busy_ = false;      // a worker handles a request of this session
    bool stopping_ = false;  // the server stops: no further request
    bool closed_ = false;
    bool linger_ = false;  // refused before the request was read whole
    std::shared_ptr<std::array<char, 4096>> discard_;
    // The stream, once /api/stream answered.
    std::shared_ptr<StreamClient> client_;
    std::shared_ptr<http::response<http::empty_body>> stream_header_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    bool writing_ = false;
    bool stalled_ = false;  // a stream write ran past its deadline
    net::steady_timer idle_;
};

}  // namespace host::web
