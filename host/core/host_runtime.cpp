// host_runtime.cpp - the core of plc-host: the library, the debug session, the
// log reader, the Python evaluator and the trace files, started and stopped
// in their one safe order, and the commands every front end calls.
//
// Threads (see host_runtime.h for the contract with front ends):
//   - `run_mutex_` serialises start, stop and the run control commands; the
//     PLC's state changes only under it. Commands read the state without it
//     (an atomic): a command racing a stop edits the wanted state, which the
//     next start registers again, so nothing is lost or half done.
//   - The debug thread runs `on_sample` for every sample: trace files, then
//     the sample subscribers. `trace_rows_` and `file_rows_` are its own.
//   - The log thread runs the log subscribers (LogReader's own list).
//   - `sink_mutex_` guards the notice and error sinks, `front_ends_mutex_`
//     the list of front ends.
#include "host_runtime.h"

#include <unistd.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "audit_sink.h"
#include "debug_session.h"
#include "iec_values.h"
#include "plc_api.h"
#include "python_eval.h"
#include "retain_file.h"
#include "retain_report.h"
#include "subscribers.h"
#include "trace_files.h"
#include "variable_names.h"

namespace host {

namespace {

constexpr const char *stopped_text = "the PLC is stopped (start runs it)";

std::string name_of(uint32_t row) { return std::string(variables[row].name); }

std::string shown(uint32_t row, const uint8_t *bytes) { return format_value(variables[row].type_code, bytes); }

bool check_row(uint32_t row, std::span<const uint8_t> bytes, CommandResult &error) {
    if (row >= variables.size()) {
        error = CommandResult::error(Status::not_found, no_row_text(row));
        return false;
    }
    const uint32_t size = value_size(variables[row].type_code);
    if (bytes.size() != size) {
        error = CommandResult::error(Status::bad_request, name_of(row) + ": a value of " + std::to_string(size) +
                                                              " bytes expected, " + std::to_string(bytes.size()) +
                                                              " given");
        return false;
    }
    // Bytes as the library lays out a value of the type, and nothing else: a
    // BOOL is 0 or 1, a TIME normalised (as parsing a literal gives it).
    const uint32_t type = variables[row].type_code % TYPE_REFERENCE_OFFSET;
    bool sound = true;
    if (type == TYPE_BOOL) sound = bytes[0] <= 1;
    if (type == TYPE_TIME) {
        uint8_t normal[8];
        sound = time_bytes(time_value_ns(bytes.data()), normal) && std::equal(bytes.begin(), bytes.end(), normal);
    }
    if (!sound) {
        error = CommandResult::error(Status::bad_request, name_of(row) + ": not a value of type " +
                                                              std::string(type_name(variables[row].type_code)));
        return false;
    }
    return true;
}

}  // namespace

std::optional<uint32_t> find_row(std::string_view name, CommandResult &error) {
    auto row = find_variable(name);
    if (!row)
        error = CommandResult::error(Status::not_found, unknown_variable_text(name) + " (vars lists them)");
    return row;
}

struct HostRuntime::Impl {
    explicit Impl(RuntimeOptions o) : options(std::move(o)), session(api), logs(api) {}

    RuntimeOptions options;
    PlcApi api;
    DebugSession session;
    LogReader logs;
    PythonEvaluator python;
    // The trace files: written by the debug thread, replaced by a reopen
    // (SIGHUP) on the main thread; traces_mutex guards both.
    std::mutex traces_mutex;
    std::vector<std::unique_ptr<TraceFile>> traces;
    std::vector<uint32_t> trace_rows;  // fixed at start
    std::vector<std::string> trace_failures;  // why a closed file is incomplete
    uint32_t trace_tick0 = 0;
    uint64_t trace_period_ns = 0;
    Subscribers<SampleEvent> sample_subscribers;
    // Who forced what and when. The commands change the session's wanted
    // forces and these records under this one lock, so the two never
    // disagree for a reader (lock order: this, then the session's).
    mutable std::mutex force_records_mutex;
    std::map<uint32_t, ForceRecord> force_records;

    std::mutex run_mutex;  // start, stop, stop_plc, start_plc
    std::atomic<PlcState> state{PlcState::stopped};
    std::atomic<bool> loaded{false};        // the api's pointers are set (stored after them)
    bool started = false, stopped = false;  // under run_mutex
    std::atomic<uint32_t> start_tick{0};
    std::atomic<uint32_t> starts{0};
    mutable std::mutex retain_mutex;
    std::string retain_restored, retain_reason;  // written at each start

