// web_entry.cpp - the web server behind the FrontEnd phases: it calls only
// web_server.h's start, stop and page_url, and the token file's reader.
#include "web_entry.h"

#include <chrono>
#include <memory>
#include <utility>

#include "host_platform.h"
#include "web_server.h"
#include "web_token_file.h"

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

}  // namespace

std::unique_ptr<FrontEnd> make_web_front_end(HostRuntime &runtime, const WebSettings &settings, LineSink say) {
    return std::make_unique<WebFrontEnd>(runtime, settings, std::move(say));
}

}  // namespace host
