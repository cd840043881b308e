// web_entry.cpp - the web server behind the FrontEnd phases: it calls only
// web_server.h's start, stop and page_url.
#include "web_entry.h"

#include <chrono>
#include <utility>

#include "web_server.h"

namespace host {

namespace {

class WebFrontEnd final : public FrontEnd {
public:
    WebFrontEnd(HostRuntime &runtime, const WebSettings &s, LineSink say)
        : server_(runtime, web::WebOptions{s.address, s.port, s.token, s.hosts, {},
                                           std::chrono::milliseconds(s.request_timeout_ms), s.max_per_address,
                                           s.max_connections}),
          say_(std::move(say)),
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

}  // namespace

std::unique_ptr<FrontEnd> make_web_front_end(HostRuntime &runtime, const WebSettings &settings, LineSink say) {
    return std::make_unique<WebFrontEnd>(runtime, settings, std::move(say));
}

}  // namespace host