    mutable std::mutex sink_mutex;
    NoticeSink notice, error;
    mutable std::mutex front_ends_mutex;
    std::vector<std::string> front_ends;
    std::function<std::vector<std::string>()> front_end_status;  // under front_ends_mutex

    // Debug thread only: the rows handed to the trace files.
    std::vector<uint32_t> file_rows;
    std::vector<const uint8_t *> file_values;

    // The sink is called outside `sink_mutex`: it may wait for a lock of its
    // front end whose holder is itself calling a command that says something.
    void say(const std::string &line) {
        NoticeSink sink;
        {
            std::lock_guard lock(sink_mutex);
            sink = notice;
        }
        if (sink) sink(line);
    }
    void complain(const std::string &line) {
        NoticeSink sink;
        {
            std::lock_guard lock(sink_mutex);
            sink = error ? error : notice;
        }
        if (sink) sink(line);
    }

    bool running() const { return state.load() == PlcState::running; }

    // Closes the trace files, keeping why one is incomplete; traces_mutex held.
    void close_traces() {
        for (auto &t : traces) {
            t->close();
            if (!t->failure().empty()) trace_failures.push_back(t->failure());
        }
        traces.clear();
    }

    // Opens the trace files the options name, for the rows fixed at start;
    // traces_mutex held (or no debug thread yet).
    bool open_traces(std::string &why) {
        if (!options.vcd.empty()) {
            auto w = std::make_unique<VcdWriter>();
            if (!w->open(options.vcd, trace_rows, trace_tick0, trace_period_ns, why)) return false;
            traces.push_back(std::move(w));
        }
        if (!options.csv.empty()) {
            auto w = std::make_unique<CsvWriter>();
            if (!w->open(options.csv, trace_rows, trace_tick0, trace_period_ns, why)) return false;
            traces.push_back(std::move(w));
        }
        return true;
    }

    // Debug thread: every sample of the session.
    void on_sample(const Sample &s) {
        // Held over the writes: a reopen (main thread) replaces the files.
        if (std::unique_lock lock(traces_mutex); !traces.empty()) {
            // The files record what is traced, as the terminal shows it,
            // whatever else the session samples.
            const auto traced = session.traced();
            file_rows.clear();
            file_values.clear();
            for (std::size_t i = 0; i < s.rows.size(); ++i)
                if (traced.count(s.rows[i])) {
                    file_rows.push_back(s.rows[i]);
                    file_values.push_back(s.values[i]);
                }
            const Sample filtered{s.tick, file_rows, file_values, s.changed};
            for (auto &t : traces) t->sample(filtered);
        }
        static const std::vector<uint32_t> none;
        const auto &changed = s.changed ? *s.changed : none;
        sample_subscribers.deliver(SampleEvent{s.tick, s.rows, changed, session.image()});
    }

    void set_rt_priority() {
        if (!options.rt_priority) return;
#if defined(_WIN32)
        complain("plc-host: --rt-priority is not supported on this platform");
#else
        const int priority = *options.rt_priority;
        sched_param param{};
        param.sched_priority = priority;
        int rc = pthread_setschedparam(static_cast<pthread_t>(*api.PLC_thread), SCHED_FIFO, &param);
        if (rc == 0)
            say("PLC thread runs at real-time priority " + std::to_string(priority));
        else
            complain("plc-host: cannot give the PLC thread real-time priority " + std::to_string(priority) + ": " +
                     std::strerror(rc) + (rc == EPERM ? " (needs root or CAP_SYS_NICE)" : ""));
#endif
    }

    // --plc-cpu: main has kept every other thread off that CPU (and so every
    // thread made since, the retain writer startPLC made included); the PLC
    // thread, made by startPLC with the same placement, goes onto it alone.
    void place_plc_thread() {
        if (!options.plc_cpu) return;
#if defined(_WIN32)
        complain("plc-host: --plc-cpu is not supported on this platform");
#else
        const int cpu = *options.plc_cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        const int rc = pthread_setaffinity_np(static_cast<pthread_t>(*api.PLC_thread), sizeof one, &one);
        if (rc == 0)
            say("PLC thread runs on CPU " + std::to_string(cpu) + ", plc-host's other threads on the others");
        else
            complain("plc-host: cannot put the PLC thread on CPU " + std::to_string(cpu) + ": " + std::strerror(rc));
#endif
    }

