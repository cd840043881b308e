// service_entry.cpp - the systemd notifier behind the FrontEnd phases.
#include "service_entry.h"

#include <utility>

#include "service_notifier.h"

namespace host {

namespace {

// Fits ServiceNotifier into the FrontEnd phases: serve() gives it functions that read the
// runtime's cycle count and state, plus the caller's status text, and stop() ends its thread.
// Those functions run on the notifier's thread, so the runtime must outlive this object. serve()
// succeeds even when systemd does not listen.
class NotifierFrontEnd final : public FrontEnd {
public:
    NotifierFrontEnd(HostRuntime &runtime, std::function<std::string()> status_line)
        : runtime_(runtime), status_line_(std::move(status_line)) {}

    std::string name() const override { return "systemd"; }
    bool serve(std::string &) override {
        notifier_.start({[this] { return runtime_.status().cycles.cycles; },
                         [this] { return runtime_.status().state == PlcState::stopped; }, status_line_});
        return true;
    }
    void stop() override { notifier_.stop(); }

private:
    HostRuntime &runtime_;
    std::function<std::string()> status_line_;
    // Declared last and so destroyed first: its thread is joined while the members its functions
    // reach still exist.
    ServiceNotifier notifier_;
};

}  // namespace

std::unique_ptr<FrontEnd> make_service_notifier(HostRuntime &runtime, std::function<std::string()> status_line) {
    return std::make_unique<NotifierFrontEnd>(runtime, std::move(status_line));
}

}  // namespace host
