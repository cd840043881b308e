// commands.h - interactive commands while the PLC runs.
//
//   trace NAME...      untrace NAME...     force NAME VALUE    write NAME VALUE
//   release NAME...    release all         forces              vars [PATTERN]
//   log LEVEL TEXT     logs [LEVEL]        help                quit
//
// Lines come from standard input on a thread of their own: through the line
// editor (history, editing) when standard input and output are terminals and
// plc-host was built with it, otherwise as plain lines. The thread waits in
// poll() on standard input and on a wake-up pipe, so `stop` ends it at once.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "console.h"
#include "debug_session.h"
#include "host_platform.h"
#include "log_reader.h"
#include "plc_api.h"

namespace host {

struct CommandContext {
    const PlcApi &api;
    DebugSession &session;
    LogReader &logs;
    Console &console;
    std::atomic<bool> &quit;
};

// Runs one command line; output goes to the console.
void execute_command(CommandContext &ctx, const std::string &line);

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

    CommandContext &ctx_;
    std::thread thread_;
    platform::CommandInputWait input_;
};

// Whether the line editor was built in.
bool have_line_editor();

}  // namespace host