    // What the coming start will restore from, judged as the library judges
    // the two files (retain_report.h), and said before the library decides.
    void judge_retain_files() {
        const RetainStartReport report = host::judge_retain_files(".", options.plc_id);
        say(report.line());
        std::lock_guard lock(retain_mutex);
        retain_restored = report.source;
        retain_reason = report.source == "main" ? std::string() : report.main.reason;
    }

    // startPLC and everything that runs beside it; run_mutex held.
    bool start_plc(std::string &error) {
        judge_retain_files();
        // The identifier text stays valid until startPLC has returned.
        std::string plc_id = options.plc_id;
        *api.PLC_ID = plc_id.data();
        char program[] = "plc-host";
        char *argv[] = {program, nullptr};
        int started_rc = api.startPLC(1, argv);
        *api.PLC_ID = nullptr;
        if (started_rc != 0) {
            error = "startPLC failed (result " + std::to_string(started_rc) + ")";
            return false;
        }
        set_rt_priority();
        place_plc_thread();
        // The marks live in the cells: registered again for the new start.
        session.apply_now();
        session.start();
        python.start(api.PythonIterator, options.python_time_limit);
        starts.fetch_add(1);
        state.store(PlcState::running);
        return true;
    }

    // The PLC part of the safe stop order; run_mutex held.
    void stop_plc() {
        session.begin_stop();
        api.stopPLC();
        session.join();
        if (!python.join())
            complain("plc-host: a Python evaluation did not end within its time limit: it is left behind, and "
                      "Python is unavailable until it ends");
        state.store(PlcState::stopped);
    }

    CommandResult refuse_if_stopped() const {
        if (running()) return {};
        return CommandResult::error(Status::refused, stopped_text);
    }

    // ---- who may do what, and the record of it ---------------------------------
    // Set before start, read-only after (commands read them without a lock).
    AccessPolicy access;
    AuditSink *audit = nullptr;

    AuditEvent event_of(const Origin &who, Action action, std::optional<uint32_t> row) const {
        AuditEvent e;
        e.who = who.who;
        e.front_end = who.who.substr(0, who.who.find(' '));
        e.action = std::string(action_name(action));
        if (row) {
            e.variable = name_of(*row);
            const RowValue v = session.image().read(*row);
            if (v.valid) e.old_value = shown(*row, v.bytes.data());
        }
        return e;
    }

    // The role check every command makes first. A refusal names who was
    // refused, is said, and is recorded (a refusal stays one even when its
    // record fails).
    CommandResult refuse_by_role(const Origin &who, Action action, std::optional<uint32_t> row,
                                 std::string new_value = {}) {
        if (role_allows(who.role, action, row, access)) return {};
        std::string text = who.who + " (" + std::string(role_name(who.role)) + ") may not " +
                           std::string(action_name(action)) + (row ? " " + name_of(*row) : "");
        if (row && who.role == Role::operator_role) text += ": not an operable variable";
        if (audit) {
            AuditEvent e = event_of(who, action, row);
            e.new_value = std::move(new_value);
            e.result = "refused: role " + std::string(role_name(who.role));
            std::string ignored;
            audit->record(std::move(e), ignored);
        }
        say("refused: " + text);
        return CommandResult::error(Status::forbidden, "refused: " + text);
    }

