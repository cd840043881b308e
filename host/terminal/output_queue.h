// output_queue.h - plain-mode output written by a thread of its own.
//
// Threads that print in plain mode (the debug thread's value lines, the log
// reader's messages, the front ends' notices) must never wait for whoever
// reads plc-host's output: a pipe nobody empties, `| less`, Ctrl-S on a
// terminal would otherwise stop the debug thread and, through it, every front
// end and the stop. So a line is queued (a mutex held for the push only) and
// a writer thread writes it. The queue is bounded (1 MiB): when it is full,
// lines are dropped and counted, and the writer says how many once it can
// write again. Lines keep their order, standard output and error alike.
//
// The state lives in a block shared with the writer, so that at exit a
// writer still held in write() by a reader that never comes can be left
// behind without touching freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

// Writes all of `bytes` to `fd`, as far as it takes them (a closed pipe ends
// it quietly): the one write loop of the console.
void write_fully(int fd, const std::string &bytes);

class OutputQueue {
public:
    // `limit_bytes` bounds what waits; `report_drops` says the number of
    // dropped lines on standard error (plain output) or leaves them to
    // take_dropped() (the live view, which paints its screen again instead).
    explicit OutputQueue(std::size_t limit_bytes = 1 << 20, bool report_drops = true);
    // Writes what is queued (waiting while the writer makes progress), then
    // ends the writer; leaves it behind if its output is stuck for 2 s.
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    // Any thread; never waits for the output. `fd` 1 or 2 (or the live
    // view's own opening of the terminal).
    void push(int fd, std::string bytes);
    // Waits until everything pushed so far is written, or the output has
    // been stuck for `stuck_ms` (at once when an earlier drain found it
    // stuck and nothing was written since: a stop waits for a terminal that
    // does not read once, not at every drain).
    void drain(int stuck_ms = 2000);
    // Unreported drops only: how many pushes were dropped since the last
    // call, counted only once the writer has caught up with everything
    // queued (0 until then), so that what the caller writes next is shown.
    uint64_t take_dropped();
    // Whether everything pushed so far is written.
    bool idle();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace host
