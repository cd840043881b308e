// terminal_front_end.h - the terminal as one front end of the host runtime:
// the command prompt, the live view and the plain line output.
//
// Threads:
//   - `attach`, `begin`, `draw`, `end_input` and `finish` run on the main
//     thread, in this order;
//   - `on_sample` runs on the debug thread, `on_log` on the log thread (as
//     subscribers of the runtime); they only print or hand the sample to the
//     live view, whose own lock guards what it keeps;
//   - commands run on the input thread (commands.h).
// `view_` is set once by `begin` (release) before the live mode is switched
// on, and read by `on_sample` (acquire); it lives until the subscriptions
// are gone.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "commands.h"
#include "console.h"
#include "host_runtime.h"
#include "live_view.h"

namespace host {

class TerminalFrontEnd {
public:
    explicit TerminalFrontEnd(HostRuntime &runtime) : runtime_(runtime) {}
    ~TerminalFrontEnd();

    // Before the runtime starts: the sinks and subscriptions, so that nothing
    // said at the start is missed.
    void attach();
    // After the runtime started: the live view (when `live`) and the prompt
    // (with the line editor when `editor`).
    void begin(bool live, bool editor);
    // Main thread, about ten times a second.
    void draw();
    // First step of the stop order: no more commands.
    void end_input();
    // After the runtime stopped: the last frame, the screen given back.
    void finish();

    bool quit_requested() const { return quit_.load(); }
    // With quit_requested: the terminal the commands came from went away.
    bool hung_up() const { return hung_up_.load(); }
    Console &console() { return console_; }

private:
    void on_sample(const SampleEvent &event);
    void on_log(const LogEntry &entry);

    HostRuntime &runtime_;
    Console console_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> hung_up_{false};
    CommandContext context_{runtime_, console_, quit_, &hung_up_};
    CommandInput input_{context_};
    std::unique_ptr<LiveView> view_owner_;
    std::atomic<LiveView *> view_{nullptr};
    std::vector<HostRuntime::Subscription> subscriptions_;
    uint32_t start_tick_ = 0;

    // Debug thread only.
    std::map<uint32_t, std::vector<uint8_t>> shown_;  // plain mode: last value printed per row
    std::array<RowValue, variable_count> values_{};
    std::vector<uint32_t> rows_;
    std::vector<const uint8_t *> value_ptrs_;
};

}  // namespace host
