// output_queue.cpp - the plain-mode writer thread.
#include "output_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#if !defined(_WIN32)
#include <poll.h>
#endif

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace host {

namespace {

// Whether standard error is another file than standard output, so that a
// line to it cannot be held up by what holds standard output.
bool error_goes_elsewhere() {
    struct stat out {}, err {};
    if (::fstat(1, &out) != 0 || ::fstat(2, &err) != 0) return false;
    return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

}  // namespace

void write_fully(int fd, const std::string &s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
#if !defined(_WIN32)
        // A descriptor opened non-blocking (the live view's writer): wait
        // here, outside the terminal's own write lock.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, -1);
            continue;
        }
#endif
        if (n <= 0) return;  // a closed pipe: nothing more to say
        done += static_cast<std::size_t>(n);
    }
}

struct OutputQueue::State {
    State(std::size_t limit, bool report) : limit_bytes(limit), report_drops(report) {}
    const std::size_t limit_bytes;
    const bool report_drops;
    std::mutex mutex;
    std::condition_variable wake, progress;
    std::deque<std::pair<int, std::string>> lines;  // under mutex
    std::size_t bytes = 0;                          // under mutex: queued
    uint64_t dropped = 0;                           // under mutex: since the last report
    uint64_t written = 0;                           // under mutex: lines written, for drain
    bool busy = false, stop = false, started = false;
    // under mutex: a drain gave up at this count of lines written; later
    // drains do not wait again until the writer gets on.
    uint64_t stuck_at = UINT64_MAX;
    std::thread writer;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !lines.empty(); });
            if (lines.empty()) return;  // stop, and nothing left
            auto [fd, text] = std::move(lines.front());
            lines.pop_front();
            bytes -= text.size();
            const uint64_t lost = report_drops ? std::exchange(dropped, 0) : 0;
            busy = true;
            lock.unlock();
            if (lost)
                write_fully(2, "plc-host: " + std::to_string(lost) +
                                 " lines of output dropped: nothing read them in time\n");
            write_fully(fd, text);
            lock.lock();
            busy = false;
            ++written;
            progress.notify_all();
        }
    }
};

OutputQueue::OutputQueue(std::size_t limit_bytes, bool report_drops)
    : state_(std::make_shared<State>(limit_bytes, report_drops)) {}

OutputQueue::~OutputQueue() {
    drain();
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return;
    state_->stop = true;
    state_->wake.notify_all();
    const bool stuck = !state_->lines.empty() || state_->busy;
    lock.unlock();
    if (stuck) {
        // Held in write() by a reader that never comes: it keeps the shared
        // state alive and ends with the process. What it could not write is
        // said once on standard error, when that is another file.
        lock.lock();
        const uint64_t lost = state_->dropped + state_->lines.size();
        lock.unlock();
        if (lost && state_->report_drops && error_goes_elsewhere())
            write_fully(2, "plc-host: " + std::to_string(lost) +
                             " lines of output dropped: nothing read them in time\n");
        state_->writer.detach();
        return;
    }
    state_->writer.join();
}

void OutputQueue::push(int fd, std::string bytes) {
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.bytes + bytes.size() > s.limit_bytes) {
        ++s.dropped;
        return;
    }
    if (!s.started) {
        s.started = true;
        s.writer = std::thread([state = state_] { state->run(); });
    }
    s.bytes += bytes.size();
    s.lines.emplace_back(fd, std::move(bytes));
    s.wake.notify_one();
}

void OutputQueue::drain(int stuck_ms) {
    State &s = *state_;
    std::unique_lock lock(s.mutex);
    while (!s.lines.empty() || s.busy) {
        const uint64_t before = s.written;
        if (s.stuck_at == before) return;  // stuck already, and still
        if (!s.progress.wait_for(lock, std::chrono::milliseconds(stuck_ms), [&] { return s.written != before; })) {
            s.stuck_at = before;  // stuck: no line written for stuck_ms
            return;
        }
    }
}

bool OutputQueue::idle() {
    std::lock_guard lock(state_->mutex);
    return state_->lines.empty() && !state_->busy;
}

uint64_t OutputQueue::take_dropped() {
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.lines.empty() || s.busy) return 0;
    return std::exchange(s.dropped, 0);
}

}  // namespace host
