// main.cpp - plc-host: runs the PLC_Veldra library as its host.
//
// The process-level parts live here: the command line, the stop requests,
// the summary. The host runtime (core/host_runtime.h) owns the library and
// its threads; the front ends (core/front_end.h, chosen in front_end_list.h)
// are started after it and stopped before it.
//
// Threads of `plc-host run`, each joined before exit:
//   main    waits for a signal, the end of --for or `quit`; draws the view
//   debug   GetDebugData / FreeDebugData, applies trace and force changes
//   log     polls the four log rings
//   python  the Python exchange loop
//   input   interactive commands
//   modbus  the Modbus TCP server (with --modbus)
//   mqtt    the broker connection, with --mqtt (mqtt/mqtt_front_end.h)
//   opcua   the OPC UA gateway's supervisor, with --opcua (opcua/opcua_supervisor.h)
//   alarms  evaluates and stores the alarms, with [[alarm]] (records/alarm_manager.h)
//   history writes the historian's batches, with [history] (records/history_recorder.h)
// Stop requests (SIGINT and SIGTERM, or the console's Ctrl-C, Ctrl-Break and
// close on Windows) are taken by the main thread alone (host_platform.h).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "built_in.h"
#include "cycle_statistics_text.h"
#include "front_end.h"
#include "front_end_list.h"
#include "host_platform.h"
#include "host_runtime.h"
#include "instance_lock.h"
#include "thread_placement.h"
#include "modbus_entry.h"
#if defined(PLC_HOST_HAVE_WEB_TLS)
#include "tls_selfsigned.h"
#endif
#if defined(PLC_HOST_HAVE_RECORDS)
#include "history_command.h"
#include "records.h"
#endif
#if defined(PLC_HOST_HAVE_MQTT)
#include "mqtt_fleet.h"
#endif
#include "options.h"
#if defined(PLC_HOST_HAVE_AUDIT)
#include <optional>

#include "audit_command.h"
#include "audit_trail.h"
#include "user_command.h"
#include "users.h"
#endif
#include "plc_api.h"
#include "retain_file.h"
#include "terminal_entry.h"
#include "variable_names.h"

using namespace host;