    // Records an allowed action before it takes effect; the action is not
    // done when its record cannot be made (a full disk, a failing database).
    CommandResult record_action(const Origin &who, Action action, std::optional<uint32_t> row,
                                std::string new_value = {}) {
        if (!audit) return {};
        AuditEvent e = event_of(who, action, row);
        e.new_value = std::move(new_value);
        e.result = "ok";
        std::string error;
        if (audit->record(std::move(e), error)) return {};
        return CommandResult::error(Status::failed, std::string(action_name(action)) +
                                                        " not done: the audit trail cannot record it (" + error + ")");
    }
};

HostRuntime::HostRuntime(RuntimeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->session.subscribe([impl = impl_.get()](const Sample &s) { impl->on_sample(s); });
}

HostRuntime::~HostRuntime() {
    stop();
    if (impl_->loaded) unload_library(impl_->api);
}

bool HostRuntime::start(std::string &error) {
    Impl &m = *impl_;
    std::lock_guard lock(m.run_mutex);
    if (m.started) {
        error = "the host runtime has been started already";
        return false;
    }
    if (!load_library(m.options.lib, m.api, error)) return false;
    m.loaded = true;
    auto fail = [&](std::string why) {
        for (auto &t : m.traces) t->close();
        m.traces.clear();
        unload_library(m.api);
        m.loaded = false;
        error = std::move(why);
        return false;
    };
    if (!m.options.workdir.empty() && chdir(m.options.workdir.c_str()) != 0)
        return fail("cannot enter --workdir " + m.options.workdir + ": " + std::strerror(errno));

    // Rows of the trace files: the traced ones in their order, then forced
    // rows not named there.
    std::vector<uint32_t> rows = m.options.trace;
    for (auto &f : m.options.force)
        if (std::find(rows.begin(), rows.end(), f.first) == rows.end()) rows.push_back(f.first);
    m.trace_rows = rows;
    m.trace_period_ns = *m.api.common_ticktime ? *m.api.common_ticktime : 1'000'000;
    m.trace_tick0 = m.api.current_tick();
    m.start_tick.store(m.trace_tick0);
    std::string why;
    if (!m.open_traces(why)) return fail(why);

    m.logs.start();
    for (uint32_t row : m.options.trace) m.session.trace(row);
    for (auto &[row, value] : m.options.force) {
        std::lock_guard records(m.force_records_mutex);
        m.session.force(row, value);
        m.force_records[row] = {"start", std::chrono::system_clock::now()};
    }
    m.session.set_trace_all(m.options.trace_all);
    if (!m.start_plc(why)) {
        m.logs.stop();
        return fail(why);
    }
    for (auto &[row, value] : m.options.force) {
        m.say("start forced " + name_of(row) + " " + shown(row, value.data()));
        // The configuration's forces are the host's own, made at start: recorded
        // when they can be, never a reason to leave the PLC stopped.
        if (m.audit) {
            AuditEvent e = m.event_of(Origin{"start"}, Action::force, row);
            e.front_end = "host";
            e.new_value = shown(row, value.data());
            e.result = "ok";
            std::string error;
            if (!m.audit->record(std::move(e), error))
                m.complain("plc-host: the force of " + name_of(row) + " at start is not in the audit trail: " + error);
        }
    }
    m.started = true;
    return true;
}

void HostRuntime::stop() {
    Impl &m = *impl_;
    std::lock_guard lock(m.run_mutex);
    if (!m.started || m.stopped) return;
    m.stopped = true;
    if (m.running()) m.stop_plc();
    m.logs.stop();  // reads what is left
    std::lock_guard traces(m.traces_mutex);
    m.close_traces();
}

std::vector<std::string> HostRuntime::trace_failures() const {
    std::lock_guard traces(impl_->traces_mutex);
    return impl_->trace_failures;
}

// Log rotation: a file moved away is closed (it is complete) and made anew
// under its name, with a fresh header; a file still under its name goes on
// (TraceFile::reopen). Times go on counting from the run's start, so the
// pieces line up.
CommandResult HostRuntime::reopen_traces(const Origin &who) {
    Impl &m = *impl_;
    std::lock_guard lock(m.run_mutex);
    if (!m.started || m.stopped) return CommandResult::error(Status::refused, "plc-host is not running");
    std::lock_guard traces(m.traces_mutex);
    if (m.traces.empty()) return CommandResult::success("no trace files to reopen");
    std::string incomplete;
    for (auto &t : m.traces) {
        std::string why;
        const bool opened = t->reopen(why);
        if (opened && !why.empty()) {
            m.trace_failures.push_back(why);  // the closed piece is incomplete
            incomplete += why + "; ";
        }
        if (!opened) return CommandResult::error(Status::failed, "trace files not reopened: " + incomplete + why);
    }
    if (!incomplete.empty())
        return CommandResult::error(Status::failed, "trace files reopened, but the closed ones are incomplete: " +
                                                        incomplete.substr(0, incomplete.size() - 2));
    m.say(who.who + " reopened the trace files");
    return CommandResult::success("trace files reopened");
}

CommandResult HostRuntime::stop_plc(const Origin &who) {
    Impl &m = *impl_;
    if (auto r = m.refuse_by_role(who, Action::stop, std::nullopt); !r.ok()) return r;
    std::lock_guard lock(m.run_mutex);
    if (!m.started || m.stopped) return CommandResult::error(Status::refused, "the host is not running");
    if (!m.running()) return CommandResult::error(Status::refused, "the PLC is stopped already");
    if (auto r = m.record_action(who, Action::stop, std::nullopt); !r.ok()) return r;
    m.stop_plc();
    m.say(who.who + " stopped the PLC");
    return CommandResult::success("PLC stopped (start runs it again)");
}

CommandResult HostRuntime::start_plc(const Origin &who) {
    Impl &m = *impl_;
    if (auto r = m.refuse_by_role(who, Action::start, std::nullopt); !r.ok()) return r;
    std::lock_guard lock(m.run_mutex);
    if (!m.started || m.stopped) return CommandResult::error(Status::refused, "the host is not running");
    if (m.running()) return CommandResult::error(Status::refused, "the PLC is running already");
    if (auto r = m.record_action(who, Action::start, std::nullopt); !r.ok()) return r;
    std::string error;
    if (!m.start_plc(error)) return CommandResult::error(Status::failed, error);
    m.say(who.who + " started the PLC");
    return CommandResult::success("PLC started");
}

// ---- commands ----------------------------------------------------------------

CommandResult HostRuntime::trace(const Origin &who, std::string_view name) {
    CommandResult r;
    auto row = find_row(name, r);
    if (!row) return r;
    if (r = impl_->refuse_by_role(who, Action::trace, row); !r.ok()) return r;
    if (r = impl_->refuse_if_stopped(); !r.ok()) return r;
    return CommandResult::success(impl_->session.trace(*row) ? name_of(*row) + " traced"
                                                             : name_of(*row) + " was traced already");
}

CommandResult HostRuntime::untrace(const Origin &who, std::string_view name) {
    CommandResult r;
    auto row = find_row(name, r);
    if (!row) return r;
    if (r = impl_->refuse_by_role(who, Action::trace, row); !r.ok()) return r;
    if (r = impl_->refuse_if_stopped(); !r.ok()) return r;
    return CommandResult::success(impl_->session.untrace(*row) ? name_of(*row) + " untraced"
                                                               : name_of(*row) + " was not traced");
}

namespace {
// Name and literal to row and value bytes.
bool parse_named(std::string_view name, std::string_view literal, uint32_t &row, std::vector<uint8_t> &value,
                 CommandResult &error) {
    auto r = find_row(name, error);
    if (!r) return false;
    std::string why;
    if (!parse_value(variables[*r].type_code, literal, value, why)) {
        error = CommandResult::error(Status::bad_request, name_of(*r) + ": " + why);
        return false;
    }
    row = *r;
    return true;
}
}  // namespace

CommandResult HostRuntime::force(const Origin &who, std::string_view name, std::string_view literal) {
    uint32_t row;
    std::vector<uint8_t> value;
    CommandResult r;
    if (!parse_named(name, literal, row, value, r)) return r;
    return force_row(who, row, value);
}

CommandResult HostRuntime::write(const Origin &who, std::string_view name, std::string_view literal, bool confirm) {
    uint32_t row;
    std::vector<uint8_t> value;
    CommandResult r;
    if (!parse_named(name, literal, row, value, r)) return r;
    return write_row(who, row, value, confirm);
}

CommandResult HostRuntime::release(const Origin &who, std::string_view name) {
    CommandResult r;
    auto row = find_row(name, r);
    if (!row) return r;
    return release_row(who, *row);
}

CommandResult HostRuntime::force_row(const Origin &who, uint32_t row, std::span<const uint8_t> bytes) {
    CommandResult r;
    if (!check_row(row, bytes, r)) return r;
    const std::string value = shown(row, bytes.data());
    if (r = impl_->refuse_by_role(who, Action::force, row, value); !r.ok()) return r;
    if (r = impl_->refuse_if_stopped(); !r.ok()) return r;
    if (r = impl_->record_action(who, Action::force, row, value); !r.ok()) return r;
    {
        std::lock_guard records(impl_->force_records_mutex);
        impl_->session.force(row, {bytes.begin(), bytes.end()});
        impl_->force_records[row] = {who.who, std::chrono::system_clock::now()};
    }
    impl_->say(who.who + " forced " + name_of(row) + " " + value);
    return CommandResult::success(name_of(row) + " forced to " + value);
}

CommandResult HostRuntime::write_row(const Origin &who, uint32_t row, std::span<const uint8_t> bytes, bool confirm) {
    Impl &m = *impl_;
    CommandResult r;
    if (!check_row(row, bytes, r)) return r;
    const std::string value = shown(row, bytes.data());
    if (r = m.refuse_by_role(who, Action::write, row, value); !r.ok()) return r;
    if (r = m.refuse_if_stopped(); !r.ok()) return r;
    // A forced row keeps its forced value whatever is written: say so rather
    // than report a write that cannot take effect.
    {
        auto forced = m.session.forced();
        if (auto f = forced.find(row); f != forced.end())
            return CommandResult::error(Status::refused, name_of(row) + " is forced to " +
                                                             shown(row, f->second.data()) +
                                                             ": force a new value or release it first");
    }
    if (r = m.record_action(who, Action::write, row, value); !r.ok()) return r;
    auto ticket = m.session.write(row, {bytes.begin(), bytes.end()}, confirm);
    m.say(who.who + " wrote " + name_of(row) + " " + value);
    if (!confirm) return CommandResult::success(name_of(row) + " written " + value);
    // At most ten cycles or half a second, whichever is longer.
    const uint64_t period_ns = *m.api.common_ticktime ? *m.api.common_ticktime : 1'000'000;
    const auto limit = std::max(std::chrono::milliseconds(500), std::chrono::milliseconds(10 * period_ns / 1'000'000));
    std::vector<uint8_t> sampled;
    if (!m.session.wait_confirmed(ticket, limit, sampled))
        return CommandResult::success(name_of(row) + " written " + value + " (not confirmed: no sample came within " +
                                      std::to_string(limit.count()) + " ms)");
    if (!std::equal(sampled.begin(), sampled.end(), bytes.begin(), bytes.end()))
        return CommandResult::success(name_of(row) + " written " + value + ", but the program set it to " +
                                      shown(row, sampled.data()) + " in the same cycle");
    return CommandResult::success(name_of(row) + " written " + value);
}

CommandResult HostRuntime::release_row(const Origin &who, uint32_t row) {
    if (row >= variables.size()) return CommandResult::error(Status::not_found, no_row_text(row));
    if (auto r = impl_->refuse_by_role(who, Action::release, row); !r.ok()) return r;
    if (auto r = impl_->refuse_if_stopped(); !r.ok()) return r;
    if (!impl_->session.forced().count(row)) return CommandResult::success(name_of(row) + " was not forced");
    if (auto r = impl_->record_action(who, Action::release, row); !r.ok()) return r;
    {
        std::lock_guard records(impl_->force_records_mutex);
        if (!impl_->session.release(row)) return CommandResult::success(name_of(row) + " was not forced");
        impl_->force_records.erase(row);
    }
    impl_->say(who.who + " released " + name_of(row));
    return CommandResult::success(name_of(row) + " released");
}

CommandResult HostRuntime::release_all(const Origin &who) {
    if (auto r = impl_->refuse_by_role(who, Action::release_all, std::nullopt); !r.ok()) return r;
    if (auto r = impl_->refuse_if_stopped(); !r.ok()) return r;
    if (impl_->session.forced().empty()) return CommandResult::success("no forced variables");
    if (auto r = impl_->record_action(who, Action::release_all, std::nullopt); !r.ok()) return r;
    std::vector<uint32_t> rows;
    {
        std::lock_guard records(impl_->force_records_mutex);
        rows = impl_->session.release_all();
        impl_->force_records.clear();
    }
    if (rows.empty()) return CommandResult::success("no forced variables");
    std::string names;
    for (uint32_t row : rows) names += (names.empty() ? "" : ", ") + name_of(row);
    impl_->say(who.who + " released all forces (" + names + ")");
    return CommandResult::success("all forces released");
}

CommandResult HostRuntime::log(const Origin &who, uint8_t level, std::string_view text) {
    if (level >= LOG_LEVELS)
        return CommandResult::error(Status::bad_request, "unknown level: expected CRITICAL, WARNING, INFO or DEBUG");
    if (auto r = impl_->refuse_by_role(who, Action::log, std::nullopt); !r.ok()) return r;
    if (auto r = impl_->refuse_if_stopped(); !r.ok()) return r;
    std::string copy(text);
    if (!impl_->api.LogMessage(level, copy.data(), static_cast<uint32_t>(copy.size())))
        return CommandResult::error(Status::failed, "the library refused the message");
    return CommandResult::success("");
}

// The library takes no save request (ForceSaveRetainReq only reports
// whether the final cycle runs): it saves by itself, at the first cycle more
// than a second after its last save. So `save` waits for that next save,
// seen as a new main file (each save makes one), and says when it came.
CommandResult HostRuntime::save_retain(const Origin &who) {
    if (auto r = impl_->refuse_by_role(who, Action::save, std::nullopt); !r.ok()) return r;
    if (auto r = impl_->refuse_if_stopped(); !r.ok()) return r;
    if (auto r = impl_->record_action(who, Action::save, std::nullopt); !r.ok()) return r;
    // The main file's time: each save writes the file anew.
    auto identity = [] {
        std::error_code ec;
        auto t = std::filesystem::last_write_time(retain_main_file, ec);
        return ec ? std::optional<std::filesystem::file_time_type>() : t;
    };
    const auto before = identity();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = identity();
        if (now && now != before)
            return CommandResult::success(std::string("retained values saved to ") + retain_main_file +
                                          " (the library saves once a second; this was its next save)");
        if (!impl_->running()) return CommandResult::error(Status::refused, "the PLC stopped before the next save");
    }
    return CommandResult::error(Status::failed, std::string("no save of ") + retain_main_file +
                                                    " within 3 s: the library's saves are failing (see its log)");
}

