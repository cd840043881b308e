// host_platform_win32.cpp - plc-host on Windows: the console's control
// handler, waits on the standard input handle, LoadLibraryA.
//
// Built without the live view: run prints plain lines, on a console too.
#include "host_platform.h"

#include <io.h>
#include <windows.h>

#include <atomic>

namespace host::platform {

namespace {

// Set once by the control handler (which runs on a thread of its own that
// the system starts), read by the main thread after the event.
HANDLE stop_event = nullptr;
HANDLE finished_event = nullptr;
std::atomic<const char *> stop_reason{nullptr};

BOOL WINAPI on_console_control(DWORD type) {
    const char *name = nullptr;
    switch (type) {
    case CTRL_C_EVENT: name = "Ctrl-C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl-Break"; break;
    case CTRL_CLOSE_EVENT: name = "console close"; break;
    case CTRL_LOGOFF_EVENT: name = "logoff"; break;
    case CTRL_SHUTDOWN_EVENT: name = "shutdown"; break;
    default: return FALSE;
    }
    const char *none = nullptr;
    stop_reason.compare_exchange_strong(none, name);
    SetEvent(stop_event);
    // For a close, a logoff or a shutdown the system ends the process as
    // soon as this returns: hold it until the PLC has stopped and the retain
    // file is saved (the system waits about five seconds at most).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(finished_event, 4500);
    return TRUE;
}

}  // namespace

void block_stop_signals() {}

void take_stop_requests() {
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    finished_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

const char *wait_for_stop(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(stop_event, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return nullptr;
    return stop_reason.load();
}

void stop_finished() {
    if (finished_event) SetEvent(finished_event);
}

namespace {
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
}  // namespace

// From the logon environment (KERNEL32 alone: plc-host.exe imports nothing more).
std::string user_name() {
    char name[257];
    const DWORD n = GetEnvironmentVariableA("USERNAME", name, sizeof name);
    if (n > 0 && n < sizeof name) return std::string(name, n);
    return "unknown";
}

// A console, not the NUL device or a file (which _isatty also calls a
// character device).
bool is_terminal(int fd) {
    DWORD mode;
    return GetConsoleMode(handle_of(fd), &mode) != 0;
}

bool has_live_view() { return false; }

bool terminal_size(int &rows, int &cols) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle_of(1), &info)) return false;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    cols = info.srWindow.Right - info.srWindow.Left + 1;
    return rows > 0;
}

bool terminal_resized() { return false; }

// No line editor on Windows: its modes are never changed behind the console's back.
void keep_terminal_modes() {}
void restore_terminal_modes_now() {}

bool reopen_requested() { return false; }

// Standard input is a console, a pipe, a file or a device (the NUL device
// among them). None of them waits together with an event in one call, so:
// - a file is always ready (a read returns data or its end at once);
// - a pipe is peeked, with the wake-up event as the pause between peeks;
// - a pipe that cannot be peeked (Wine's pipes from the Unix side) and a
//   device are read straight away, and a read that waits there cannot be
//   interrupted: a stop then leaves the thread to end with the process;
// - a console is waited on with the event; events other than a typed
//   character are taken off its queue, and a typed character starts a line
//   read, which the console edits and echoes until Enter. A stop while that
//   read waits types an Enter into the console to end it.
// A read that returns after a wake-up answers `stopped`, its bytes dropped.
//
// `woken` and `reading` are a store-then-load pair on each side (sequentially
// consistent): either the reader sees the wake-up before it reads, or the
// waker sees the reader in its read.
struct CommandInputWait::State {
    enum class Kind { file, pipe, unpeekable, console } kind = Kind::file;
    HANDLE input = nullptr;
    HANDLE wake = nullptr;
    std::atomic<bool> woken{false};
    std::atomic<bool> reading{false};  // the command thread is in (or entering) a read
};

