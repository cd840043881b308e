// console.cpp - serialised output.
#include "console.h"

#include <unistd.h>

#include <cstdio>

namespace host {

namespace {
void write_all(int fd, const std::string &s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;  // a closed pipe: nothing more to say
        done += static_cast<std::size_t>(n);
    }
}

// Enough to fill the scrolling region of any terminal again.
constexpr std::size_t kept_lines = 200;
}  // namespace

void Console::line(const std::string &text) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    // In the live view the scrolling region sits below the view; a carriage
    // return first keeps the line clear of a half-typed prompt.
    if (!live_) return write_all(1, text + "\n");
    write_all(1, keep(text));
}

void Console::error(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (!live_) return write_all(2, text + "\n");
    write_all(1, keep(text));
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
    write_all(1, all);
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
    write_all(1, bytes);
}

}  // namespace host