// ---- state -------------------------------------------------------------------

const ProcessImage &HostRuntime::image() const { return impl_->session.image(); }

std::set<uint32_t> HostRuntime::traced() const { return impl_->session.traced(); }

std::map<uint32_t, std::vector<uint8_t>> HostRuntime::forced() const { return impl_->session.forced(); }

bool HostRuntime::is_forced(uint32_t row) const { return impl_->session.is_forced(row); }

std::map<uint32_t, ForceRecord> HostRuntime::force_records() const {
    std::lock_guard lock(impl_->force_records_mutex);
    return impl_->force_records;
}

uint32_t HostRuntime::current_tick() const { return impl_->loaded ? impl_->api.current_tick() : 0; }

RuntimeStatus HostRuntime::status() const {
    const Impl &m = *impl_;
    RuntimeStatus s;
    s.state = m.state.load();
    s.plc_id = m.options.plc_id;
    if (m.loaded) {
        s.tick = m.api.current_tick();
        if (m.api.GetCycleCost) {
            // Two snapshots: a cycle may end between them (a reset too), so
            // they are taken again until both count the same cycles; the cost
            // is left out in the unlikely case that never happens.
            for (int attempt = 0; attempt < 4 && !s.cost; ++attempt) {
                plc_cycle_cost cost{};
                m.api.GetCycleCost(&cost);
                m.api.GetCycleStatistics(&s.cycles);
                if (cost.cycles == s.cycles.cycles) s.cost = cost;
            }
        } else {
            m.api.GetCycleStatistics(&s.cycles);
        }
        s.period_ns = *m.api.common_ticktime;
    }
    s.start_tick = m.start_tick.load();
    s.starts = m.starts.load();
    s.samples = m.session.samples();
    s.samples_missed = m.session.missed();
    s.samples_malformed = m.session.malformed();
    s.python_requests = m.python.requests();
    s.python_timed_out = m.python.timed_out();
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        s.log_received[level] = m.logs.received(level);
        s.log_lost[level] = m.logs.lost(level);
    }
    {
        std::lock_guard lock(m.retain_mutex);
        s.retain_restored = m.retain_restored;
        s.retain_reason = m.retain_reason;
    }
    s.retain_last_save_ms = retain_file_mtime_ms(retain_main_file);
    std::lock_guard lock(m.front_ends_mutex);
    s.front_ends = m.front_ends;
    if (m.front_end_status) s.front_end_status = m.front_end_status();
    return s;
}

