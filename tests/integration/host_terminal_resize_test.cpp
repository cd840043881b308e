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
#include "tmux_session.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;
using host_test::Tmux;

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
