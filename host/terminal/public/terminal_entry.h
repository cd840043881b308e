// terminal_entry.h - the terminal as the rest of plc-host sees it: the
// command prompt, the live view and the plain line output, through which
// the other front ends say their lines.
#pragma once

#include <memory>
#include <string>

#include "front_end.h"
#include "host_runtime.h"

namespace host {

class Terminal : public FrontEnd {
public:
    // Any thread.
    virtual void line(const std::string &text) = 0;
    virtual void error(const std::string &text) = 0;
    // `quit` was typed, or the terminal the commands came from went away
    // (any thread may ask).
    virtual bool quit_requested() const = 0;
    // With quit_requested: the terminal went away (a hang-up, its end).
    virtual bool hung_up() const = 0;
    // A line for standard error, also while the live view (which writes its
    // lines to standard output) has the screen: standard error may be
    // another file than a terminal that went away.
    virtual void error_line(const std::string &text) = 0;
    // Main thread, about ten times a second, while the runtime runs.
    virtual void draw() = 0;
};

struct TerminalSettings {
    std::string log_format = "auto";  // --log-format: plain, syslog, json, auto
    bool live = false;                // the live view (standard output is a terminal)
    bool editor = false;              // the line editor (both ends are terminals)
};

// prepare: the sinks and subscriptions, so that nothing said at the start is
// missed; serve: the live view and the prompt; stop: no more commands;
// finish: the last frame, the screen given back.
std::unique_ptr<Terminal> make_terminal(HostRuntime &runtime, const TerminalSettings &settings);

// Whether `text` names an output format of --log-format.
bool is_line_format(const std::string &text);
// Whether this plc-host reads commands with the line editor.
bool have_line_editor();

}  // namespace host
