// host_runtime.h - the core of plc-host: everything that talks to the library.
//
// CONTRACT for the core and for every front end (terminal, Modbus, web, MQTT).
//
// One HostRuntime owns the loaded library (PlcApi), the debug session (the one
// owner of GetDebugData and of every suspendDebug bracket), the process image,
// the log reader, the Python evaluator and the trace writers. `start()` and
// `stop()` run the one safe order (start: log reader, startPLC, marks, debug
// thread, Python thread; stop: begin_stop, stopPLC, join debug and Python,
// log reader reads what is left, trace files closed).
//
// Front ends depend on this header (and process_image.h, command_result.h),
// never on each other. They run on threads of their own:
//   - commands may be called from any thread; they only edit the session's
//     wanted state under its lock (or call a library function that is safe
//     from any thread) and return; `write` with confirm waits at most a few
//     cycles for the sample after the write, on the caller's thread;
//   - subscriber callbacks run on the core's threads (samples on the debug
//     thread, log entries on the log thread) and MUST return quickly: copy
//     what you need into a bounded queue of your own, never block, never call
//     a command from inside a callback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit_sink.h"
#include "command_result.h"
#include "log_reader.h"
#include "plc_veldra.h"
#include "process_image.h"
#include "python_eval.h"

namespace host {

// What the host was told at start (from flags or, later, a config file).
struct RuntimeOptions {
    std::string lib;                 // absolute path of the library
    std::string plc_id;              // identifier text, hex digits
    std::string workdir;             // empty: the current directory
    std::vector<uint32_t> trace;     // rows traced from the start, in order
    std::vector<uint32_t> clock_times;  // TIME rows named as holding an absolute time (--clock-time)
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> force;  // forces at start
    std::string vcd, csv;            // trace files (absolute), empty: none
    std::optional<int> rt_priority;
    std::optional<int> plc_cpu;      // the PLC thread's CPU; the others were kept off it at start (main)
    bool trace_all = false;          // a network front end is on: trace every row
    std::chrono::milliseconds python_time_limit = default_python_time_limit;  // per evaluation
};

// Who forced a row and when (wall clock), as the front ends report it.
struct ForceRecord {
    std::string who;                              // the origin's text ("web 127.0.0.1:5120", "start")
    std::chrono::system_clock::time_point since;  // when this force was set
};

// One sample as the front ends see it, delivered on the debug thread after the
// process image holds it.
struct SampleEvent {
    uint32_t tick;
    std::span<const uint32_t> rows;     // rows of this sample, ascending
    std::span<const uint32_t> changed;  // rows whose value differs from the previous sample (all rows on the first)
    const ProcessImage &image;
};

enum class PlcState { stopped, running };

struct RuntimeStatus {
    PlcState state = PlcState::stopped;
    std::string plc_id;                 // the identifier text given at start
    uint32_t tick = 0;                  // __tick now
    plc_cycle_statistics cycles{};      // the task monitor's figures
    std::optional<plc_cycle_cost> cost;  // the same cycles split: program and hand-off (newer libraries)
    uint64_t period_ns = 0;             // common_ticktime__
    uint64_t samples = 0, samples_missed = 0;
    std::array<uint64_t, LOG_LEVELS> log_received{}, log_lost{};
    std::string retain_restored;        // what the start restored from: "main", "backup", "none"
    std::string retain_reason;          // why not main, when backup or none ("bad checksum", ...)
    std::optional<int64_t> retain_last_save_ms;  // mtime of the main retain file (ms since 1970), if any
    std::vector<std::string> front_ends;         // names of the front ends registered
    std::vector<std::string> front_end_status;   // "modbus: 12 requests ...": each front end's status line
    uint32_t start_tick = 0;            // __tick when the library was loaded
    uint64_t samples_malformed = 0;     // samples that did not match the rows registered
    uint64_t python_requests = 0;       // requests of Python blocks answered
    uint64_t python_timed_out = 0;      // of them, answered as failed at their time limit
    uint32_t starts = 0;                // PLC starts so far (more than 1 after a restart)
};

class DebugSession;
class LogReader;

// The row of `name`; nothing with `error` set to the text every front end
// gives for an unknown name ("unknown variable 'X' (vars lists them)").
std::optional<uint32_t> find_row(std::string_view name, CommandResult &error);

class HostRuntime {
public:
    explicit HostRuntime(RuntimeOptions options);
    ~HostRuntime();  // stops if running, unloads the library
    HostRuntime(const HostRuntime &) = delete;
    HostRuntime &operator=(const HostRuntime &) = delete;

    // Loads the library, enters the work directory, opens the trace files,
    // starts the PLC and the core's threads. False with `error` set (one line)
    // when anything fails; nothing is left running then.
    bool start(std::string &error);
    // The one safe stop order; idempotent.
    void stop();

    // Run control while plc-host runs: a cold restart of the PLC (stopPLC,
    // then startPLC again, which restores retained values as at start); the
    // wanted traces and forces are registered again after the start.
    CommandResult stop_plc(const Origin &who);
    CommandResult start_plc(const Origin &who);

