// web_entry.cpp - the web server behind the FrontEnd phases: it calls only
// web_server.h's start, stop and page_url.
#include "web_entry.h"

#include <utility>

#include "web_access.h"
#include "web_gateway_feed.h"
#include "web_server.h"

namespace host {

namespace {

class WebFrontEnd final : public FrontEnd {
public:
    WebFrontEnd(HostRuntime &runtime, const WebSettings &s, LineSink say)
        : server_(runtime, web::WebOptions{s.address, s.port, s.token, s.hosts, {}}), say_(std::move(say)),
          endpoint_(s.address + ":" + std::to_string(s.port)) {}

    std::string name() const override { return "web"; }
    std::string endpoint() const override { return endpoint_; }

    bool serve(std::string &error) override {
        if (!server_.start(error)) {
            error = "--web: " + error;
            return false;
        }
        say_("web: " + server_.page_url());
        return true;
    }
    void stop() override { server_.stop(); }

private:
    web::WebServer server_;
    LineSink say_;
    std::string endpoint_;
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
