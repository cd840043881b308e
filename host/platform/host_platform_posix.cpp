// host_platform_posix.cpp - plc-host on POSIX: signals, poll(), dlopen.
#include "host_platform.h"

#include <dlfcn.h>
#include <fnmatch.h>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace host::platform {

namespace {
// The signals the main thread takes with sigtimedwait: the stop requests and
// the terminal's resize (blocked everywhere, so no other thread, the line
// editor's included, is interrupted by them).
sigset_t waited_signals;
std::atomic<bool> resized{false};  // set by wait_for_stop, taken by terminal_resized
std::atomic<bool> reopen{false};   // SIGHUP: set by wait_for_stop, taken by reopen_requested
}  // namespace

// SIGQUIT is left alone: it keeps its core dump.
void block_stop_signals() {
    sigemptyset(&waited_signals);
    sigaddset(&waited_signals, SIGINT);
    sigaddset(&waited_signals, SIGTERM);
    sigaddset(&waited_signals, SIGWINCH);
    sigaddset(&waited_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &waited_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void take_stop_requests() { block_stop_signals(); }

const char *wait_for_stop(std::chrono::milliseconds timeout) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int sig = sigtimedwait(&waited_signals, nullptr, &wait);
    if (sig == SIGINT) return "SIGINT";
    if (sig == SIGTERM) return "SIGTERM";
    if (sig == SIGWINCH) resized = true;
    if (sig == SIGHUP) reopen = true;
    return nullptr;
}

void stop_finished() {}

bool is_terminal(int fd) { return isatty(fd); }

std::string user_name() {
    const uid_t uid = geteuid();
    struct passwd entry, *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

bool has_live_view() { return true; }

bool terminal_size(int &rows, int &cols) {
    winsize ws{};
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return false;
    rows = ws.ws_row;
    cols = ws.ws_col;
    return true;
}

namespace {
termios kept_modes{};
bool modes_kept = false;  // the command input thread's alone, as the modes
}  // namespace

void keep_terminal_modes() { modes_kept = tcgetattr(0, &kept_modes) == 0; }

void restore_terminal_modes_now() {
    if (modes_kept) tcsetattr(0, TCSANOW, &kept_modes);
}

bool reopen_requested() { return reopen.exchange(false); }

bool terminal_resized() {
    return resized.exchange(false);
}

// A pipe whose read end is polled beside standard input.
struct CommandInputWait::State {
    int wake[2] = {-1, -1};
    bool hung_up = false;  // the command thread's alone
};

bool CommandInputWait::open() {
    state_ = new State;
    if (pipe(state_->wake) == 0) return true;
    delete state_;
    state_ = nullptr;
    return false;
}

bool CommandInputWait::wait() {
    pollfd fds[2] = {{0, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0) continue;  // a signal: poll again
        if (fds[1].revents) return false;
        // A hang-up (or a descriptor gone bad) stays "ready" for good: it is
        // kept, so that the caller ends its loop instead of polling again.
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) state_->hung_up = true;
        if (fds[0].revents) return true;
    }
}

bool CommandInputWait::hung_up() const { return state_ && state_->hung_up; }

long CommandInputWait::read(char *buffer, std::size_t size) { return ::read(0, buffer, size); }

// poll() returns at once on the wake-up: the thread is always joined.
bool CommandInputWait::wake() {
    if (!state_) return true;
    char c = 0;
    (void)!::write(state_->wake[1], &c, 1);
    return true;
}

void CommandInputWait::close() {
    if (!state_) return;
    for (int fd : state_->wake) ::close(fd);
    delete state_;
    state_ = nullptr;
}

// localtime_r rewrites the C library's time zone names on every call, and
// the embedded interpreter reads them without a lock: the offset from UTC is
// taken once, by the first call (main makes it before any thread starts),
// and later calls convert with gmtime_r, which leaves those names alone.
std::tm local_time(std::time_t t) {
    static const long offset = [] {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        return tm.tm_gmtoff;
    }();
    std::time_t shifted = t + offset;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    return tm;
}

bool wildcard_match(const std::string &pattern, const std::string &text) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

const char *library_file_name() { return "PLC_Veldra.so"; }

void *open_library(const std::string &path, std::string &error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = why ? why : "dlopen failed";
    }
    return handle;
}

void *find_symbol(void *library, const char *name) { return dlsym(library, name); }

void close_library(void *library) { dlclose(library); }

}  // namespace host::platform
