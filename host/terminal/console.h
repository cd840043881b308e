// console.h - everything plc-host prints while it runs goes through here.
//
// Two modes. Plain (standard output is not a terminal, or --plain): one line
// per event, nothing else. Live (a terminal): the top of the screen is a view
// redrawn about ten times a second by the main thread; below it a scrolling
// region takes command output and the prompt. One recursive lock orders the
// view, the lines and the line editor's own output (the editor prints while
// the lock is held, and command output printed from inside it nests).
//
// In plain mode lines are queued and written by a thread of the console's own
// (output_queue.h), so that no printing thread waits for whoever reads the
// output.
//
// In live mode nothing but a writer thread of the console's own writes to
// the terminal (live_output.h): what the view, the lines and the line editor
// print goes through a pty of plc-host's own to it, in the lock's order, and
// a terminal that stops reading stalls none of them.
//
// In live mode the console keeps the newest output it printed below the view
// (and the command lines the editor echoed), so that the view can paint the
// scrolling region again after the terminal was resized, and asks the line
// editor to draw its prompt and half-typed line again.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "live_output.h"
#include "output_queue.h"

namespace host {

// How lines are written when they go to a log rather than a person:
// plain as they are; syslog with a priority prefix per line ("<3>...", which
// journald reads); json one object per line.
enum class LineFormat { plain, syslog, json };

// Priorities of syslog(3), as journald reads them from a prefix.
inline constexpr int priority_critical = 2, priority_error = 3, priority_warning = 4, priority_info = 6,
                     priority_debug = 7;

// "plain", "syslog", "json", or "auto": syslog when standard output or error
// is connected to the journal (JOURNAL_STREAM names it), plain otherwise.
// False for any other text.
bool parse_line_format(const std::string &text, LineFormat &format);

class Console {
public:
    // Set once by the main thread before other threads print.
    void set_format(LineFormat format) { format_ = format; }
    LineFormat format() const { return format_; }
    // A line with its priority (a log message at its level, a notice).
    void event(int priority, const std::string &text);

    // The mode is switched by the main thread and read by the log reader's;
    // what plain mode queued is written before the view takes the screen.
    void set_live(bool live);
    // Main thread, at the end: waits until the plain output is written (or
    // stuck for 2 s).
    void flush() { plain_.drain(); }
    bool live() const { return live_.load(std::memory_order_relaxed); }

    // One line of output (command answers, plain-mode events, notices).
    void line(const std::string &text);
    // A notice or error for the user: stderr in plain mode.
    void error(const std::string &text);
    // Raw bytes (the view's frames, terminal set-up).
    void raw(const std::string &bytes);

    std::recursive_mutex &lock() { return mutex_; }

    // Live mode: the stream the line editor writes to (null when it writes
    // to standard output itself).
    std::FILE *editor_output();
    // Live mode, main thread: whether output was dropped while the terminal
    // did not read, and it reads again: the screen wants painting again.
    bool output_lost() { return live_out_.lost(); }
    // Live mode: whether the terminal has not yet taken everything written
    // (it may not read at all).
    bool output_pending() { return live_out_.pending(); }
    // Live mode, on a resize: the editor's terminal takes the real one's size.
    void copy_terminal_size() { live_out_.copy_terminal_size(); }

    // Live mode: a line the terminal showed without passing through here
    // (the editor's echo of a command line), kept with the output.
    void remember(const std::string &text);
    // Under lock(): prints the kept output again, from the cursor on.
    void repaint_output();
    // The line editor's way of drawing its prompt and line again (set while
    // it runs, empty otherwise); redraw_prompt calls it, under lock().
    void set_prompt_redraw(std::function<void()> redraw);
    void redraw_prompt();

private:
    std::string formatted(int priority, const std::string &text) const;

    // A line as the live mode writes it, kept; the bytes to write.
    const std::string &keep(const std::string &text);
    // Live mode, under mutex_: bytes for the screen.
    void to_screen(const std::string &bytes);

    std::recursive_mutex mutex_;
    std::atomic<bool> live_{false};
    std::deque<std::string> kept_;  // under mutex_: the newest output, as written
    std::function<void()> redraw_prompt_;
    LineFormat format_ = LineFormat::plain;
    OutputQueue plain_;  // plain mode's lines, written by a thread of its own
    LiveOutput live_out_;  // live mode's way to the terminal, opened by the main thread
};

}  // namespace host