bool CommandInputWait::open() {
    HANDLE wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!wake) return false;
    state_ = new State;
    state_->wake = wake;
    HANDLE input = state_->input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode, available;
    if (!input || input == INVALID_HANDLE_VALUE) return true;  // no input: a file at its end
    if (GetConsoleMode(input, &mode)) state_->kind = State::Kind::console;
    else if (GetFileType(input) == FILE_TYPE_DISK) state_->kind = State::Kind::file;
    else if (GetFileType(input) == FILE_TYPE_PIPE &&
             (PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || GetLastError() == ERROR_BROKEN_PIPE))
        state_->kind = State::Kind::pipe;
    else state_->kind = State::Kind::unpeekable;
    return true;
}

bool CommandInputWait::wait() {
    State &s = *state_;
    switch (s.kind) {
    case State::Kind::file:
    case State::Kind::unpeekable: return !s.woken.load();
    case State::Kind::pipe:
        for (;;) {
            if (s.woken.load()) return false;
            DWORD available = 0;
            // A failed peek is a closed pipe: the read says so.
            if (!PeekNamedPipe(s.input, nullptr, 0, nullptr, &available, nullptr) || available) return true;
            if (WaitForSingleObject(s.wake, 50) == WAIT_OBJECT_0) return false;
        }
    case State::Kind::console:
        for (;;) {
            HANDLE handles[2] = {s.wake, s.input};
            DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (r != WAIT_OBJECT_0 + 1) return false;
            INPUT_RECORD record;
            DWORD n = 0;
            if (!PeekConsoleInputA(s.input, &record, 1, &n)) return true;  // the read reports the fault
            if (n == 0) continue;
            if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
                record.Event.KeyEvent.uChar.AsciiChar != 0)
                return true;
            ReadConsoleInputA(s.input, &record, 1, &n);  // focus, mouse, key releases: not for us
        }
    }
    return false;
}

// A console that goes away fails the read, which the caller takes as its end.
bool CommandInputWait::hung_up() const { return false; }

long CommandInputWait::read(char *buffer, std::size_t size) {
    // Only `s` from here on: a stop may abandon this object during the read.
    State &s = *state_;
    s.reading.store(true);
    if (s.woken.load()) {
        s.reading.store(false);
        return stopped;
    }
    if (!s.input || s.input == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    BOOL ok = ReadFile(s.input, buffer, static_cast<DWORD>(size), &got, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    s.reading.store(false);
    if (s.woken.load()) return stopped;
    if (!ok) return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<long>(got);
}

bool CommandInputWait::wake() {
    if (!state_) return true;
    State &s = *state_;
    s.woken.store(true);
    SetEvent(s.wake);
    if (!s.reading.load()) return true;
    if (s.kind == State::Kind::console) {
        INPUT_RECORD enter[2] = {};
        for (int i = 0; i < 2; ++i) {
            enter[i].EventType = KEY_EVENT;
            enter[i].Event.KeyEvent.bKeyDown = i == 0;
            enter[i].Event.KeyEvent.wRepeatCount = 1;
            enter[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
            enter[i].Event.KeyEvent.uChar.AsciiChar = '\r';
        }
        DWORD written;
        WriteConsoleInputA(s.input, enter, 2, &written);
    }
    // A file's or a peeked pipe's read returns at once; the others may hold.
    return s.kind == State::Kind::file || s.kind == State::Kind::pipe;
}

void CommandInputWait::close() {
    if (!state_) return;
    CloseHandle(state_->wake);
    delete state_;
    state_ = nullptr;
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

// * matches any run of characters, ? any one character.
bool wildcard_match(const std::string &pattern, const std::string &text) {
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::filesystem::path executable_path() {
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (n == 0 || n == MAX_PATH) return {};
    return std::filesystem::path(std::string(buffer, n));
}

const char *library_file_name() { return "PLC_Veldra.dll"; }

void *open_library(const std::string &path, std::string &error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        DWORD code = GetLastError();
        char text[256] = "";
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
        while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = 0;
        error = "LoadLibraryA error " + std::to_string(code) + (n ? std::string(" (") + text + ")" : "");
    }
    return reinterpret_cast<void *>(module);
}

void *find_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace host::platform
