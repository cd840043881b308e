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
//   modbus  the Modbus TCP server (with --modbus)
//   mqtt    the broker connection, with --mqtt (mqtt/mqtt_front_end.h)
//   opcua   the OPC UA gateway's supervisor, with --opcua (opcua/opcua_supervisor.h)
// Stop requests (SIGINT and SIGTERM, or the console's Ctrl-C, Ctrl-Break and
// close on Windows) are taken by the main thread alone (host_platform.h).
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cycle_statistics_text.h"
#if defined(PLC_HOST_HAVE_MQTT)
#include "mqtt_fleet.h"
#include "mqtt_front_end.h"
#endif
#include "host_platform.h"
#include "host_runtime.h"
#include "instance_lock.h"
#include "modbus_map_file.h"
#if defined(PLC_HOST_HAVE_MODBUS)
#include "modbus_server.h"
#endif
#if defined(PLC_HOST_HAVE_OPCUA)
#include "opcua_supervisor.h"
#include "web_access.h"
#endif
#include "options.h"
#include "plc_api.h"
#include "retain_file.h"
#include "service_notifier.h"
#include "terminal_front_end.h"
#include "variable_names.h"
#if defined(PLC_HOST_HAVE_WEB)
#include "web_server.h"
#endif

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
    modbus::ModbusMap map = modbus::default_map();
    std::string error;
    if (!o.modbus.map_file.empty() && !modbus::read_map_file(o.modbus.map_file, map, error)) return fail(error);
    std::fputs(modbus::format_map(map).c_str(), stdout);
    return 0;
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
    console.line(cycle_statistics_text(s.cycles, s.starts > 1 ? " (since the last start)" : ""));
    uint64_t lost = s.log_lost[0] + s.log_lost[1] + s.log_lost[2] + s.log_lost[3];
    if (lost) console.line("  log messages overwritten before they were read: " + std::to_string(lost));
    if (s.samples_malformed)
        console.line("  samples not matching the traced rows: " + std::to_string(s.samples_malformed));
    if (s.python_requests) console.line("  Python requests:   " + std::to_string(s.python_requests));
}

// The library exports no version of its own: plc-host names the library it
// loads, and the version both were built as (they come from one build or
// one package).
int print_version(const Options &o) {
    std::printf("plc-host %s\n", PLC_HOST_VERSION);
    std::string lib = o.lib.empty() ? default_library_path() : absolute(o.lib);
    PlcApi api;
    std::string error;
    if (!load_library(lib, api, error)) return fail(error);
    std::printf("library %s: loaded (no version is recorded in it; PLC_Veldra %s is the one built and packaged "
                "with this plc-host)\n",
                lib.c_str(), PLC_HOST_VERSION);
    unload_library(api);
    return 0;
}

