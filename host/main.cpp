// main.cpp - plc-host: runs the PLC_Veldra library as its host.
//
// The process-level parts live here: the command line, the stop requests,
// the summary. The host runtime (core/host_runtime.h) owns the library and
// its threads; the terminal (terminal/terminal_front_end.h) is its front end.
//
// Threads of `plc-host run`, each joined before exit:
//   main    waits for a signal, the end of --for or `quit`; draws the view
//   debug   GetDebugData / FreeDebugData, applies trace and force changes
//   log     polls the four log rings
//   python  the Python exchange loop
//   input   interactive commands
//   mqtt    the broker connection, with --mqtt (mqtt/mqtt_front_end.h)
// Stop requests (SIGINT and SIGTERM, or the console's Ctrl-C, Ctrl-Break and
// close on Windows) are taken by the main thread alone (host_platform.h).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#if defined(PLC_HOST_HAVE_MQTT)
#include "mqtt_fleet.h"
#include "mqtt_front_end.h"
#endif
#include "host_platform.h"
#include "host_runtime.h"
#include "options.h"
#include "plc_api.h"
#include "retain_file.h"
#include "terminal_front_end.h"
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

std::string absolute(const std::string &path) {
    if (path.empty()) return path;
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.string();
}

void print_summary(Console &console, const RuntimeStatus &s, const char *reason, std::chrono::nanoseconds ran) {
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
    const auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    const plc_cycle_statistics &c = s.cycles;
    std::snprintf(text, sizeof text,
                  "  task monitor:      %llu cycles, %llu overruns%s\n"
                  "  wake-up latency:   min %.1f us, mean %.1f us, max %.1f us\n"
                  "  execution time:    min %.1f us, mean %.1f us, max %.1f us",
                  ull(c.cycles), ull(c.overruns), s.starts > 1 ? " (since the last start)" : "", us(c.latency_min_ns),
                  us(c.latency_mean_ns), us(c.latency_max_ns), us(c.execution_min_ns), us(c.execution_mean_ns),
                  us(c.execution_max_ns));
    console.line(text);
    uint64_t lost = s.log_lost[0] + s.log_lost[1] + s.log_lost[2] + s.log_lost[3];
    if (lost) console.line("  log messages overwritten before they were read: " + std::to_string(lost));
    if (s.samples_malformed)
        console.line("  samples not matching the traced rows: " + std::to_string(s.samples_malformed));
    if (s.python_requests) console.line("  Python requests:   " + std::to_string(s.python_requests));
}

int run(const Options &o) {
    const bool live = !o.plain && platform::has_live_view() && platform::is_terminal(1);
    // Paths given relative to where plc-host was started, before --workdir.
    RuntimeOptions ro;
    ro.lib = o.lib.empty() ? default_library_path() : absolute(o.lib);
    ro.plc_id = o.plc_id;
    ro.workdir = o.workdir;
    ro.trace = o.trace;
    ro.force = o.force;
    ro.vcd = absolute(o.vcd);
    ro.csv = absolute(o.csv);
    ro.rt_priority = o.rt_priority;
    ro.trace_all = !o.mqtt_url.empty();  // a network front end: every row in the process image

    HostRuntime runtime(std::move(ro));
    TerminalFrontEnd terminal(runtime);
    std::string error;
#if defined(PLC_HOST_HAVE_MQTT)
    std::unique_ptr<mqtt::FrontEnd> mqtt;
    if (!o.mqtt_url.empty()) {
        mqtt = std::make_unique<mqtt::FrontEnd>(
            runtime, mqtt::Settings{o.mqtt_url, o.mqtt_ca, o.mqtt_prefix, o.mqtt_rate, o.mqtt_commands},
            [&terminal](const std::string &line) { terminal.console().line(line); });
        if (!mqtt->attach(error)) return fail(error, 2);
    }
#else
    if (!o.mqtt_url.empty()) return fail("this plc-host is built without MQTT (libmosquitto-dev, nlohmann-json3-dev)", 2);
#endif
    terminal.attach();
    platform::take_stop_requests();
    if (!runtime.start(error)) return fail(error);
#if defined(PLC_HOST_HAVE_MQTT)
    if (mqtt && !mqtt->start(error)) {
        runtime.stop();
        return fail(error);
    }
#endif
    terminal.begin(live, live && platform::is_terminal(0));

    auto began = std::chrono::steady_clock::now();
    const char *reason = "quit";
    for (;;) {
        if (terminal.quit_requested()) break;
        if (o.for_ns && std::chrono::steady_clock::now() - began >= std::chrono::nanoseconds(*o.for_ns)) {
            reason = "end of --for";
            break;
        }
        if (const char *stop = platform::wait_for_stop(std::chrono::milliseconds(100))) {
            reason = stop;
            break;
        }
        terminal.draw();
    }

    // The one safe order: commands first, then the runtime (debug session,
    // PLC, Python, log reader, trace files).
    terminal.end_input();
#if defined(PLC_HOST_HAVE_MQTT)
    if (mqtt) mqtt->stop();  // "offline" while the PLC still runs, then the runtime
#endif
    runtime.stop();
    auto ran = std::chrono::steady_clock::now() - began;
    terminal.finish();
    print_summary(terminal.console(), runtime.status(), reason, ran);
    platform::stop_finished();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::local_time(std::time(nullptr));  // before any thread: see local_time
    Options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) return fail(error, 2);
    switch (options.command) {
    case Command::help: std::fputs(usage().c_str(), stdout); return 0;
    case Command::vars: return list_variables();
    case Command::retain: return decode_retain(options);
    case Command::run: return run(options);
    case Command::fleet:
#if defined(PLC_HOST_HAVE_MQTT)
        return mqtt::run_fleet({options.mqtt_url, options.mqtt_ca,
                                options.json    ? mqtt::FleetSettings::Output::json
                                : options.plain ? mqtt::FleetSettings::Output::plain
                                                : mqtt::FleetSettings::Output::live});
#else
        return fail("this plc-host is built without MQTT (libmosquitto-dev, nlohmann-json3-dev)", 2);
#endif
    }
    return 0;
}
