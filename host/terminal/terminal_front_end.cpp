// terminal_front_end.cpp - prompt, live view and plain lines on the runtime.
#include "terminal_front_end.h"

#include <algorithm>

#include "debug_session.h"
#include "iec_values.h"
#include "log_reader.h"
#include "variable_names.h"

namespace host {

// Routes the runtime's notices, errors, samples and log entries to the console, or samples to the
// live view once begin has switched it on. The callbacks capture this object, so teardown stops
// the input, then unsubscribes and clears both sinks before the members they use are destroyed. In
// plain mode a sample becomes a line when its value changed; in live mode draw paints what the
// view has gathered.
TerminalFrontEnd::~TerminalFrontEnd() {
    input_.stop();
    for (auto id : subscriptions_) runtime_.unsubscribe(id);
    runtime_.set_notice_sink(nullptr);
    runtime_.set_error_sink(nullptr);
}

void TerminalFrontEnd::attach() {
    runtime_.register_front_end("terminal");
    runtime_.set_notice_sink([this](const std::string &line) { console_.line(line); });
    runtime_.set_error_sink([this](const std::string &line) { console_.error(line); });
    subscriptions_.push_back(runtime_.subscribe_samples([this](const SampleEvent &e) { on_sample(e); }));
    subscriptions_.push_back(runtime_.subscribe_logs([this](const LogEntry &e) { on_log(e); }));
}

void TerminalFrontEnd::begin(bool live, bool editor) {
    if (live) {
        const RuntimeStatus status = runtime_.status();
        const uint64_t period_ns = status.period_ns;
        start_tick_ = status.start_tick;
        // A period of 0 counts as 1 ms, which gives the view 100 ticks for each 100 ms waveform
        // column.
        view_owner_ = std::make_unique<LiveView>(console_, runtime_.session(), runtime_.logs(),
                                                 period_ns ? period_ns : 1'000'000);
        view_owner_->set_addresses(front_ends_line(status.front_ends));
        view_.store(view_owner_.get(), std::memory_order_release);
        console_.set_live(true);
        view_owner_->begin();
    }
    input_.start(editor);
}

void TerminalFrontEnd::draw() {
    if (console_.live() && view_owner_) {
        const uint32_t tick = runtime_.current_tick();
        // The unsigned difference survives a tick wrap: start 4294967290 and tick 5 give 11
        // cycles.
        view_owner_->draw(tick, tick - start_tick_);
    }
}

void TerminalFrontEnd::end_input() { input_.stop(); }

void TerminalFrontEnd::finish() {
    if (console_.live() && view_owner_) {
        // Drawn while live mode is still on, since draw does nothing once it is off; that also
        // makes a second finish harmless.
        draw();
        view_owner_->end();
        console_.set_live(false);
    }
}

void TerminalFrontEnd::on_sample(const SampleEvent &e) {
    // The terminal shows the rows traced, whatever else the runtime samples.
    const auto traced = runtime_.traced();
    rows_.clear();
    value_ptrs_.clear();
    for (uint32_t row : e.rows) {
        if (!traced.count(row)) continue;
        // Copied first, because the pointer pushed below points into this copy, not into the
        // event.
        values_[row] = e.image.read(row);  // holds this sample while its subscribers run
        rows_.push_back(row);
        value_ptrs_.push_back(values_[row].bytes.data());
    }
    // Before begin the pointer is null, and after finish live mode is off; in both cases samples
    // are printed as lines.
    if (LiveView *view = view_.load(std::memory_order_acquire); view && console_.live()) {
        view->on_sample(Sample{e.tick, rows_, value_ptrs_});
        return;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        uint32_t row = rows_[i];
        uint32_t code = variables[row].type_code;
        std::vector<uint8_t> value(value_ptrs_[i],
                                   value_ptrs_[i] + std::min<uint32_t>(value_size(code), max_value_size));
        auto it = shown_.find(row);
        // A row's first sample is printed, then only changes: 5, 5, 6 gives two lines.
        if (it != shown_.end() && it->second == value) continue;
        shown_[row] = value;
        console_.line("tick " + std::to_string(e.tick) + " " + std::string(variables[row].name) + " " +
                      format_value(code, value.data()));
    }
}

void TerminalFrontEnd::on_log(const LogEntry &e) {
    // The live view reads the log history itself on each draw, so nothing is printed here.
    if (!console_.live())
    {
        // Each level at its syslog priority, for a log that reads them.
        static constexpr int priority[LOG_LEVELS] = {priority_critical, priority_warning, priority_info, priority_debug};
        console_.event(priority[e.level], "log " + std::string(level_name(e.level)) + " " + stamp(e) + " " +
                                              printable(e.text));
    }
}

}  // namespace host