    // ---- commands (any thread) -------------------------------------------------
    // By name and IEC literal, as the terminal, web and MQTT take them; the
    // error texts are the same for every front end.
    CommandResult trace(const Origin &who, std::string_view name);
    CommandResult untrace(const Origin &who, std::string_view name);
    CommandResult force(const Origin &who, std::string_view name, std::string_view literal);
    // A forced row is refused ("FLIP is forced to TRUE: force a new value or
    // release it first"). With `confirm`, waits for the sample after the write
    // and says when the program overwrote the value in that cycle.
    CommandResult write(const Origin &who, std::string_view name, std::string_view literal, bool confirm = true);
    CommandResult release(const Origin &who, std::string_view name);
    CommandResult release_all(const Origin &who);
    CommandResult log(const Origin &who, uint8_t level, std::string_view text);
    // The library takes no save request (ForceSaveRetainReq only reports
    // whether the final cycle runs; it saves by itself, paced, and at stop):
    // waits (at most 3 s) for its next save and says when it came.
    CommandResult save_retain(const Origin &who);
    // Closes the trace files and makes them anew (log rotation, SIGHUP).
    CommandResult reopen_traces(const Origin &who);
    // Why trace files closed so far are incomplete (a failed write, flush or
    // close: a full disk, a file-size limit); empty when every one is whole.
    std::vector<std::string> trace_failures() const;

    // By row and value bytes (value_size(type) bytes), for binary protocols.
    CommandResult force_row(const Origin &who, uint32_t row, std::span<const uint8_t> bytes);
    CommandResult write_row(const Origin &who, uint32_t row, std::span<const uint8_t> bytes, bool confirm = false);
    CommandResult release_row(const Origin &who, uint32_t row);

    // ---- state (any thread, never blocks the debug thread) ----------------------
    const ProcessImage &image() const;
    std::set<uint32_t> traced() const;
    std::map<uint32_t, std::vector<uint8_t>> forced() const;
    bool is_forced(uint32_t row) const;  // in the wanted state, as every command decides it
    // Who set each force in the wanted state and when; a row forced again
    // takes the newer origin and time.
    std::map<uint32_t, ForceRecord> force_records() const;
    RuntimeStatus status() const;
    // Log entries of `level` (or every level when level < 0) with a number
    // above `after`, oldest first, at most `limit`.
    std::vector<LogEntry> log_history(int level, std::optional<uint32_t> after, std::size_t limit) const;
    const RuntimeOptions &options() const;

    // ---- subscribers (any number; callbacks must return quickly) ----------------
    using SampleSubscriber = std::function<void(const SampleEvent &)>;
    using LogSubscriber = std::function<void(const LogEntry &)>;
    using Subscription = uint64_t;
    Subscription subscribe_samples(SampleSubscriber subscriber);
    Subscription subscribe_logs(LogSubscriber subscriber);
    // After it returns, the subscriber is never called again.
    void unsubscribe(Subscription id);

    // Front ends say they are on (for status() and the STATUS= line).
    void register_front_end(std::string name);
    // Where status() takes the front ends' status lines from (FrontEnds::
    // status_lines): called on the thread that asks for the status, under a
    // lock that set_front_end_status also takes, so once it is cleared
    // ({}) the source is never called again. It must not call status().
    void set_front_end_status(std::function<std::vector<std::string>()> source);

    // Lines the core itself has to say (changes made: "modbus 127.0.0.1:40312
    // forced FLIP TRUE", notices); the terminal front end decides where they go.
    // The sink runs on the thread of whoever made the change; set it before
    // `start` and change it only while no command can run (a notice already
    // under way still reaches the sink it began with).
    using NoticeSink = std::function<void(const std::string &line)>;
    void set_notice_sink(NoticeSink sink);
    // Lines about something that went wrong but did not stop the host
    // ("plc-host: cannot give the PLC thread real-time priority ..."); to the
    // notice sink when no error sink is set.
    void set_error_sink(NoticeSink sink);

    // __tick now (cheap, any thread).
    uint32_t current_tick() const;
    // For the terminal's live view, which reads the session's counters and
    // wanted state and the log history directly (all safe from any thread).
    const DebugSession &session() const;
    const LogReader &logs() const;

    // ---- who may do what (set both before `start`, never after) -----------------
    // Every command checks its origin's role first (roles.h): a refusal is a
    // Status::forbidden result that names who was refused, said and recorded.
    // An allowed change (force, write, release, release all, stop, start,
    // save) is recorded before it takes effect and not done when the record
    // fails. No sink: nothing is recorded (and nothing refused for it).
    void set_access(AccessPolicy policy);
    void set_audit(AuditSink *sink);
    // For a front end that wants to hide what a role may not do.
    bool allows(const Origin &who, Action action, std::optional<uint32_t> row = std::nullopt) const;
    // What a front end records itself (a refused connection, a login); any
    // thread, blocks until durable; true when no sink is set.
    bool record(AuditEvent event, std::string &error);
    // For actions done outside the core (acknowledging or shelving an alarm),
    // the same two steps every command makes; `subject` is what is acted on
    // (an alarm's name). `check_role`: ok when the role may, else a forbidden
    // result that is said and recorded. `record_allowed`: records the allowed
    // action before it takes effect; a failed result (the action must not be
    // done) when the record cannot be made. Any thread; blocks until durable.
    CommandResult check_role(const Origin &who, Action action, std::string_view subject);
    // The audit trail read back (AuditSink::query); refused (not found) when
    // plc-host keeps none. The caller checks the role first.
    CommandResult audit_query(const AuditQuery &query, std::vector<AuditEntry> &out) const;
    CommandResult record_allowed(const Origin &who, Action action, std::string_view subject, std::string new_value = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
