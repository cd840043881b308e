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
        std::string token = settings_.token;
        if (token.empty() && !settings_.workdir.empty()) {
            if (!web::load_or_make_web_token(settings_.workdir, token, error)) {
                error = "--web: " + error;
                return false;
            }
            token_file_ = (settings_.workdir / web::web_token_file_name).string();
        }
        server_ = std::make_unique<web::WebServer>(
            runtime_, web::WebOptions{settings_.address, settings_.port, token, settings_.hosts, {},
                                      std::chrono::milliseconds(settings_.request_timeout_ms),
                                      settings_.max_per_address, settings_.max_connections});
        return true;
    }

    bool serve(std::string &error) override {
        if (!server_ || !server_->start(error)) {
            error = "--web: " + error;
            return false;
        }
        // The token is said only to a person at a terminal; a log (the
        // journal of a service) learns where it is kept.
        const std::string url = server_->page_url();
        if (platform::is_terminal(1))
            say_("web: " + url);
        else
            say_("web: " + url.substr(0, url.find("?token=")) + " (the token " +
                 (token_file_.empty() ? std::string("as given") : "in " + token_file_) + ")");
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
    std::unique_ptr<web::WebServer> server_;
};

class GatewayFeedFrontEnd final : public FrontEnd {
public:
    GatewayFeedFrontEnd(HostRuntime &runtime, GatewayFeedSettings s, LineSink say,
                        std::function<void(const GatewayFeed &)> opened)
        : runtime_(runtime), settings_(std::move(s)), say_(std::move(say)), opened_(std::move(opened)) {}

    std::string name() const override { return "opcua-feed"; }
    std::string endpoint() const override { return url_; }

    bool serve(std::string &error) override {
        std::string token = web::random_secret();
        if (!settings_.token_file.empty() && !web::read_or_make_token(settings_.token_file, token, error)) {
            error = "--opcua-feed-token-file: " + error;
            return false;
        }
        web::WebOptions options{settings_.address, settings_.port, token, {}, {}};
        options.private_feed = true;
#if defined(PLC_HOST_HAVE_AUDIT)
        // Read once at the start, as the rest of plc-host reads it.
        if (!settings_.users_file.empty() && !users_.load(settings_.users_file, error, true)) return false;
        options.users = &users_;
#endif
        server_ = std::make_unique<web::WebServer>(runtime_, std::move(options));
        if (!server_->start(error)) {
            error = "the OPC UA gateway's feed: " + error;
            return false;
        }
        url_ = server_->base_url();
        if (!settings_.token_file.empty()) say_("opcua: feed for plc-opcua on " + url_);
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
#if defined(PLC_HOST_HAVE_AUDIT)
    UserStore users_;  // outlives server_, read-only while it serves
#endif
    std::unique_ptr<web::WebServer> server_;
    std::string url_;
};

}  // namespace

std::unique_ptr<FrontEnd> make_gateway_feed_front_end(HostRuntime &runtime, const GatewayFeedSettings &settings,
                                                      LineSink say, std::function<void(const GatewayFeed &)> opened) {
    return std::make_unique<GatewayFeedFrontEnd>(runtime, settings, std::move(say), std::move(opened));
}

std::unique_ptr<FrontEnd> make_web_front_end(HostRuntime &runtime, const WebSettings &settings, LineSink say) {
    return std::make_unique<WebFrontEnd>(runtime, settings, std::move(say));
}

}  // namespace host
