// live_output.h - the live view's way to the terminal, which never waits for
// the terminal.
//
// A terminal that stops reading (a paused ssh, Ctrl-S, a full pty) must hold
// up no thread of plc-host: not the main thread drawing the view, not a front
// end printing a line, not the line editor echoing a key, not the stop. So in
// live mode nothing writes to the real terminal but one writer thread.
// Everything meant for the screen (the console's lines and frames, and the
// line editor's own output) is written to a pty pair of plc-host's own, in
// the order the console's lock gives it; a copier thread takes it from the
// pty's master as it comes and queues it (OutputQueue, bounded) for the
// writer. The editor gets the pty's slave as its output stream: it is a
// terminal, as the editor wants (it checks that its output is one), and the
// editor still sets the real terminal's modes and reads its size through its
// input. The pty is raw, so bytes pass it unchanged; the real terminal's own
// output processing applies when the writer writes them.
//
// While the terminal does not read, the copier keeps the pty empty and drops
// what no longer fits the queue; once the writer has caught up, lost() says
// so, and the view paints the whole screen again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace host {

class LiveOutput {
public:
    LiveOutput() = default;
    // Leaves the copier and the writer behind when the terminal is stuck
    // (they end with the process), as the plain output does.
    ~LiveOutput();
    LiveOutput(const LiveOutput &) = delete;
    LiveOutput &operator=(const LiveOutput &) = delete;

    // Opens the pty pair and starts the copier; false when the system has no
    // pty to give (then the caller writes to the terminal itself).
    bool open();
    bool is_open() const { return state_ != nullptr; }

    // The console's writes, under its lock; never waits for the terminal.
    void write(const char *bytes, std::size_t size);
    // The stream the line editor writes to (the pty's slave).
    std::FILE *editor_stream();
    // Gives the pty the real terminal's size (on a resize).
    void copy_terminal_size();
    // Waits until everything written so far reached the terminal, or the
    // terminal has taken nothing for `stuck_ms`.
    void drain(int stuck_ms = 2000);
    // Whether output was dropped since the last call and the terminal has
    // since taken everything queued: the screen wants painting again.
    bool lost();
    // Whether the writer has not yet written everything queued.
    bool pending();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace host
