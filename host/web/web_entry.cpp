// web_entry.cpp - the web server behind the FrontEnd phases: it calls only
// web_server.h's start, stop and page_url, and the token file's reader.
#include "web_entry.h"

#include <chrono>
#include <memory>
#include <utility>

#include "host_platform.h"
#include "web_access.h"
#include "web_gateway_feed.h"
#include "web_server.h"
#include "web_token_file.h"

#if defined(PLC_HOST_HAVE_AUDIT)
#include "users.h"
#endif

namespace host {

namespace {

// Wraps web::WebServer in two front ends. The web one settles users and token and builds its
// server in prepare, then starts it and says where it is in serve; the gateway feed does all of
// this in serve and hands its URL and token to a callback. In both, stop does nothing while no
// server has been built. The loopback test here compares text without resolving names, and decides
// only whether the plain HTTP warning is said.
bool is_loopback(const std::string &address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

class WebFrontEnd final : public FrontEnd {
public:
    WebFrontEnd(HostRuntime &runtime, WebSettings s, LineSink say)
        : runtime_(runtime), settings_(std::move(s)), say_(std::move(say)),
          endpoint_(settings_.address + ":" + std::to_string(settings_.port)) {}

    std::string name() const override { return "web"; }
    std::string endpoint() const override { return endpoint_; }

    // The token: as given, else the one kept in the work directory (made
    // there the first time), read before anything starts.
    bool prepare(std::string &error) override {
        // The store exists even without a users file; an empty one means that access rests on the
        // token alone. It is loaded before the token is chosen, because that choice depends on
        // whether there are users.
        auto users = std::make_shared<UserStore>();
#if defined(PLC_HOST_HAVE_AUDIT)
        if (!settings_.users_file.empty() && !users->load(settings_.users_file, error, true)) {
            error = "--web: " + error;
            return false;
        }
#endif
        std::string token = settings_.token;
        // Once users are set up, the single token is refused unless given
        // explicitly: nobody gets in with an old token file by accident.
        if (token.empty() && users->empty() && !settings_.workdir.empty()) {
            if (!web::load_or_make_web_token(settings_.workdir, token, error)) {
                error = "--web: " + error;
                return false;
            }
            // Set only when the token came from the work directory; empty tells serve to say "as
            // given" instead of a path.
            token_file_ = (settings_.workdir / web::web_token_file_name).string();
        }
        web::WebOptions options;
        options.address = settings_.address;
        options.port = settings_.port;
        options.token = token;
        options.hosts = settings_.hosts;
        options.request_timeout = std::chrono::milliseconds(settings_.request_timeout_ms);
        options.max_per_address = settings_.max_per_address;
        options.max_connections = settings_.max_connections;
        options.tls_cert = settings_.tls_cert;
        options.tls_key = settings_.tls_key;
        // Both flags must be taken before the moves below: users is null once it has been moved
        // into the options, and serve still needs the answers.
        has_users_ = !users->empty();
        has_token_ = !token.empty();
        options.users = std::move(users);
        // Only built here; nothing is started until serve. The server is given the runtime this
        // object holds by reference, so the runtime must outlive both.
        server_ = std::make_unique<web::WebServer>(runtime_, std::move(options));
        return true;
    }

    bool serve(std::string &error) override {
        // The null test comes first, so serve without a successful prepare fails with an error
        // rather than using a missing server.
        if (!server_ || !server_->start(error)) {
            error = "--web: " + error;
            return false;
        }
        // The token is said only to a person at a terminal; a log (the
        // journal of a service) learns where it is kept.
        const std::string url = server_->page_url();
        if (settings_.tls_cert.empty() && !is_loopback(settings_.address))
            say_("web: warning: serving plain HTTP beyond loopback on " + server_->base_url() +
                 ": logins, tokens and values cross the network unencrypted (--web-tls-cert FILE --web-tls-key FILE)");
        // Descriptor 1 is standard output. The URL said here carries the token, so it can be
        // opened as it is.
        if (has_token_ && platform::is_terminal(1)) {
            say_("web: " + url);
        } else if (has_token_) {
            say_("web: " + url.substr(0, url.find("?token=")) + " (the token " +
                 (token_file_.empty() ? std::string("as given") : "in " + token_file_) + ")");
        }
        if (has_users_)
            say_(std::string("web: users log in at ") + url.substr(0, url.find("?token=")) +
                 (has_token_ ? " (the token given also lets in, as engineer)" : ""));
        return true;
    }
    void stop() override {
        if (server_) server_->stop();
    }

private:
    HostRuntime &runtime_;
    WebSettings settings_;
    LineSink say_;
    std::string endpoint_;
    std::string token_file_;
    // Kept apart because the user store itself is moved into the server's options.
    bool has_users_ = false, has_token_ = false;
    std::unique_ptr<web::WebServer> server_;
};

// Has no prepare step of its own, so a bad token or users file shows up as a failure of serve. The
// endpoint is empty until the server has started.
class GatewayFeedFrontEnd final : public FrontEnd {
public:
    GatewayFeedFrontEnd(HostRuntime &runtime, GatewayFeedSettings s, LineSink say,
                        std::function<void(const GatewayFeed &)> opened)
        : runtime_(runtime), settings_(std::move(s)), say_(std::move(say)), opened_(std::move(opened)) {}

    std::string name() const override { return "opcua-feed"; }
    std::string endpoint() const override { return url_; }

    bool serve(std::string &error) override {
        // A fresh secret for each run, unless a token file is configured; then the token comes
        // from that file, and a failure there ends the start.
        std::string token = web::random_secret();
        if (!settings_.token_file.empty() && !web::load_or_make_token_file(settings_.token_file, "feed", token, error)) {
            error = "--opcua-feed-token-file: " + error;
            return false;
        }
        web::WebOptions options;
        options.address = settings_.address;
        options.port = settings_.port;
        options.token = token;
        // Marks this listener as the private feed, the one kind on which X-PLC-Origin may name a
        // user (web_gateway_feed.h).
        options.private_feed = true;
#if defined(PLC_HOST_HAVE_AUDIT)
        // Read once at the start, as the rest of plc-host reads it.
        auto users = std::make_shared<UserStore>();
        if (!settings_.users_file.empty() && !users->load(settings_.users_file, error, true)) return false;
        options.users = std::move(users);
#endif
        server_ = std::make_unique<web::WebServer>(runtime_, std::move(options));
        if (!server_->start(error)) {
            error = "the OPC UA gateway's feed: " + error;
            return false;
        }
        url_ = server_->base_url();
        if (!settings_.token_file.empty()) say_("opcua: feed for plc-opcua on " + url_);
        // Comes last, once the server has started, so the receiver can use the URL and token at
        // once. It runs on the thread that called serve, and must not be an empty function, since
        // calling one throws.
        opened_({url_, token});
        return true;
    }
    void stop() override {
        if (server_) server_->stop();
    }

private:
    HostRuntime &runtime_;
    GatewayFeedSettings settings_;
    LineSink say_;
    std::function<void(const GatewayFeed &)> opened_;
    std::unique_ptr<web::WebServer> server_;
    std::string url_;
};

}  // namespace

// The settings are copied into the object, so the caller's may go away afterwards; the runtime is
// kept by reference and must outlive the front end.
std::unique_ptr<FrontEnd> make_gateway_feed_front_end(HostRuntime &runtime, const GatewayFeedSettings &settings,
                                                      LineSink say, std::function<void(const GatewayFeed &)> opened) {
    return std::make_unique<GatewayFeedFrontEnd>(runtime, settings, std::move(say), std::move(opened));
}

std::unique_ptr<FrontEnd> make_web_front_end(HostRuntime &runtime, const WebSettings &settings, LineSink say) {
    return std::make_unique<WebFrontEnd>(runtime, settings, std::move(say));
}

}  // namespace host
