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
}  // namespace

void Console::line(const std::string &text) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    // In the live view the scrolling region sits below the view; a carriage
    // return first keeps the line clear of a half-typed prompt.
    write_all(1, (live_ ? "\r\x1b[2K" : "") + text + "\n");
}

void Console::error(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (live_) write_all(1, "\r\x1b[2K" + text + "\n");
    else write_all(2, text + "\n");
}

void Console::raw(const std::string &bytes) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    write_all(1, bytes);
}

}  // namespace host
