// console.cpp - serialised output.
#include "console.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace host {

namespace {
// JOURNAL_STREAM is "device:inode" of the stream systemd connected to the
// journal; it is inherited, so it counts only while it still names fd.
bool goes_to_journal(int fd) {
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!stream || ::fstat(fd, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    return std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev && ino == st.st_ino;
}

const char *priority_name(int priority) {
    switch (priority) {
        case priority_critical: return "critical";
        case priority_error: return "error";
        case priority_warning: return "warning";
        case priority_debug: return "debug";
        default: return "info";
    }
}


// Enough to fill the scrolling region of any terminal again.
constexpr std::size_t kept_lines = 200;
}  // namespace

bool parse_line_format(const std::string &text, LineFormat &format) {
    if (text == "plain") format = LineFormat::plain;
    else if (text == "syslog") format = LineFormat::syslog;
    else if (text == "json") format = LineFormat::json;
    else if (text == "auto") format = goes_to_journal(1) || goes_to_journal(2) ? LineFormat::syslog : LineFormat::plain;
    else return false;
    return true;
}

std::string Console::formatted(int priority, const std::string &text) const {
    if (live_ || format_ == LineFormat::plain) return text + "\n";
    std::string out;
    std::size_t start = 0;
    // Every line of a text of several lines (the summary) is an entry of its own.
    for (;;) {
        std::size_t end = text.find('\n', start);
        std::string one = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (format_ == LineFormat::syslog) {
            out.append("<").append(std::to_string(priority)).append(">").append(one).append("\n");
        } else {
            nlohmann::json entry = {{"priority", priority}, {"level", priority_name(priority)}, {"message", one}};
            // Message bytes that are not UTF-8 are replaced, not refused.
            out += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        }
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

void Console::set_live(bool live) {
    // Drained outside the lock, which printing threads take meanwhile.
    if (live) plain_.drain();
    else live_out_.drain();  // the view's last bytes before what plain mode prints
    // Under the lock: a thread that sees live mode sees the live output opened.
    std::lock_guard lock(mutex_);
    if (live) live_out_.open();  // without a pty of its own, the console writes to the terminal itself
    live_.store(live, std::memory_order_relaxed);
}

void Console::to_screen(const std::string &bytes) {
    if (live_out_.is_open()) live_out_.write(bytes.data(), bytes.size());
    else write_fully(1, bytes);
}

std::FILE *Console::editor_output() { return live_ ? live_out_.editor_stream() : nullptr; }

void Console::event(int priority, const std::string &text) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    // In the live view the scrolling region sits below the view; a carriage
    // return first keeps the line clear of a half-typed prompt.
    if (!live_) return plain_.push(1, formatted(priority, text));
    to_screen(keep(text));
}

void Console::line(const std::string &text) { event(priority_info, text); }

void Console::error(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (!live_) return plain_.push(2, formatted(priority_error, text));
    to_screen(keep(text));
}

void Console::remember(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (live_) keep(text);
}

const std::string &Console::keep(const std::string &text) {
    kept_.push_back("\r\x1b[2K" + text + "\n");
    if (kept_.size() > kept_lines) kept_.pop_front();
    return kept_.back();
}

void Console::repaint_output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto &k : kept_) all += k;
    to_screen(all);
}

void Console::set_prompt_redraw(std::function<void()> redraw) {
    std::lock_guard lock(mutex_);
    redraw_prompt_ = std::move(redraw);
}

void Console::redraw_prompt() {
    std::lock_guard lock(mutex_);
    if (redraw_prompt_) redraw_prompt_();
}

void Console::raw(const std::string &bytes) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    if (live_) to_screen(bytes);
    else write_fully(1, bytes);
}

}  // namespace host
