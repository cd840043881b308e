// opcua_entry.cpp - the gateway's supervisor behind the FrontEnd phases.
#include "opcua_entry.h"

#include <atomic>

#include "opcua_supervisor.h"

namespace host {

namespace {

class OpcuaFrontEnd final : public FrontEnd {
public:
    OpcuaFrontEnd(OpcuaGatewaySettings s, FeedSource feed, LineSink say)
        : settings_(std::move(s)), feed_(std::move(feed)), say_(std::move(say)) {}

    std::string name() const override { return "opcua"; }
    std::string endpoint() const override { return settings_.listen; }
    std::string status() const override {
        const opcua::Supervisor *supervisor = published_.load(std::memory_order_acquire);
        if (!supervisor) return {};
        const int n = supervisor->restarts();
        return "opcua: gateway on " + settings_.listen + (n ? ", started again " + std::to_string(n) + " times" : "");
    }

    bool serve(std::string &error) override {
        auto [url, token] = feed_();
        opcua::SupervisorSettings s;
        s.environment = settings_.environment;
        s.environment.emplace_back("PLC_OPCUA_FEED", url);
        s.environment.emplace_back("PLC_OPCUA_FEED_TOKEN", token);
        supervisor_ = std::make_unique<opcua::Supervisor>(std::move(s), say_);
        published_.store(supervisor_.get(), std::memory_order_release);
        return supervisor_->start(error);
    }
    void stop() override {
        if (supervisor_) supervisor_->stop();
    }

private:
    OpcuaGatewaySettings settings_;
    FeedSource feed_;
    LineSink say_;
    // Made, started, stopped and destroyed by the main thread. status() runs
    // on any thread (the web's stream, stats) from prepare on, while serve()
    // may still be making it: it sees the supervisor only through this
    // pointer, stored once it is whole; it lives until the list's end.
    std::unique_ptr<opcua::Supervisor> supervisor_;
    std::atomic<const opcua::Supervisor *> published_{nullptr};
};

}  // namespace

bool have_opcua_gateway() { return true; }

std::unique_ptr<FrontEnd> make_opcua_front_end(const OpcuaGatewaySettings &settings, FeedSource feed, LineSink say) {
    return std::make_unique<OpcuaFrontEnd>(settings, std::move(feed), std::move(say));
}

}  // namespace host
