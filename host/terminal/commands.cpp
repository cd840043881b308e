// commands.cpp - parsing and running interactive commands.
#include "commands.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "host_platform.h"
#include "iec_values.h"
#include "variable_names.h"

#if defined(PLC_HOST_HAVE_EDITLINE)
#include <editline/readline.h>
#endif

namespace host {

namespace {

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

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The row of `name`, or nothing with one line said.
std::optional<uint32_t> row_of(CommandContext &ctx, const std::string &name) {
    auto row = find_variable(name);
    if (!row) ctx.console.error("unknown variable '" + name + "' (vars lists them)");
    return row;
}

// Name and value for force/write: the value is the rest of the line.
bool name_and_value(CommandContext &ctx, const std::vector<std::string> &w, uint32_t &row,
                    std::vector<uint8_t> &value) {
    if (w.size() != 3) {
        ctx.console.error("usage: " + w[0] + " NAME VALUE");
        return false;
    }
    auto r = row_of(ctx, w[1]);
    if (!r) return false;
    std::string error;
    if (!parse_value(variables[*r].type_code, w[2], value, error)) {
        ctx.console.error(std::string(variables[*r].name) + ": " + error);
        return false;
    }
    row = *r;
    return true;
}

void list_vars(CommandContext &ctx, const std::string &pattern) {
    auto traced = ctx.session.traced();
    auto forced = ctx.session.forced();
    std::string p = upper(pattern);
    for (uint32_t row = 0; row < variables.size(); ++row) {
        std::string name(variables[row].name);
        if (!p.empty() && !platform::wildcard_match(p, upper(name)) &&
            upper(name).find(p) == std::string::npos)
            continue;
        char text[160];
        std::snprintf(text, sizeof text, "%3u %-20s %-5s%s%s%s", row, name.c_str(),
                      std::string(type_name(variables[row].type_code)).c_str(),
                      variables[row].retained ? " retained" : "", traced.count(row) ? " traced" : "",
                      forced.count(row) ? " forced" : "");
        ctx.console.line(text);
    }
}

}  // namespace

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
           "  help                this text\n"
           "  quit                stop the PLC and leave\n"
           "values: BOOL TRUE/FALSE or 1/0; SINT -128..127; TIME T#3s, T#1s500ms, TIME#250ms";
}

void execute_command(CommandContext &ctx, const std::string &line) {
    auto w = words(line);
    if (w.empty()) return;
    std::string cmd = lower(w[0]);
    if (cmd == "quit" || cmd == "exit") {
        ctx.quit.store(true);
    } else if (cmd == "help" || cmd == "?") {
        ctx.console.line(command_help());
    } else if (cmd == "trace" || cmd == "untrace") {
        if (w.size() < 2) return ctx.console.error("usage: " + cmd + " NAME...");
        std::vector<uint32_t> rows;
        for (std::size_t i = 1; i < w.size(); ++i) {
            auto r = row_of(ctx, w[i]);
            if (!r) return;  // nothing changes on a bad name
            rows.push_back(*r);
        }
        for (uint32_t r : rows) cmd == "trace" ? ctx.session.trace(r) : ctx.session.untrace(r);
    } else if (cmd == "force" || cmd == "write") {
        uint32_t row;
        std::vector<uint8_t> value;
        if (!name_and_value(ctx, w, row, value)) return;
        std::string shown = format_value(variables[row].type_code, value.data());
        if (cmd == "force") {
            ctx.session.force(row, std::move(value));
            ctx.console.line(std::string(variables[row].name) + " forced to " + shown);
        } else {
            ctx.session.write(row, std::move(value));
            ctx.console.line(std::string(variables[row].name) + " written " + shown);
        }
    } else if (cmd == "release") {
        if (w.size() < 2) return ctx.console.error("usage: release NAME... | release all");
        if (w.size() == 2 && lower(w[1]) == "all") {
            ctx.session.release_all();
            ctx.console.line("all forces released");
            return;
        }
        std::vector<uint32_t> rows;
        for (std::size_t i = 1; i < w.size(); ++i) {
            auto r = row_of(ctx, w[i]);
            if (!r) return;
            rows.push_back(*r);
        }
        for (uint32_t r : rows)
            ctx.console.line(std::string(variables[r].name) + (ctx.session.release(r) ? " released" : " was not forced"));
    } else if (cmd == "forces") {
        auto forced = ctx.session.forced();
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
        std::string text = line.substr(at);
        if (!ctx.api.LogMessage(static_cast<uint8_t>(level), text.data(), static_cast<uint32_t>(text.size())))
            ctx.console.error("the library refused the message");
    } else if (cmd == "logs") {
        int level = -1;
        if (w.size() > 1 && (level = parse_level(w[1])) < 0)
            return ctx.console.error("unknown level '" + w[1] + "': expected CRITICAL, WARNING, INFO or DEBUG");
        int shown = 0;
        for (const auto &e : ctx.logs.history()) {
            if (level >= 0 && e.level != level) continue;
            ctx.console.line(std::string(level_name(e.level)) + " #" + std::to_string(e.number) + " " + stamp(e) + " " +
                             printable(e.text));
            ++shown;
        }
        if (!shown) ctx.console.line("no log messages");
    } else {
        ctx.console.error("unknown command '" + w[0] + "' (help lists the commands)");
    }
}

void CommandInput::start(bool editor) {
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

void CommandInput::run_plain() {
    std::string pending;
    char buffer[512];
    while (input_.wait()) {
        long n = input_.read(buffer, sizeof buffer);
        if (n == platform::CommandInputWait::stopped) return;  // this object may be gone: touch nothing
        if (n <= 0) {
            // End of input on a terminal means leave; on a pipe or file the
            // commands are simply over and the PLC runs on.
            if (platform::is_terminal(0)) ctx_.quit.store(true);
            if (!pending.empty()) execute_command(ctx_, pending);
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

static bool editor_line_done = false;

static void on_editor_line(char *line) {
    editor_line_done = true;
    if (!line) {  // Ctrl-D
        editor_context->quit.store(true);
        return;
    }
    if (*line) add_history(line);
    editor_context->console.remember(std::string("plc> ") + line);  // the echo, for a repaint after a resize
    execute_command(*editor_context, line);
    free(line);
}

void CommandInput::run_editor() {
    editor_owner = this;
    editor_context = &ctx_;
    {
        std::lock_guard lock(ctx_.console.lock());
        rl_callback_handler_install("plc> ", on_editor_line);
        ctx_.console.set_prompt_redraw([] { rl_resize_terminal(); rl_forced_update_display(); });
    }
    while (!ctx_.quit.load() && input_.wait()) {
        std::lock_guard lock(ctx_.console.lock());  // the editor prints under the console's lock
        rl_callback_read_char();
        // The editor leaves the terminal in its cooked mode once a line is
        // handed over: the next line would be echoed by the terminal and
        // read whole, without editing or history. Installing the handler
        // again takes the terminal back to the editor, character by
        // character.
        if (editor_line_done && !ctx_.quit.load()) {
            editor_line_done = false;
            rl_callback_handler_install("plc> ", on_editor_line);
        }
    }
    std::lock_guard lock(ctx_.console.lock());
    ctx_.console.set_prompt_redraw({});
    rl_callback_handler_remove();
    editor_owner = nullptr;
}

bool have_line_editor() { return true; }
#else
void CommandInput::run_editor() { run_plain(); }
bool have_line_editor() { return false; }
#endif

}  // namespace host
