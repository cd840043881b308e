// main.cpp - plc-host: runs the PLC_Veldra library as its host.
//
// Threads of `plc-host run`, each started after startPLC returned 0 (the log
// reader before it: the log needs no start) and each joined before exit:
//   main    waits for a signal, the end of --for or `quit`; draws the view
//   debug   GetDebugData / FreeDebugData, applies trace and force changes
//   log     polls the four log rings
//   python  the Python exchange loop
//   input   interactive commands
// Stop requests (SIGINT and SIGTERM, or the console's Ctrl-C, Ctrl-Break and
// close on Windows) are taken by the main thread alone (host_platform.h).
#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "commands.h"
#include "console.h"
#include "debug_session.h"
#include "host_platform.h"
#include "iec_values.h"
#include "live_view.h"
#include "log_reader.h"
#include "options.h"
#include "plc_api.h"
#include "python_eval.h"
#include "retain_file.h"
#include "trace_files.h"
#include "variable_names.h"

using namespace host;

namespace {

int fail(const std::string &line, int code = 1) {
    std::fprintf(stderr, "plc-host: %s\n", line.c_str());
    return code;
}

int list_variables() {
    std::printf("%-5s %-20s %-5s %s\n", "index", "name", "type", "retained");
    for (uint32_t row = 0; row < variables.size(); ++row)
        std::printf("%-5u %-20s %-5s %s\n", row, std::string(variables[row].name).c_str(),
                    std::string(type_name(variables[row].type_code)).c_str(), variables[row].retained ? "yes" : "no");
    return 0;
}

int decode_retain(const Options &o) {
    std::filesystem::path file = o.retain_file.empty() ? "retain_buffer_file" : o.retain_file;
    if (!o.workdir.empty() && file.is_relative()) file = std::filesystem::path(o.workdir) / file;
    return describe_retain_file(file.string(), stdout, stderr);
}

std::string absolute(const std::string &path) {
    if (path.empty()) return path;
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.string();
}

void set_rt_priority(const PlcApi &api, int priority, Console &console) {
#if defined(_WIN32)
    (void)api;
    (void)priority;
    console.error("plc-host: --rt-priority is not supported on this platform");
#else
    sched_param param{};
    param.sched_priority = priority;
    int rc = pthread_setschedparam(static_cast<pthread_t>(*api.PLC_thread), SCHED_FIFO, &param);
    if (rc == 0) console.line("PLC thread runs at real-time priority " + std::to_string(priority));
    else
        console.error("plc-host: cannot give the PLC thread real-time priority " + std::to_string(priority) + ": " +
                      std::strerror(rc) + (rc == EPERM ? " (needs root or CAP_SYS_NICE)" : ""));
#endif
}

int run(const Options &o) {
    const bool live = !o.plain && platform::has_live_view() && platform::is_terminal(1);
    // Paths given relative to where plc-host was started, before --workdir.
    std::string lib = o.lib.empty() ? default_library_path() : absolute(o.lib);
    std::string vcd_path = absolute(o.vcd), csv_path = absolute(o.csv);

    PlcApi api;
    std::string error;
    if (!load_library(lib, api, error)) return fail(error);
    if (!o.workdir.empty() && chdir(o.workdir.c_str()) != 0)
        return fail("cannot enter --workdir " + o.workdir + ": " + std::strerror(errno));

    // Traced rows: --trace in its order, then forced rows not named there.
    std::vector<uint32_t> file_rows = o.trace;
    for (auto &f : o.force)
        if (std::find(file_rows.begin(), file_rows.end(), f.first) == file_rows.end()) file_rows.push_back(f.first);
    uint64_t period_ns = *api.common_ticktime ? *api.common_ticktime : 1'000'000;
    uint32_t tick0 = api.current_tick();
    std::vector<std::unique_ptr<TraceFile>> traces;
    if (!vcd_path.empty()) {
        auto w = std::make_unique<VcdWriter>();
        if (!w->open(vcd_path, file_rows, tick0, period_ns, error)) return fail(error);
        traces.push_back(std::move(w));
    }
    if (!csv_path.empty()) {
        auto w = std::make_unique<CsvWriter>();
        if (!w->open(csv_path, file_rows, tick0, period_ns, error)) return fail(error);
        traces.push_back(std::move(w));
    }

    platform::take_stop_requests();

    Console console;
    LogReader logs(api);
    logs.start([&](const LogEntry &e) {
        if (!console.live())
            console.line("log " + std::string(level_name(e.level)) + " " + stamp(e) + " " + printable(e.text));
    });

    // The identifier text stays valid until startPLC has returned.
    std::string plc_id = o.plc_id;
    *api.PLC_ID = plc_id.data();
    char program[] = "plc-host";
    char *argv[] = {program, nullptr};
    int started = api.startPLC(1, argv);
    *api.PLC_ID = nullptr;
    if (started != 0) {
        logs.stop();
        return fail("startPLC failed (result " + std::to_string(started) + ")");
    }

    if (o.rt_priority) set_rt_priority(api, *o.rt_priority, console);

    DebugSession session(api);
    for (uint32_t row : o.trace) session.trace(row);
    for (auto &[row, value] : o.force) session.force(row, value);
    session.apply_now();

    LiveView view(console, session, logs, period_ns);
    std::map<uint32_t, std::vector<uint8_t>> shown;  // plain mode: last value printed per row
    session.start([&](const Sample &s) {
        for (auto &t : traces) t->sample(s);
        if (console.live()) {
            view.on_sample(s);
            return;
        }
        for (std::size_t i = 0; i < s.rows.size(); ++i) {
            uint32_t row = s.rows[i];
            uint32_t code = variables[row].type_code;
            std::vector<uint8_t> value(s.values[i], s.values[i] + value_size(code));
            auto it = shown.find(row);
            if (it != shown.end() && it->second == value) continue;
            shown[row] = value;
            console.line("tick " + std::to_string(s.tick) + " " + std::string(variables[row].name) + " " +
                         format_value(code, value.data()));
        }
    });

    PythonEvaluator python;
    python.start(api.PythonIterator);

    std::atomic<bool> quit{false};
    CommandContext ctx{api, session, logs, console, quit};
    CommandInput input(ctx);
    if (live) {
        console.set_live(true);
        view.begin();
    }
    input.start(live && platform::is_terminal(0));

    auto began = std::chrono::steady_clock::now();
    const char *reason = "quit";
    for (;;) {
        if (quit.load()) break;
        if (o.for_ns && std::chrono::steady_clock::now() - began >= std::chrono::nanoseconds(*o.for_ns)) {
            reason = "end of --for";
            break;
        }
        if (const char *stop = platform::wait_for_stop(std::chrono::milliseconds(100))) {
            reason = stop;
            break;
        }
        if (console.live()) view.draw(api.current_tick(), api.current_tick() - tick0);
    }

    // Stop: commands first, then the PLC (which releases the debug and
    // Python threads), then the log reader, which reads what is left.
    input.stop();
    session.begin_stop();
    api.stopPLC();
    session.join();
    python.join();
    logs.stop();
    int status = 0;
    for (auto &t : traces) {
        t->close();
        if (!t->failure().empty()) {
            console.error("plc-host: " + t->failure());
            status = 1;
        }
    }
    auto ran = std::chrono::steady_clock::now() - began;
    if (console.live()) {
        view.draw(api.current_tick(), api.current_tick() - tick0);
        view.end();
        console.set_live(false);
    }

    uint32_t cycles = api.current_tick() - tick0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "summary: stopped by %s after %.1f s\n"
                  "  cycles run:        %u\n"
                  "  samples collected: %llu\n"
                  "  samples missed:    %llu\n"
                  "  log messages:      CRITICAL %llu, WARNING %llu, INFO %llu, DEBUG %llu",
                  reason, std::chrono::duration<double>(ran).count(), cycles,
                  static_cast<unsigned long long>(session.samples()), static_cast<unsigned long long>(session.missed()),
                  static_cast<unsigned long long>(logs.received(0)), static_cast<unsigned long long>(logs.received(1)),
                  static_cast<unsigned long long>(logs.received(2)), static_cast<unsigned long long>(logs.received(3)));
    console.line(text);
    // The task monitor's figures of this run (startPLC reset them), the
    // final cycle included.
    plc_cycle_statistics stats{};
    api.GetCycleStatistics(&stats);
    auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    std::snprintf(text, sizeof text,
                  "  task monitor:      %llu cycles, %llu overruns\n"
                  "  wake-up latency:   min %.1f us, mean %.1f us, max %.1f us\n"
                  "  execution time:    min %.1f us, mean %.1f us, max %.1f us",
                  static_cast<unsigned long long>(stats.cycles), static_cast<unsigned long long>(stats.overruns),
                  us(stats.latency_min_ns), us(stats.latency_mean_ns), us(stats.latency_max_ns),
                  us(stats.execution_min_ns), us(stats.execution_mean_ns), us(stats.execution_max_ns));
    console.line(text);
    uint64_t lost = logs.lost(0) + logs.lost(1) + logs.lost(2) + logs.lost(3);
    if (lost) console.line("  log messages overwritten before they were read: " + std::to_string(lost));
    if (session.malformed())
        console.line("  samples not matching the traced rows: " + std::to_string(session.malformed()));
    if (python.requests()) console.line("  Python requests:   " + std::to_string(python.requests()));
    unload_library(api);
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
    case Command::vars: return list_variables();
    case Command::retain: return decode_retain(options);
    case Command::run: return run(options);
    }
    return 0;
}
