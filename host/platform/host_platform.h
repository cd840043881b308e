// host_platform.h - what plc-host needs from the operating system, in one
// place: host_platform_posix.cpp (Linux and other POSIX systems) and
// host_platform_win32.cpp (Windows). The rest of plc-host is the same on both.
//
// What differs on Windows: no live view, no line editor and no embedded
// Python (the build leaves them out, and `plc-host --help` says so); the stop
// comes from the console's Ctrl-C, Ctrl-Break or close in place of SIGINT and
// SIGTERM.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>

namespace host::platform {

// ---- stopping -------------------------------------------------------------

// First thing in main, before any thread exists (plc-host's own or one a
// library starts): blocks the signals plc-host takes itself (POSIX: SIGINT,
// SIGTERM, SIGHUP, SIGWINCH; SIGQUIT keeps its core dump) and ignores
// SIGPIPE, so that every thread inherits the mask and none of them is ever
// ended or interrupted by a stop request. Windows: nothing.
void block_stop_signals();

// Takes over the stop requests for the main thread. Called once, before any
// other thread is started (POSIX: SIGINT, SIGTERM, SIGWINCH and SIGHUP are blocked,
// so every thread started later, the PLC thread too, inherits the mask and
// only wait_for_stop sees them; SIGPIPE is ignored. Windows: a console
// control handler takes Ctrl-C, Ctrl-Break and the console's close).
void take_stop_requests();

// Waits up to `timeout` for a stop request. Returns its name ("SIGINT",
// "SIGTERM", "Ctrl-C", "Ctrl-Break", "console close"), or nullptr when none
// came in time. A resize of the terminal (SIGWINCH) ends the wait early,
// with nullptr, so that the caller draws at once; terminal_resized() then
// says so.
const char *wait_for_stop(std::chrono::milliseconds timeout);

// Whether a reopen of the trace files was asked for since the last call
// (POSIX: SIGHUP, taken by wait_for_stop, as log rotation sends it; Windows:
// never).
bool reopen_requested();

// Says that plc-host has finished its stop and may be ended (Windows: the
// close handler holds the process until then, since the system ends it as
// soon as the handler returns).
void stop_finished();

// ---- terminals and the live view ------------------------------------------

// Whether `fd` (0, 1 or 2) is an interactive terminal (Windows: a console,
// not the NUL device).
bool is_terminal(int fd);

// The name of the operating-system user plc-host runs as ("root"); the
// user's number when it has no name.
std::string user_name();

// Whether this build draws the live view on a terminal.
bool has_live_view();

// Rows and columns of the terminal on standard output; false when unknown.
bool terminal_size(int &rows, int &cols);

// Whether the terminal was resized since the last call (the main thread's,
// as wait_for_stop sees the resizes). Windows: never, as it has no live view.
bool terminal_resized();

// The terminal's modes on standard input, kept by the first call, and put
// back at once by the second, whatever output is pending (a change "once the
// output is drained", as the line editor makes, waits for a terminal that
// does not read as long as it does not). Windows: nothing.
void keep_terminal_modes();
void restore_terminal_modes_now();

// ---- command input --------------------------------------------------------

// Standard input for the command thread: waits for input or for a wake-up
// from another thread, so the thread ends at once when plc-host stops.
class CommandInputWait {
public:
    CommandInputWait() = default;
    ~CommandInputWait() { close(); }
    CommandInputWait(const CommandInputWait &) = delete;
    CommandInputWait &operator=(const CommandInputWait &) = delete;

    // Prepares the wake-up; false when the system refused it.
    bool open();
    // Blocks until standard input can be read (data or its end: true) or
    // wake() was called (false).
    bool wait();
    // After wait() returned true: standard input hung up (POSIX: POLLHUP,
    // POLLERR or POLLNVAL, which stay set; the terminal went away).
    bool hung_up() const;
    // Reads what standard input has, at most `size` bytes; 0 at its end,
    // negative on an error, `stopped` when a wake-up ended the read.
    long read(char *buffer, std::size_t size);
    static constexpr long stopped = -2;
    // Any thread, after open(): ends the wait for good. True when the
    // waiting thread comes back at once: join it, then close(). False when
    // it may be held in a read that the system cannot interrupt (Windows: a
    // pipe that cannot be peeked, as under Wine, or a device): detach it and
    // call abandon(). Such a thread, once its read returns, gets `stopped`
    // and must return without touching anything but its own locals.
    bool wake();
    // After the waiting thread has been joined.
    void close();
    // In place of close() for a detached thread: its state is left to it.
    void abandon() { state_ = nullptr; }

private:
    struct State;
    State *state_ = nullptr;
};

// ---- time, files, the library ---------------------------------------------

// Local calendar time of `t`. Call it once before starting threads.
std::tm local_time(std::time_t t);

// Glob-style match of `pattern` (* and ?, POSIX also [...]) against `text`.
bool wildcard_match(const std::string &pattern, const std::string &text);

// The running program's own file; empty when unknown.
std::filesystem::path executable_path();

// The library's file name on this system ("PLC_Veldra.so", "PLC_Veldra.dll").
const char *library_file_name();

// Loads a shared library by path; null with `error` filled on failure.
void *open_library(const std::string &path, std::string &error);
void *find_symbol(void *library, const char *name);
void close_library(void *library);

}  // namespace host::platform
