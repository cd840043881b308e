// live_output.cpp - the pty of plc-host's own, its copier, the writer's queue.
#include "live_output.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "output_queue.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace host {

namespace {
// A few frames of the view: a terminal that reads again shows the present
// soon, not seconds of frames it missed.
constexpr std::size_t queued_bytes = 64 * 1024;
// The drain's mark in the stream: a NUL, which nothing the console or the
// editor prints contains (and which terminals ignore); the copier takes it
// out.
constexpr char mark = '\0';
}  // namespace

struct LiveOutput::State {
    int master = -1, slave = -1;
    // The writer's own opening of the terminal, non-blocking: a writer
    // waiting inside write() on a terminal holds the terminal's write lock,
    // and every change of its modes "once the output is drained" (the line
    // editor's, at each line) would wait for it. Waiting in poll() holds
    // nothing. Its own opening, so that standard input and output (one open
    // file on a terminal) stay blocking. Standard output when it cannot be
    // opened.
    int terminal = 1;
    std::FILE *editor = nullptr;
    OutputQueue queue{queued_bytes, false};
    std::mutex mutex;
    std::condition_variable marked;
    uint64_t marks_sent = 0;  // under mutex
    uint64_t marks_seen = 0;  // under mutex: set by the copier

    ~State() {
        if (editor) std::fclose(editor);
#if !defined(_WIN32)
        if (slave >= 0) ::close(slave);
        if (terminal != 1) ::close(terminal);
        if (master >= 0) ::close(master);
#endif
    }

#if !defined(_WIN32)
    // The copier: never waits for anything but the pty, so a writer to the
    // pty never waits long.
    void copy() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::string bytes;
            uint64_t marks = 0;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == mark) ++marks;
                else bytes += buffer[i];
            }
            if (!bytes.empty()) queue.push(terminal, std::move(bytes));
            if (marks) {
                std::lock_guard lock(mutex);
                marks_seen += marks;
                marked.notify_all();
            }
        }
    }
#endif
};

LiveOutput::~LiveOutput() {
    if (!state_) return;
    drain();
    // The copier keeps the state while it waits in read(); it ends with the
    // process.
}

bool LiveOutput::open() {
#if defined(_WIN32)
    return false;
#else
    if (state_) return true;
    auto s = std::make_shared<State>();
    s->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s->master < 0 || grantpt(s->master) != 0 || unlockpt(s->master) != 0) return false;
    const char *name = ptsname(s->master);
    if (!name) return false;
    s->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s->slave < 0) return false;
    termios raw{};
    if (tcgetattr(s->slave, &raw) != 0) return false;
    cfmakeraw(&raw);
    if (tcsetattr(s->slave, TCSANOW, &raw) != 0) return false;
    const int editor_fd = fcntl(s->slave, F_DUPFD_CLOEXEC, 0);
    if (editor_fd < 0 || !(s->editor = fdopen(editor_fd, "w"))) {
        if (editor_fd >= 0) ::close(editor_fd);
        return false;
    }
    if (const char *own = ttyname(1)) {
        const int fd = ::open(own, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) s->terminal = fd;
    }
    state_ = s;
    copy_terminal_size();
    std::thread([s] { s->copy(); }).detach();
    return true;
#endif
}

void LiveOutput::write(const char *bytes, std::size_t size) {
#if !defined(_WIN32)
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(state_->slave, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
#else
    (void)bytes;
    (void)size;
#endif
}

std::FILE *LiveOutput::editor_stream() { return state_ ? state_->editor : nullptr; }

void LiveOutput::copy_terminal_size() {
#if !defined(_WIN32)
    winsize ws{};
    if (state_ && ioctl(1, TIOCGWINSZ, &ws) == 0) ioctl(state_->master, TIOCSWINSZ, &ws);
#endif
}

void LiveOutput::drain(int stuck_ms) {
    if (!state_) return;
    State &s = *state_;
    uint64_t mine;
    {
        std::lock_guard lock(s.mutex);
        mine = ++s.marks_sent;
    }
    write(&mark, 1);
    {
        std::unique_lock lock(s.mutex);
        if (!s.marked.wait_for(lock, std::chrono::milliseconds(stuck_ms), [&] { return s.marks_seen >= mine; }))
            return;
    }
    s.queue.drain(stuck_ms);
}

bool LiveOutput::pending() { return state_ && !state_->queue.idle(); }

bool LiveOutput::lost() { return state_ && state_->queue.take_dropped() > 0; }

}  // namespace host