std::vector<LogEntry> HostRuntime::log_history(int level, std::optional<uint32_t> after, std::size_t limit) const {
    std::vector<LogEntry> out;
    for (auto &e : impl_->logs.history()) {
        if (level >= 0 && e.level != level) continue;
        if (after && e.number <= *after) continue;
        out.push_back(std::move(e));
    }
    // After a number: the oldest ones that follow it; otherwise the newest.
    if (out.size() > limit) {
        if (after)
            out.resize(limit);
        else
            out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    }
    return out;
}

const RuntimeOptions &HostRuntime::options() const { return impl_->options; }

// ---- subscribers -------------------------------------------------------------

HostRuntime::Subscription HostRuntime::subscribe_samples(SampleSubscriber subscriber) {
    return impl_->sample_subscribers.add(std::move(subscriber));
}

HostRuntime::Subscription HostRuntime::subscribe_logs(LogSubscriber subscriber) {
    return impl_->logs.subscribe(std::move(subscriber));
}

void HostRuntime::unsubscribe(Subscription id) {
    // Identifiers are unique across both lists (subscribers.h).
    if (!impl_->sample_subscribers.remove(id)) impl_->logs.unsubscribe(id);
}

void HostRuntime::register_front_end(std::string name) {
    std::lock_guard lock(impl_->front_ends_mutex);
    impl_->front_ends.push_back(std::move(name));
}

