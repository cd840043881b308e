// terminal_entry.cpp - the terminal front end behind the FrontEnd phases.
#include "terminal_entry.h"

#include "console.h"
#include "terminal_front_end.h"

namespace host {

namespace {

// Maps the front-end phases onto one TerminalFrontEnd: prepare attaches the sinks and
// subscriptions, serve starts the view and the prompt, stop ends the input, and finish gives the
// screen back. The log format is applied on construction, before attach can let a line through,
// while the live and editor flags are kept in a copy until serve needs them.
class TerminalPhases final : public Terminal {
public:
    TerminalPhases(HostRuntime &runtime, const TerminalSettings &settings) : terminal_(runtime), settings_(settings) {
        LineFormat format = LineFormat::plain;
        parse_line_format(settings.log_format, format);
        terminal_.console().set_format(format);
    }

    std::string name() const override { return "terminal"; }
    bool prepare(std::string &) override {
        terminal_.attach();
        return true;
    }
    bool serve(std::string &) override {
        terminal_.begin(settings_.live, settings_.editor);
        return true;
    }
    void stop() override { terminal_.end_input(); }
    void finish() override { terminal_.finish(); }

    void line(const std::string &text) override { terminal_.console().line(text); }
    void error(const std::string &text) override { terminal_.console().error(text); }
    bool quit_requested() const override { return terminal_.quit_requested(); }
    bool hung_up() const override { return terminal_.hung_up(); }
    void error_line(const std::string &text) override {
        // In live mode the line goes straight to descriptor 2, past the console, so it carries its
        // own newline, and the caller waits while that descriptor takes nothing.
        terminal_.console().live() ? write_fully(2, text + "\n") : terminal_.console().error(text);
    }
    void draw() override { terminal_.draw(); }

private:
    TerminalFrontEnd terminal_;
    TerminalSettings settings_;
};

}  // namespace

std::unique_ptr<Terminal> make_terminal(HostRuntime &runtime, const TerminalSettings &settings) {
    return std::make_unique<TerminalPhases>(runtime, settings);
}

bool is_line_format(const std::string &text) {
    LineFormat format;
    return parse_line_format(text, format);
}

}  // namespace host