// The STATUS= line for systemd: "running, 1234 cycles, 0 overruns, front ends: terminal".
std::string status_line(const RuntimeStatus &s) {
    std::string line = s.state == PlcState::running ? "running, " : "stopped, ";
    line += std::to_string(s.cycles.cycles) + " cycles, " + std::to_string(s.cycles.overruns) + " overruns";
    if (!s.front_ends.empty()) {
        line += ", front ends:";
        for (const std::string &f : s.front_ends) line += " " + f;
    }
    return line;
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
    ro.trace_all = o.modbus.on || o.web.has_value() || !o.mqtt_url.empty() || o.opcua.on || o.opcua.feed;  // a network front end reads every row

    // The network front ends are set up (and a bad map refused) before
    // anything starts; they start after the runtime and stop before it.
    std::string error;
    modbus::ModbusMap modbus_map = modbus::default_map();
    if (!o.modbus.map_file.empty() && !modbus::read_map_file(absolute(o.modbus.map_file), modbus_map, error))
        return fail(error);
#if !defined(PLC_HOST_HAVE_MODBUS)
    if (o.modbus.on) return fail("--modbus: this plc-host is built without the Modbus server (libmodbus)");
#endif

#if !defined(PLC_HOST_HAVE_MQTT)
    if (!o.mqtt_url.empty()) return fail("this plc-host is built without MQTT (libmosquitto-dev, nlohmann-json3-dev)", 2);
#endif
#if !defined(PLC_HOST_HAVE_WEB)
    if (o.web)
        return fail("--web: this plc-host is built without the web front end (apt-get install libcpp-httplib-dev "
                    "nlohmann-json3-dev)");
#endif

    if (const std::string problem = opcua_settings_problem(o.opcua); !problem.empty()) return fail(problem, 2);
#if !defined(PLC_HOST_HAVE_OPCUA)
    if (o.opcua.on || o.opcua.feed)
        return fail("--opcua: this plc-host is built without the OPC UA gateway: it is fed by the web front end "
                    "(apt-get install libcpp-httplib-dev nlohmann-json3-dev npm), and runs on Linux");
#endif

    // One instance per work directory, before anything is loaded or opened.
    platform::InstanceLock instance;
    if (!instance.acquire(o.workdir, error)) return fail(error);

    HostRuntime runtime(std::move(ro));
    TerminalFrontEnd terminal(runtime);
    LineFormat format = LineFormat::plain;
    parse_line_format(o.log_format, format);
    terminal.console().set_format(format);
#if defined(PLC_HOST_HAVE_MQTT)
    // Before the runtime starts, so that the start's own log messages are published.
    std::unique_ptr<mqtt::FrontEnd> mqtt;
    if (!o.mqtt_url.empty()) {
        mqtt = std::make_unique<mqtt::FrontEnd>(
            runtime, mqtt::Settings{o.mqtt_url, o.mqtt_ca, o.mqtt_prefix, o.mqtt_rate, o.mqtt_commands},
            [&terminal](const std::string &line) { terminal.console().line(line); });
        if (!mqtt->attach(error)) return fail(error, 2);
    }
#endif
    terminal.attach();
    platform::take_stop_requests();
#if defined(PLC_HOST_HAVE_MODBUS)
    std::unique_ptr<modbus::ModbusServer> modbus_server;
    if (o.modbus.on) {
        modbus::ServerOptions so{o.modbus.address, o.modbus.port, o.modbus.read_only, o.modbus.max_clients,
                                 std::chrono::milliseconds(o.modbus.idle_timeout_ms)};
        modbus_server = std::make_unique<modbus::ModbusServer>(
            runtime, std::move(modbus_map), so, [&terminal](const std::string &line) { terminal.console().line(line); });
        if (!modbus_server->listen(error)) return fail(error);
        runtime.register_front_end("modbus " + modbus_server->endpoint());
    }
#endif
    if (!runtime.start(error)) return fail(error);
#if defined(PLC_HOST_HAVE_MODBUS)
    if (modbus_server) {
        modbus_server->start();
        const std::string &at = modbus_server->endpoint();
        terminal.console().line("modbus: listening on " + at + (o.modbus.read_only ? " (read only)" : ""));
        // Modbus has no credentials: off loopback, anyone who reaches the port may write.
        if (!o.modbus.read_only && at.rfind("127.", 0) != 0 && at.rfind("[::1]", 0) != 0)
            terminal.console().error("plc-host: modbus on " + at +
                                     " accepts writes from any host that reaches it (--modbus-read-only refuses them)");
    }
#endif
#if defined(PLC_HOST_HAVE_WEB)
    std::unique_ptr<web::WebServer> web_server;
    if (o.web) {
        web_server = std::make_unique<web::WebServer>(
            runtime, web::WebOptions{o.web->first, o.web->second, o.web_token, o.web_hosts, {}});
        if (!web_server->start(error)) {
            runtime.stop();
            return fail("--web: " + error);
        }
        terminal.console().line("web: " + web_server->page_url());  // the only place the token is said
    }
#endif
#if defined(PLC_HOST_HAVE_OPCUA)
    // The gateway's private feed: a loopback listener of the web front end
    // with a token of its own, passed to the child in its environment.
    std::unique_ptr<web::WebServer> opcua_feed;
    std::unique_ptr<opcua::Supervisor> opcua_gateway;
    if (o.opcua.on) {
        const std::string feed_token = web::random_secret();
        web::WebOptions feed_options{"127.0.0.1", 0, feed_token, {}, {}};
        feed_options.private_feed = true;
        opcua_feed = std::make_unique<web::WebServer>(runtime, std::move(feed_options));
        if (!opcua_feed->start(error)) {
            runtime.stop();
            return fail("--opcua: its feed: " + error);
        }
        const bool v6 = o.opcua.address.find(':') != std::string::npos;
        const std::string listen =
            (v6 ? "[" + o.opcua.address + "]" : o.opcua.address) + ":" + std::to_string(o.opcua.port);
        opcua::SupervisorSettings settings;
        const auto workdir = o.workdir.empty() ? std::filesystem::current_path().string() : absolute(o.workdir);
        settings.environment = {{"PLC_OPCUA_LISTEN", listen},
                                {"PLC_OPCUA_FEED", opcua_feed->base_url()},
                                {"PLC_OPCUA_FEED_TOKEN", feed_token},
                                {"PLC_OPCUA_WORKDIR", workdir}};
        if (!o.opcua.user.empty()) settings.environment.emplace_back("PLC_OPCUA_USER", o.opcua.user);
        if (!o.opcua.password_hash.empty())
            settings.environment.emplace_back("PLC_OPCUA_PASSWORD_HASH", o.opcua.password_hash);
        if (!o.opcua.password_file.empty())
            settings.environment.emplace_back("PLC_OPCUA_PASSWORD_FILE", absolute(o.opcua.password_file));
        if (!o.opcua.hostname.empty()) settings.environment.emplace_back("PLC_OPCUA_HOSTNAME", o.opcua.hostname);
        if (o.opcua.allow_anonymous) settings.environment.emplace_back("PLC_OPCUA_ALLOW_ANONYMOUS", "1");
        if (o.opcua.security_none) settings.environment.emplace_back("PLC_OPCUA_SECURITY_NONE", "1");
        opcua_gateway = std::make_unique<opcua::Supervisor>(
            std::move(settings), [&terminal](const std::string &line) { terminal.console().line(line); });
        if (!opcua_gateway->start(error)) {
            opcua_feed->stop();
            runtime.stop();
            return fail(error);
        }
        runtime.register_front_end("opcua " + listen);
    } else if (o.opcua.feed) {
        // A gateway of its own reads the token from the same file.
        std::string feed_token;
        if (!opcua::read_or_make_token(absolute(o.opcua.feed_token_file), feed_token, error)) {
            runtime.stop();
            return fail("--opcua-feed-token-file: " + error);
        }
        web::WebOptions feed_options{o.opcua.feed->first, o.opcua.feed->second, feed_token, {}, {}};
        feed_options.private_feed = true;
        opcua_feed = std::make_unique<web::WebServer>(runtime, std::move(feed_options));
        if (!opcua_feed->start(error)) {
            runtime.stop();
            return fail("--opcua-feed: " + error);
        }
        terminal.console().line("opcua: feed for plc-opcua on " + opcua_feed->base_url());
        runtime.register_front_end("opcua-feed " + opcua_feed->base_url().substr(7));
    }
#endif
#if defined(PLC_HOST_HAVE_MQTT)
    if (mqtt && !mqtt->start(error)) {
        runtime.stop();
        return fail(error);
    }
#endif
    terminal.begin(live, live && platform::is_terminal(0));

    // systemd, when it listens: ready after the first cycle, the watchdog
    // pinged while cycles advance.
    ServiceNotifier notifier;
    notifier.start({[&runtime] { return runtime.status().cycles.cycles; },
                    [&runtime] { return runtime.status().state == PlcState::stopped; },
                    [&runtime] { return status_line(runtime.status()); }});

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
        // SIGHUP: the trace files are rotated.
        if (platform::reopen_requested()) {
            const CommandResult r = runtime.reopen_traces(Origin{"SIGHUP"});
            r.ok() ? terminal.console().line(r.text) : terminal.console().error(r.text);
        }
        terminal.draw();
    }

    // The one safe order: commands first, then the runtime (debug session,
    // PLC, Python, log reader, trace files).
    notifier.stop();
    terminal.end_input();
