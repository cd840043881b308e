// commands.cpp - parsing and running interactive commands.
//
// What its threads share:
//   1. Commands run on the input thread alone (plain lines or the line
//      editor); they reach the runtime through its commands, which take
//      their own locks, and print through the console, which is safe from
//      any thread.
//   2. `quit` (CommandContext) is set by the input thread (`quit`, Ctrl-D,
//      the end of a terminal's input) and read by the main thread.
//   3. The line editor's state (the editor_* statics below, libedit's own)
//      is touched by the input thread only, under the console's lock when
//      the editor may print, so its output never interleaves with a line
//      another thread prints.
//   4. `stop` runs on the main thread: it wakes the input thread and joins
//      it, or, when the thread sits in a read nothing can interrupt,
//      abandons it (it then touches nothing of this object again).
#include "commands.h"

#include "alarm_commands.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

#include "cycle_statistics_text.h"
#include "host_platform.h"
#include "iec_values.h"
#include "terminal_entry.h"
#include "variable_names.h"

#if defined(PLC_HOST_HAVE_EDITLINE)
#include <editline/readline.h>
#endif

namespace host {

namespace {

// The terminal acts as the operating-system user who started plc-host, with
// the engineer role: whoever has the terminal has the machine already.
const Origin terminal{"terminal " + platform::user_name(), Role::engineer};

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void print(CommandContext &ctx, const CommandResult &r) {
    if (!r.ok()) ctx.console.error(r.text);
    else if (!r.text.empty()) ctx.console.line(r.text);
}

// The rows of w[1..]; nothing (with the error printed) when a name is
// unknown, so that a bad name changes nothing.
std::optional<std::vector<uint32_t>> rows_of(CommandContext &ctx, const std::vector<std::string> &w) {
    std::vector<uint32_t> rows;
    for (std::size_t i = 1; i < w.size(); ++i) {
        CommandResult error;
        auto r = find_row(w[i], error);
        if (!r) {
            print(ctx, error);
            return std::nullopt;
        }
        rows.push_back(*r);
    }
    return rows;
}

void list_vars(CommandContext &ctx, const std::string &pattern) {
    auto traced = ctx.runtime.traced();
    auto forced = ctx.runtime.forced();
    std::string p = upper(pattern);
    std::vector<uint32_t> rows;
    for (uint32_t row = 0; row < variables.size(); ++row) {
        std::string name = upper(variables[row].name);
        if (p.empty() || platform::wildcard_match(p, name) || name.find(p) != std::string::npos) rows.push_back(row);
    }
    if (rows.empty()) return ctx.console.line("no variable matches '" + pattern + "'");
    const int width = name_column_width(rows);
    for (uint32_t row : rows) {
        char text[160];
        std::snprintf(text, sizeof text, "%3u %-*s %-5s%s%s%s", row, width, std::string(variables[row].name).c_str(),
                      std::string(type_name(variables[row].type_code)).c_str(),
                      variables[row].retained ? " retained" : "", traced.count(row) ? " traced" : "",
                      forced.count(row) ? " forced" : "");
        ctx.console.line(text);
    }
}

}  // namespace

std::string front_ends_line(const std::vector<std::string> &front_ends) {
    std::string line = "front ends:";
    for (std::size_t i = 0; i < front_ends.size(); ++i) line += (i ? ", " : " ") + front_ends[i];
    return front_ends.empty() ? line + " none" : line;
}

std::string command_help() {
    return "commands:\n"
           "  trace NAME...       show NAME's value as it changes\n"
           "  untrace NAME...     stop showing it\n"
           "  force NAME VALUE    hold NAME at VALUE; the program no longer assigns it\n"
           "  write NAME VALUE    set NAME once; the program may overwrite it\n"
           "  release NAME...     end forcing of NAME\n"
           "  release all         end all forcing\n"
           "  forces              list forced variables\n"
           "  vars [PATTERN]      list variables (PATTERN: part of a name, or * ? wildcards)\n"
           "  log LEVEL TEXT      log TEXT at CRITICAL, WARNING, INFO or DEBUG\n"
           "  logs [LEVEL]        show the log messages received\n"
           "  stats               the task monitor's figures: cycles, overruns, latency, execution time;\n"
           "                      the front ends and where they are reached\n"
           "  status              the same as stats\n"
           "  save                wait for the library's next save of its retained values (once a second)\n"
           "  stop                stop the PLC (plc-host stays; traces and forces are kept)\n"
           "  start               start the stopped PLC again, retained values as at start\n"
           + alarm_command_help() +
           "  help                this text\n"
           "  quit                stop the PLC and leave\n"
           "values: BOOL TRUE/FALSE or 1/0; SINT -128..127; TIME T#3s, T#1s500ms, TIME#250ms";
}

void execute_command(CommandContext &ctx, const std::string &line) {
    auto w = words(line);
    if (w.empty()) return;
    HostRuntime &rt = ctx.runtime;
    std::string cmd = lower(w[0]);
    if (cmd == "quit" || cmd == "exit") {
        ctx.quit.store(true);
    } else if (cmd == "help" || cmd == "?") {
        ctx.console.line(command_help());
    } else if (cmd == "trace" || cmd == "untrace") {
        if (w.size() < 2) return ctx.console.error("usage: " + cmd + " NAME...");
        auto rows = rows_of(ctx, w);
        if (!rows) return;
        for (uint32_t r : *rows) {
            std::string name(variables[r].name);
            print(ctx, cmd == "trace" ? rt.trace(terminal, name) : rt.untrace(terminal, name));
        }
    } else if (cmd == "force" || cmd == "write") {
        if (w.size() != 3) return ctx.console.error("usage: " + w[0] + " NAME VALUE");
        print(ctx, cmd == "force" ? rt.force(terminal, w[1], w[2]) : rt.write(terminal, w[1], w[2], true));
    } else if (cmd == "release") {
        if (w.size() < 2) return ctx.console.error("usage: release NAME... | release all");
        if (w.size() == 2 && lower(w[1]) == "all") return print(ctx, rt.release_all(terminal));
        auto rows = rows_of(ctx, w);
        if (!rows) return;
        for (uint32_t r : *rows) print(ctx, rt.release_row(terminal, r));
    } else if (cmd == "forces") {
        auto forced = rt.forced();
        if (forced.empty()) ctx.console.line("no forced variables");
        for (auto &[row, value] : forced)
            ctx.console.line("forced " + std::string(variables[row].name) + " = " +
                             format_value(variables[row].type_code, value.data()));
    } else if (cmd == "vars") {
        list_vars(ctx, w.size() > 1 ? w[1] : "");
    } else if (cmd == "log") {
        int level = w.size() >= 3 ? parse_level(w[1]) : -1;
        if (level < 0) return ctx.console.error("usage: log CRITICAL|WARNING|INFO|DEBUG TEXT");
        // The text as typed after the level, inner spaces kept.
        std::size_t at = line.find(w[1]) + w[1].size();
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        print(ctx, rt.log(terminal, static_cast<uint8_t>(level), line.substr(at)));
    } else if (cmd == "logs") {
        int level = -1;
        if (w.size() > 1 && (level = parse_level(w[1])) < 0)
            return ctx.console.error("unknown level '" + w[1] + "': expected CRITICAL, WARNING, INFO or DEBUG");
        auto entries = rt.log_history(level, std::nullopt, SIZE_MAX);
        for (const auto &e : entries)
            ctx.console.line(std::string(level_name(e.level)) + " #" + std::to_string(e.number) + " " + stamp(e) + " " +
                             printable(e.text));
        if (entries.empty()) ctx.console.line("no log messages");
    } else if (cmd == "stats" || cmd == "status") {
        const RuntimeStatus s = rt.status();
        ctx.console.line(std::string(s.state == PlcState::running ? "running" : "stopped") + ", tick " +
                         std::to_string(s.tick) + ", period " + std::to_string(s.period_ns / 1'000'000) + " ms\n" +
                         cycle_statistics_text(s.cycles, s.starts > 1 ? " (since the last start)" : "", s.cost));
        for (const std::string &line : s.front_end_status) ctx.console.line(line);
        ctx.console.line(front_ends_line(s.front_ends));
    } else if (cmd == "save") {
        print(ctx, rt.save_retain(terminal));
    } else if (cmd == "stop") {
        print(ctx, rt.stop_plc(terminal));
    } else if (cmd == "start") {
        print(ctx, rt.start_plc(terminal));
    } else if (!execute_alarm_command(ctx, w)) {
        ctx.console.error("unknown command '" + w[0] + "' (help lists the commands)");
    }
}

void CommandInput::start(bool editor) {
    // Asked once: a terminal that hung up no longer answers as one.
    from_terminal_ = platform::is_terminal(0);
    if (!input_.open()) return;
#if defined(PLC_HOST_HAVE_EDITLINE)
    if (editor) {
        thread_ = std::thread([this] { run_editor(); });
        return;
    }
#else
    (void)editor;
#endif
    thread_ = std::thread([this] { run_plain(); });
}

void CommandInput::stop() {
    bool comes_back = input_.wake();
    if (!thread_.joinable()) return input_.close();
    if (comes_back) {
        thread_.join();
        input_.close();
    } else {
        // Held in a read nothing can interrupt: when it returns, the thread
        // ends without touching this object; process exit ends it otherwise.
        thread_.detach();
        input_.abandon();
    }
}

void CommandInput::terminal_gone() {
    if (ctx_.hung_up) ctx_.hung_up->store(true);
    ctx_.quit.store(true);
}

void CommandInput::run_plain() {
    std::string pending;
    char buffer[512];
    while (input_.wait()) {
        long n = input_.read(buffer, sizeof buffer);
        if (n == platform::CommandInputWait::stopped) return;  // this object may be gone: touch nothing
        if (n <= 0) {
            // End of input on a terminal (or the terminal gone) means leave;
            // on a pipe or file the commands are simply over and the PLC
            // runs on.
            if (!pending.empty() && n == 0 && !input_.hung_up()) execute_command(ctx_, pending);
            if (from_terminal_) {
                if (n == 0 && !input_.hung_up()) ctx_.quit.store(true);  // Ctrl-D
                else terminal_gone();
            }
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            execute_command(ctx_, line);
        }
    }
}

#if defined(PLC_HOST_HAVE_EDITLINE)
// The editor calls back a plain function; one command input runs at a time.
static CommandInput *editor_owner = nullptr;
static CommandContext *editor_context = nullptr;

// The line the editor handed over, run once the editor's turn is over: the
// console's lock is held during the editor's turn, and a command may wait
// (a write for its confirming sample, a stop for the PLC's threads) while
// other threads print.
static bool editor_line_done = false;
static std::optional<std::string> editor_line;

static void on_editor_line(char *line) {
    editor_line_done = true;
    if (!line) {  // Ctrl-D
        editor_context->quit.store(true);
        return;
    }
    if (*line) add_history(line);
    editor_context->console.remember(std::string("plc> ") + line);  // the echo, for a repaint after a resize
    editor_line = line;
    free(line);
}

void CommandInput::run_editor() {
    editor_owner = this;
    editor_context = &ctx_;
    {
        std::lock_guard lock(ctx_.console.lock());
        // In live mode the editor writes to the console's own pty, never to
        // the terminal: a terminal that stops reading holds up no echo
        // (taken before the editor's first use, which opens its output).
        if (std::FILE *out = ctx_.console.editor_output()) rl_outstream = out;
        platform::keep_terminal_modes();
        rl_callback_handler_install("plc> ", on_editor_line);
        // Main thread, on a resize: never on a terminal that went away (the
        // editor's size query then fails, and it crashed on it).
        ctx_.console.set_prompt_redraw([] {
            if (!platform::is_terminal(0)) return;
            rl_resize_terminal();
            rl_forced_update_display();
        });
    }
    while (!ctx_.quit.load() && input_.wait()) {
        // The terminal went away: the editor would read its end again and
        // again.
        // (Also when the read would fail: the editor crashed on a terminal
        // that hung up before poll said so.)
        if (input_.hung_up() || !platform::is_terminal(0)) {
            terminal_gone();
            break;
        }
        std::optional<std::string> line;
        {
            std::lock_guard lock(ctx_.console.lock());  // the editor prints under the console's lock
            rl_callback_read_char();
            line.swap(editor_line);
        }
        if (line) execute_command(ctx_, *line);
        // The editor leaves the terminal in its cooked mode once a line is
        // handed over: the next line would be echoed by the terminal and
        // read whole, without editing or history. Installing the handler
        // again takes the terminal back to the editor, character by
        // character.
        if (editor_line_done && !ctx_.quit.load()) {
            std::lock_guard lock(ctx_.console.lock());
            editor_line_done = false;
            rl_callback_handler_install("plc> ", on_editor_line);
        }
    }
    std::lock_guard lock(ctx_.console.lock());
    ctx_.console.set_prompt_redraw({});
    // The editor restores the terminal's settings: only on a terminal that
    // is still there. It puts them back once the terminal has sent its
    // output: while the terminal has not taken all of it (it may not read at
    // all), they are put back at once, so that the stop never waits there.
    if (platform::is_terminal(0)) {
        if (ctx_.console.output_pending()) platform::restore_terminal_modes_now();
        else rl_callback_handler_remove();
    }
    editor_owner = nullptr;
}

bool have_line_editor() { return true; }
#else
void CommandInput::run_editor() { run_plain(); }
bool have_line_editor() { return false; }
#endif

}  // namespace host
