// commands.h - interactive commands while the PLC runs.
//
//   trace NAME...      untrace NAME...     force NAME VALUE    write NAME VALUE
//   release NAME...    release all         forces              vars [PATTERN]
//   log LEVEL TEXT     logs [LEVEL]        stop                start
//   help               quit
//
// A line becomes calls of the host runtime's commands (host_runtime.h),
// whose results are printed: answers as lines, errors as errors.
//
// Lines come from standard input on a thread of their own: through the line
// editor (history, editing) when standard input and output are terminals and
// plc-host was built with it, otherwise as plain lines. The thread waits in
// poll() on standard input and on a wake-up pipe, so `stop` ends it at once.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "host_platform.h"
#include "host_runtime.h"

namespace host {

struct CommandContext {
    HostRuntime &runtime;
    Console &console;
    std::atomic<bool> &quit;
    // Set beside `quit` when the terminal commands came from went away.
    std::atomic<bool> *hung_up = nullptr;
};

// Runs one command line; output goes to the console.
void execute_command(CommandContext &ctx, const std::string &line);

// "front ends: terminal, modbus 127.0.0.1:5020, web 127.0.0.1:8080": where
// each front end is reached (the web's address without its token), for the
// live view's header and `status`.
std::string front_ends_line(const std::vector<std::string> &front_ends);

// The text of `help`.
std::string command_help();

class CommandInput {
public:
    explicit CommandInput(CommandContext &ctx) : ctx_(ctx) {}
    ~CommandInput() { stop(); }

    // `editor`: use the line editor (both ends are terminals).
    void start(bool editor);
    void stop();

private:
    void run_plain();
    void run_editor();
    // Commands from a terminal that hung up, or whose input ended: leave as
    // `quit` does.
    void terminal_gone();

    CommandContext &ctx_;
    std::thread thread_;
    platform::CommandInputWait input_;
    bool from_terminal_ = false;  // standard input was a terminal at the start
};

}  // namespace host