void HostRuntime::set_front_end_status(std::function<std::vector<std::string>()> source) {
    std::lock_guard lock(impl_->front_ends_mutex);
    impl_->front_end_status = std::move(source);
}

void HostRuntime::set_notice_sink(NoticeSink sink) {
    std::lock_guard lock(impl_->sink_mutex);
    impl_->notice = std::move(sink);
}

void HostRuntime::set_error_sink(NoticeSink sink) {
    std::lock_guard lock(impl_->sink_mutex);
    impl_->error = std::move(sink);
}

const DebugSession &HostRuntime::session() const { return impl_->session; }

void HostRuntime::set_access(AccessPolicy policy) { impl_->access = std::move(policy); }

void HostRuntime::set_audit(AuditSink *sink) { impl_->audit = sink; }

bool HostRuntime::allows(const Origin &who, Action action, std::optional<uint32_t> row) const {
    return role_allows(who.role, action, row, impl_->access);
}

bool HostRuntime::record(AuditEvent event, std::string &error) {
    if (!impl_->audit) return true;
    return impl_->audit->record(std::move(event), error);
}

namespace {

AuditEvent subject_event(const Origin &who, Action action, std::string_view subject, std::string result) {
    AuditEvent e;
    e.who = who.who;
    e.front_end = who.who.substr(0, who.who.find(' '));
    e.action = std::string(action_name(action));
    e.variable = std::string(subject);
    e.result = std::move(result);
    return e;
}

}  // namespace