namespace {

int fail(const std::string &line, int code = 1) {
    std::fprintf(stderr, "plc-host: %s\n", line.c_str());
    return code;
}

int list_variables() {
    std::vector<uint32_t> rows(variables.size());
    for (uint32_t row = 0; row < rows.size(); ++row) rows[row] = row;
    const int width = name_column_width(rows);
    std::printf("%-5s %-*s %-5s %s\n", "index", width, "name", "type", "retained");
    for (uint32_t row : rows)
        std::printf("%-5u %-*s %-5s %s\n", row, width, std::string(variables[row].name).c_str(),
                    std::string(type_name(variables[row].type_code)).c_str(), variables[row].retained ? "yes" : "no");
    return 0;
}

int decode_retain(const Options &o) {
    std::filesystem::path file = o.retain_file.empty() ? retain_main_file : o.retain_file;
    if (!o.workdir.empty() && file.is_relative()) file = std::filesystem::path(o.workdir) / file;
    return describe_retain_file(file.string(), stdout, stderr);
}

int print_modbus_map(const Options &o) {
    std::string text, error;
    if (!modbus_map_text(o.modbus.map_file, text, error)) return fail(error);
    std::fputs(text.c_str(), stdout);
    return 0;
}

void print_summary(Terminal &console, const RuntimeStatus &s, const char *reason, std::chrono::nanoseconds ran,
                   const FrontEnds &front_ends) {
    char text[512];
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::snprintf(text, sizeof text,
                  "summary: stopped by %s after %.1f s\n"
                  "  cycles run:        %u\n"
                  "  samples collected: %llu\n"
                  "  samples missed:    %llu\n"
                  "  log messages:      CRITICAL %llu, WARNING %llu, INFO %llu, DEBUG %llu",
                  reason, std::chrono::duration<double>(ran).count(), s.tick - s.start_tick, ull(s.samples),
                  ull(s.samples_missed), ull(s.log_received[0]), ull(s.log_received[1]), ull(s.log_received[2]),
                  ull(s.log_received[3]));
    console.line(text);
    // The task monitor's figures of this run (startPLC reset them; after a
    // restart at the prompt, of the last start), the final cycle included.
    console.line(cycle_statistics_text(s.cycles, s.starts > 1 ? " (since the last start)" : "", s.cost));
    uint64_t lost = s.log_lost[0] + s.log_lost[1] + s.log_lost[2] + s.log_lost[3];
    if (lost) console.line("  log messages overwritten before they were read: " + std::to_string(lost));
    if (s.samples_malformed)
        console.line("  samples not matching the traced rows: " + std::to_string(s.samples_malformed));
    if (s.python_requests)
        console.line("  Python requests:   " + std::to_string(s.python_requests) +
                     (s.python_timed_out ? " (" + std::to_string(s.python_timed_out) + " stopped at the time limit)" : ""));
    // A line of each front end that has something to say ("  modbus:            12 requests ...").
    for (const FrontEnd *f : front_ends.list()) {
        const std::string line = f->status();
        if (line.empty()) continue;
        std::string label = "  " + f->name() + ":";
        label.resize(std::max<std::size_t>(label.size() + 1, 21), ' ');
        console.line(label + line);
    }
}

// The library exports no version of its own: plc-host names the library it
// loads, and the version both were built as (they come from one build or
// one package).
int print_version(const Options &o) {
    std::printf("plc-host %s\n", PLC_HOST_VERSION);
    std::string lib = o.lib.empty() ? default_library_path() : absolute_path(o.lib);
    PlcApi api;
    std::string error;
    if (!load_library(lib, api, error)) return fail(error);
    std::printf("library %s: loaded (no version is recorded in it; PLC_Veldra %s is the one built and packaged "
                "with this plc-host)\n",
                lib.c_str(), PLC_HOST_VERSION);
    unload_library(api);
    return 0;
}

// Stops the PLC after the front ends, starts it before them (FrontEnds).
struct RuntimeSteps final : RuntimePhases {
    explicit RuntimeSteps(HostRuntime &r) : runtime(r) {}
    bool start(std::string &error) override { return runtime.start(error); }
    void stop() override { runtime.stop(); }
    HostRuntime &runtime;
};

RuntimeOptions runtime_options(const Options &o) {
    RuntimeOptions ro;
    ro.lib = o.lib.empty() ? default_library_path() : absolute_path(o.lib);
    ro.plc_id = o.plc_id;
    ro.workdir = o.workdir;
    ro.trace = o.trace;
    ro.clock_times = o.clock_times;
    ro.force = o.force;
    ro.vcd = absolute_path(o.vcd);
    ro.csv = absolute_path(o.csv);
    ro.rt_priority = o.rt_priority;
    ro.plc_cpu = o.plc_cpu;
    ro.python_time_limit = std::chrono::milliseconds(o.python_time_limit_ms);
    ro.trace_all = o.modbus.on || o.web.has_value() || !o.mqtt_url.empty();  // a network front end reads every row
    ro.trace_all |= !o.records.alarms.empty() || o.records.history.on;        // and so do alarms and history
    ro.trace_all |= o.opcua.on || o.opcua.feed.has_value();                  // and the OPC UA gateway's feed
    return ro;
}

// Until `quit`, a stop signal, the end of --for or the terminal's hang-up;
// the reason. Commands from a terminal: its hang-up (SIGHUP, or its end seen
// by the command thread) ends plc-host as `quit` does, and SIGHUP then never
// rotates (truncates) the trace files. Without one (a service, a pipe)
// SIGHUP is log rotation.
const char *serve_until_stop(const Options &o, HostRuntime &runtime, Terminal &terminal,
                             std::chrono::steady_clock::time_point began) {
    const bool commands_from_terminal = platform::is_terminal(0);
    const auto hung_up = [&terminal] {
        terminal.error_line("plc-host: the terminal went away: stopping as `quit` does");
        return "terminal hang-up";
    };
    for (;;) {
        // A terminal that hung up is no terminal any more: the editor may
        // have taken its end for a Ctrl-D.
        if (terminal.quit_requested())
            return terminal.hung_up() || (commands_from_terminal && !platform::is_terminal(0)) ? hung_up() : "quit";
        if (o.for_ns && std::chrono::steady_clock::now() - began >= std::chrono::nanoseconds(*o.for_ns))
            return "end of --for";
        if (const char *stop = platform::wait_for_stop(std::chrono::milliseconds(100))) return stop;
        // SIGHUP: the trace files are rotated, or the terminal is gone.
        if (platform::reopen_requested()) {
            if (commands_from_terminal) return hung_up();
            const CommandResult r = runtime.reopen_traces(Origin{"SIGHUP"});
            r.ok() ? terminal.line(r.text) : terminal.error(r.text);
        }
        terminal.draw();
    }
}

int run(const Options &o) {
    std::string error;
    int status = 1;
    if (!check_front_ends(o, error, status)) return fail(error, status);
    // One instance per work directory, before anything is loaded or opened.
    platform::InstanceLock instance;
    if (!instance.acquire(o.workdir, error)) return fail(error);
    // --plc-cpu: every thread there is, and so every thread made from here
    // on, off the PLC thread's CPU (the PLC thread goes onto it once made).
    if (o.plc_cpu && !platform::keep_threads_off_cpu(*o.plc_cpu, error)) return fail(error);

#if defined(PLC_HOST_HAVE_AUDIT)
    // A users file that is there must be sound, or plc-host does not start.
    {
        UserStore users;
        const std::string file = o.users_file.empty() ? default_users_file(o.config_file, o.workdir) : o.users_file;
        if (!users.load(file, error, o.users_file.empty())) return fail(error);
    }
    std::optional<records::AuditTrail> audit;  // outlives the runtime and every command
#endif
    HostRuntime runtime(runtime_options(o));
    runtime.set_access(AccessPolicy{{o.operable.begin(), o.operable.end()}});
    const bool live = !o.plain && platform::has_live_view() && platform::is_terminal(1);
    auto terminal = make_terminal(runtime, {o.log_format, live, live && platform::is_terminal(0)});
#if defined(PLC_HOST_HAVE_AUDIT)
    // The audit trail: every action is recorded before it is done. One that
    // cannot open leaves the PLC running and refuses what needs a record.
    audit.emplace(records::AuditSettings{o.workdir, o.audit_keep_days,
                                         [&terminal](const std::string &line) { terminal->line(line); },
                                         [&terminal](const std::string &line) { terminal->error(line); }, 0,
                                         o.audit_max_mb * 1'048'576});
    if (!audit->open(error))
        terminal->error("plc-host: the audit trail cannot open (" + error +
                        "): forces, writes and run control are refused");
    runtime.set_audit(&*audit);
    struct AuditClosed {  // on every path, while the terminal that it speaks to is there
        records::AuditTrail &trail;
        ~AuditClosed() { trail.close(); }  // says the head of the chain
    } audit_closed{*audit};
#endif
    FrontEnds front_ends;
    if (!build_front_ends(o, runtime, *terminal, front_ends, error)) return fail(error);
    runtime.set_front_end_status([&front_ends] { return front_ends.status_lines(); });
    struct StatusSourceGone {  // before the front ends go
        HostRuntime &runtime;
        ~StatusSourceGone() { runtime.set_front_end_status({}); }
    } status_source_gone{runtime};
    platform::take_stop_requests();
    RuntimeSteps steps(runtime);
    // Every failure walks the phases back: front ends first, then the runtime.
    if (!front_ends.start(steps, error, status)) return fail(error, status);

    const auto began = std::chrono::steady_clock::now();
    const char *reason = serve_until_stop(o, runtime, *terminal, began);
    status = 0;
    front_ends.stop(steps, [&] {
        for (const std::string &failure : runtime.trace_failures()) {
            terminal->error("plc-host: " + failure);
            status = 1;
        }
    });
    print_summary(*terminal, runtime.status(), reason, std::chrono::steady_clock::now() - began, front_ends);
    platform::stop_finished();
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // Before anything else: every thread made later inherits the mask.
    platform::block_stop_signals();
    platform::local_time(std::time(nullptr));  // before any thread: see local_time
#if !defined(_WIN32)
    // A file-size limit then fails a write (the PLC reports a failed retain
    // save, a trace its failed write) instead of killing the PLC.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    if (argc > 1 && (std::string(argv[1]) == "user" || std::string(argv[1]) == "audit")) {
#if defined(PLC_HOST_HAVE_AUDIT)
        return std::string(argv[1]) == "user" ? run_user_command(argc - 2, argv + 2)
                                              : records::run_audit_command(argc - 2, argv + 2);
#else
        return fail(not_built_in_text(argv[1], Feature::audit), exit_not_built_in);
#endif
    }
    if (argc > 1 && std::string(argv[1]) == "tls") {
#if defined(PLC_HOST_HAVE_WEB_TLS)
        return run_tls_command(argc - 2, argv + 2);
#else
        return fail("this plc-host is built without OpenSSL: no HTTPS, and no plc-host tls", 2);
#endif
    }
    Options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) return fail(error, 2);
    switch (options.command) {
    case Command::help: std::fputs(usage().c_str(), stdout); return 0;
    case Command::version: return print_version(options);
    case Command::vars: return list_variables();
    case Command::retain: return decode_retain(options);
    case Command::config: std::fputs(effective_config(options).c_str(), stdout); return 0;
    case Command::modbus_map: return print_modbus_map(options);
    case Command::run: return run(options);
    case Command::history:
#if defined(PLC_HOST_HAVE_RECORDS)
        return records::print_history(records::history_location(options.records.history, options.plc_id, options.workdir),
                                      options.history_name, options.history_since_ms,
                                      options.json          ? records::HistoryFormat::json
                                      : options.history_csv ? records::HistoryFormat::csv
                                                            : records::HistoryFormat::plain,
                                      stdout, stderr);
#else
        return fail(not_built_in_text("history", Feature::records), exit_not_built_in);
#endif
    case Command::fleet:
#if defined(PLC_HOST_HAVE_MQTT)
        return mqtt::run_fleet({options.mqtt_url, options.mqtt_ca,
                                options.json    ? mqtt::FleetSettings::Output::json
                                : options.plain ? mqtt::FleetSettings::Output::plain
                                                : mqtt::FleetSettings::Output::live,
                                options.mqtt_group});
#else
        return fail(not_built_in_text("fleet", Feature::mqtt), exit_not_built_in);
#endif
    }
    return 0;
}
