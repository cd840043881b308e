// tmux_session.h - a tmux server on a socket of the test's own: a real
// terminal emulator whose screen a test reads and whose session it can kill.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace host_test {

class Tmux {
public:
    explicit Tmux(const std::filesystem::path &dir) : socket_((dir / "tmux.sock").string()) {}
    ~Tmux() {
        // The server this test started, ended by its process id unless it
        // ended with its session.
        if (server_ > 0 && !run("list-sessions").empty()) kill(server_, SIGTERM);
    }

    // A session of `cols` x `rows` running `command`; false when none started.
    bool start(int cols, int rows, const std::string &command) {
        run("new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " \"" + command + "\"");
        const std::string pid = run("display-message -p '#{pid}'");
        server_ = pid.empty() ? -1 : std::stoi(pid);
        return server_ > 0;
    }

    // Runs a tmux command on this server; its output.
    std::string run(const std::string &args) const {
        std::string out;
        FILE *p = popen(("TERM=xterm tmux -S '" + socket_ + "' -f /dev/null " + args + " 2>/dev/null").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        return out;
    }
    // The process the session's pane runs (its command, when it was exec'd).
    pid_t pane_pid() const {
        const std::string pid = run("display-message -p '#{pane_pid}'");
        return pid.empty() ? -1 : std::stoi(pid);
    }
    std::vector<std::string> screen() const { return lines_of(run("capture-pane -p")); }

    // Waits (bounded) until `ok` holds for the screen; the last screen seen.
    // The bound is one only a hang reaches: plc-host under ThreadSanitizer on
    // a loaded machine took longer than 15 s to show its first prompt.
    template <typename Check>
    std::vector<std::string> wait_for(Check ok, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> s;
        do {
            s = screen();
            if (ok(s)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return s;
    }

private:
    std::string socket_;
    pid_t server_ = -1;
};

}  // namespace host_test