CommandResult HostRuntime::check_role(const Origin &who, Action action, std::string_view subject) {
    if (role_allows(who.role, action, std::nullopt, impl_->access)) return {};
    const std::string text = "refused: " + who.who + " (" + std::string(role_name(who.role)) + ") may not " +
                             std::string(action_name(action)) + (subject.empty() ? "" : " " + std::string(subject));
    if (impl_->audit) {
        std::string ignored;  // a refusal stays one whether its record was made or not
        impl_->audit->record(subject_event(who, action, subject, "refused: role " + std::string(role_name(who.role))),
                             ignored);
    }
    impl_->say(text);
    return CommandResult::error(Status::forbidden, text);
}

CommandResult HostRuntime::audit_query(const AuditQuery &query, std::vector<AuditEntry> &out) const {
    if (!impl_->audit) return CommandResult::error(Status::not_found, "plc-host keeps no audit trail here");
    return impl_->audit->query(query, out);
}

CommandResult HostRuntime::record_allowed(const Origin &who, Action action, std::string_view subject,
                                          std::string new_value) {
    if (!impl_->audit) return {};
    AuditEvent e = subject_event(who, action, subject, "ok");
    e.new_value = std::move(new_value);
    std::string error;
    if (impl_->audit->record(std::move(e), error)) return {};
    return CommandResult::error(Status::failed, std::string(action_name(action)) +
                                                    " not done: the audit trail cannot record it (" + error + ")");
}

const LogReader &HostRuntime::logs() const { return impl_->logs; }

}  // namespace host