#if defined(PLC_HOST_HAVE_MODBUS)
    if (modbus_server) modbus_server->stop();
#endif
#if defined(PLC_HOST_HAVE_OPCUA)
    if (opcua_gateway) opcua_gateway->stop();  // the gateway first, while its feed still answers
    if (opcua_feed) opcua_feed->stop();
#endif
#if defined(PLC_HOST_HAVE_WEB)
    if (web_server) web_server->stop();
#endif
#if defined(PLC_HOST_HAVE_MQTT)
    if (mqtt) mqtt->stop();  // "offline" while the PLC still runs, then the runtime
#endif
    runtime.stop();
    int status = 0;
    for (const std::string &failure : runtime.trace_failures()) {
        terminal.console().error("plc-host: " + failure);
        status = 1;
    }
    auto ran = std::chrono::steady_clock::now() - began;
    terminal.finish();
    print_summary(terminal.console(), runtime.status(), reason, ran);
#if defined(PLC_HOST_HAVE_MODBUS)
    if (modbus_server) {
        const modbus::ServerCounters c = modbus_server->counters();
        terminal.console().line("  modbus:            " + std::to_string(c.requests) + " requests (" +
                                std::to_string(c.exceptions) + " exceptions), " + std::to_string(c.clients) +
                                " clients, " + std::to_string(c.refused) + " refused, " + std::to_string(c.dropped) +
                                " closed by the server");
    }
#endif
    platform::stop_finished();
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    platform::local_time(std::time(nullptr));  // before any thread: see local_time
#if !defined(_WIN32)
    // A file-size limit then fails a write (the PLC reports a failed retain
    // save, a trace its failed write) instead of killing the PLC.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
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
