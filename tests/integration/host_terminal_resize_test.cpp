// plc-host's live view in a real terminal emulator (tmux, on a socket of
// the test's own) that is resized while a command line is half typed: the
// view is drawn again at the new size, and the command output and the
// prompt with its half-typed line are still there below it.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;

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
    std::vector<std::string> screen() const { return host_test::lines_of(run("capture-pane -p")); }

    // Waits (bounded) until `ok` holds for the screen; the last screen seen.
    template <typename Check>
    std::vector<std::string> wait_for(Check ok, milliseconds limit = seconds(15)) const {
        auto deadline = steady_clock::now() + limit;
        std::vector<std::string> s;
        do {
            s = screen();
            if (ok(s)) break;
            std::this_thread::sleep_for(milliseconds(100));
        } while (steady_clock::now() < deadline);
        return s;
    }

private:
    std::string socket_;
    pid_t server_ = -1;
};

bool shows(const std::vector<std::string> &screen, const std::string &text) {
    for (const auto &line : screen)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The last line with anything on it.
std::string last_line(const std::vector<std::string> &screen) {
    for (auto it = screen.rbegin(); it != screen.rend(); ++it)
        if (it->find_first_not_of(' ') != std::string::npos) return *it;
    return "";
}

std::string joined(const std::vector<std::string> &screen) {
    std::string s;
    for (const auto &line : screen) s += line + "\n";
    return s;
}

TEST(HostTerminalResize, TheViewIsDrawnAgainAndTheOutputAndPromptSurvive) {
    SKIP_WITHOUT_HOST();
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    plc_test::TempWorkdir dir;
    Tmux tmux(dir.path());
    ASSERT_TRUE(tmux.start(120, 40, "exec '" + std::string(PLC_HOST_PATH) + "' run --workdir '" + dir.path().string() + "'"));
    auto s = tmux.wait_for([](auto &s) { return shows(s, "PLC_VELDRA") && last_line(s).find("plc>") == 0; });
    ASSERT_EQ(last_line(s).find("plc>"), 0u) << joined(s);

    tmux.run("send-keys 'vars FLIP' Enter");
    s = tmux.wait_for([](auto &s) { return shows(s, "0 FLIP") && last_line(s) == "plc>"; });
    ASSERT_TRUE(shows(s, "0 FLIP")) << joined(s);
    tmux.run("send-keys 'forc'");  // half typed
    s = tmux.wait_for([](auto &s) { return last_line(s) == "plc> forc"; });
    ASSERT_EQ(last_line(s), "plc> forc") << joined(s);

    // Narrower and shorter than the view was tall (it must shrink, or it
    // covers the output and the prompt), then wider and taller: terminals
    // move what they show differently in each direction.
    for (auto [cols, rows] : {std::pair{90, 22}, std::pair{130, 45}}) {
        tmux.run("resize-window -x " + std::to_string(cols) + " -y " + std::to_string(rows));
        auto good = [rows = rows](auto &s) {
            return static_cast<int>(s.size()) == rows && s[0].find("PLC_VELDRA") == 0 && shows(s, "plc> vars FLIP") &&
                   shows(s, "0 FLIP") && last_line(s) == "plc> forc";
        };
        s = tmux.wait_for(good);
        EXPECT_TRUE(good(s)) << cols << "x" << rows << ":\n" << joined(s);
        // One view, at the top: none left over in the output.
        EXPECT_EQ(std::count_if(s.begin(), s.end(), [](auto &l) { return l.find("PLC_VELDRA") == 0; }), 1)
            << joined(s);
    }

    // The half-typed line is still the editor's: completed, it runs.
    tmux.run("send-keys 'es' Enter");
    s = tmux.wait_for([](auto &s) { return shows(s, "plc> forces"); });
    EXPECT_TRUE(shows(s, "plc> forces")) << joined(s);
    tmux.run("send-keys 'quit' Enter");
    auto deadline = steady_clock::now() + seconds(15);
    while (tmux.run("list-sessions").size() > 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(tmux.run("list-sessions").empty()) << "plc-host did not end after quit";
}

}  // namespace

#endif
