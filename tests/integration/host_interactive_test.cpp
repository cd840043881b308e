// plc-host run in a pseudo-terminal, driven as a person would drive it:
// commands typed at the prompt, the live view drawn above it.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "host_on_pty.h"
#include "host_process.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;

class Terminal {
public:
    explicit Terminal(const std::filesystem::path &dir) {
        const auto host = host_test::start_host_on_pty(dir, 40, 120, {"run"});
        master_ = host.master;
        pid_ = host.pid;
    }
    ~Terminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return master_ >= 0 && pid_ > 0; }

    void type(const std::string &line) {
        std::string s = line + "\r";
        ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Reads until `text` appears after what earlier calls matched; bounded.
    bool expect(const std::string &text, seconds limit = seconds(15)) {
        auto deadline = steady_clock::now() + limit;
        for (;;) {
            auto at = screen_.find(text, matched_);
            if (at != std::string::npos) {
                matched_ = at + text.size();
                return true;
            }
            if (steady_clock::now() > deadline || !read_some()) return false;
        }
    }
    // Waits (bounded) for the exit; the exit code, or -1.
    int wait_exit(seconds limit = seconds(15)) {
        auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            read_some();  // keep the terminal drained
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }
    const std::string &screen() const { return screen_; }
    // Reads until `done(screen)` holds; bounded.
    template <class F>
    bool until(F done, seconds limit = seconds(15)) {
        auto deadline = steady_clock::now() + limit;
        while (!done(screen_))
            if (steady_clock::now() > deadline || !read_some()) return false;
        return true;
    }

private:
    bool read_some() {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 100) < 0) return false;
        if (p.revents & POLLIN) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
            else return false;
        } else if (p.revents & (POLLHUP | POLLERR)) {
            return false;
        }
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string screen_;
    std::size_t matched_ = 0;
};

TEST(HostInteractive, ForceShowReleaseAndQuitAtThePrompt) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    Terminal term(dir.path());
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.expect("PLC_VELDRA")) << term.screen();  // the live view is drawn

    term.type("force FLIP TRUE");
    ASSERT_TRUE(term.expect("FLIP forced to TRUE")) << term.screen();
    EXPECT_TRUE(term.expect("\x1b[1;33mF")) << "no forced mark in the view";
    term.type("forces");
    EXPECT_TRUE(term.expect("forced FLIP = TRUE")) << term.screen();

    term.type("force TOF1.PHASE 300");
    EXPECT_TRUE(term.expect("out of range: expected -128 to 127")) << term.screen();

    term.type("release all");
    EXPECT_TRUE(term.expect("all forces released")) << term.screen();
    term.type("forces");
    EXPECT_TRUE(term.expect("no forced variables")) << term.screen();

    term.type("quit");
    EXPECT_TRUE(term.expect("summary: stopped by quit")) << term.screen();
    EXPECT_TRUE(term.expect("cycles run:"));
    EXPECT_EQ(term.wait_exit(), 0);
}

// Every line, not only the first, is read by the line editor: the terminal
// does not echo it a second time, and the history brings it back.
TEST(HostInteractive, TheLineEditorReadsEveryLine) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    Terminal term(dir.path());
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.expect("PLC_VELDRA")) << term.screen();
    term.type("forces");  // the first line
    ASSERT_TRUE(term.expect("no forced variables")) << term.screen();
    ASSERT_TRUE(term.expect("plc> ")) << term.screen();  // the editor has the terminal again

    term.type("vars OUT_ANY");
    ASSERT_TRUE(term.expect("83 OUT_ANY")) << term.screen();
    std::size_t echoes = 0;
    for (auto at = term.screen().find("vars OUT_ANY"); at != std::string::npos;
         at = term.screen().find("vars OUT_ANY", at + 1))
        ++echoes;
    EXPECT_LE(echoes, 1u) << "the second line was echoed by the terminal as well\n" << term.screen();

    term.type("\x1b[A");  // arrow up: the last line again
    EXPECT_TRUE(term.expect("83 OUT_ANY")) << term.screen();
    term.type("quit");
    EXPECT_TRUE(term.expect("summary: stopped by quit")) << term.screen();
    EXPECT_EQ(term.wait_exit(), 0);
}

// The other commands, each followed by what shows that it took effect. The
// constant AND_VAR_F1.K_TRUE is assigned by no statement, so a value written
// once stays.
TEST(HostInteractive, TraceWriteUntraceVarsLogsAndHelp) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    Terminal term(dir.path());
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.expect("PLC_VELDRA")) << term.screen();

    term.type("help");
    EXPECT_TRUE(term.expect("untrace NAME...")) << term.screen();
    EXPECT_TRUE(term.expect("logs [LEVEL]")) << term.screen();

    term.type("trace AND_VAR_F1.K_TRUE");
    ASSERT_TRUE(term.expect("AND_VAR_F1.K_TRUE    BOOL  TRUE")) << term.screen();  // its row in the view
    term.type("write AND_VAR_F1.K_TRUE FALSE");
    ASSERT_TRUE(term.expect("AND_VAR_F1.K_TRUE written FALSE")) << term.screen();
    EXPECT_TRUE(term.expect("AND_VAR_F1.K_TRUE    BOOL  FALSE")) << term.screen();
    term.type("forces");
    EXPECT_TRUE(term.expect("no forced variables")) << "a write is not a force\n" << term.screen();

    term.type("vars AND_VAR_F1.K_T*");
    EXPECT_TRUE(term.expect("AND_VAR_F1.K_TRUE    BOOL  traced")) << term.screen();
    term.type("untrace AND_VAR_F1.K_TRUE");
    term.type("vars F1.K_TRUE");  // a part of the name; B_TO_W_ON_OFF1.K_TRUE1 matches too and sets the width
    EXPECT_TRUE(term.expect("58 AND_VAR_F1.K_TRUE      BOOL \r\n")) << "still traced\n" << term.screen();
    term.type("trace NO_SUCH");
    EXPECT_TRUE(term.expect("unknown variable 'NO_SUCH'")) << term.screen();

    term.type("log INFO hello from  the prompt");
    // In the view's log lines (past the terminal's echo of the command).
    EXPECT_TRUE(term.expect("INFO tick")) << term.screen();
    EXPECT_TRUE(term.expect("hello from  the prompt")) << term.screen();
    term.type("logs INFO");
    EXPECT_TRUE(term.expect("INFO #0 tick")) << term.screen();
    term.type("logs WARNING");
    EXPECT_TRUE(term.expect("RETAIN memory invalid - defaults used")) << term.screen();
    term.type("log LOUD text");
    EXPECT_TRUE(term.expect("usage: log CRITICAL|WARNING|INFO|DEBUG TEXT")) << term.screen();

    term.type("quit");
    EXPECT_TRUE(term.expect("log messages:      CRITICAL 0, WARNING 1, INFO 1")) << term.screen();
    EXPECT_EQ(term.wait_exit(), 0);
}

// The view's newest cycle count ("cycles N" in its first line), or -1.
long newest_cycles(const std::string &screen) {
    auto at = screen.rfind("cycles ");
    return at == std::string::npos ? -1 : std::strtol(screen.c_str() + at + 7, nullptr, 10);
}

TEST(HostInteractive, StopAndStartAtThePromptAndLongNamesInTheView) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    Terminal term(dir.path());
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.expect("PLC_VELDRA")) << term.screen();
    term.type("help");
    EXPECT_TRUE(term.expect("  stop ")) << term.screen();
    EXPECT_TRUE(term.expect("  start ")) << term.screen();

    // The name column takes the longest traced name (26 characters).
    term.type("trace B_TO_W_ON_OFF1.SEL_RESULT1");
    EXPECT_TRUE(term.expect("B_TO_W_ON_OFF1.SEL_RESULT1 BOOL")) << term.screen();
    EXPECT_TRUE(term.expect("FLIP" + std::string(23, ' ') + "BOOL")) << term.screen();

    term.type("stop");
    ASSERT_TRUE(term.expect("PLC stopped")) << term.screen();
    term.type("force FLIP TRUE");
    EXPECT_TRUE(term.expect("the PLC is stopped (start runs it)")) << term.screen();
    std::this_thread::sleep_for(milliseconds(300));  // frames of the stopped PLC
    ASSERT_TRUE(term.until([](const std::string &s) { return newest_cycles(s) >= 0; })) << term.screen();
    const long at_stop = newest_cycles(term.screen());
    term.type("start");
    ASSERT_TRUE(term.expect("PLC started")) << term.screen();
    EXPECT_TRUE(term.until([&](const std::string &s) { return newest_cycles(s) > at_stop + 5; }))
        << "the cycles do not move again after start\n" << term.screen();

    term.type("quit");
    EXPECT_TRUE(term.expect("summary: stopped by quit")) << term.screen();
    EXPECT_TRUE(term.expect("overruns (since the last start)")) << term.screen();
    EXPECT_EQ(term.wait_exit(), 0);
}

// The service's commands at the prompt: the task monitor's figures, and a
// save that waits for the library's next one and says it came.
TEST(HostInteractive, StatsAndSaveAtThePrompt) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    Terminal term(dir.path());
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.expect("PLC_VELDRA")) << term.screen();
    term.type("help");
    EXPECT_TRUE(term.expect("  stats ")) << term.screen();
    EXPECT_TRUE(term.expect("  save ")) << term.screen();
    term.type("stats");
    EXPECT_TRUE(term.expect("task monitor:")) << term.screen();
    EXPECT_TRUE(term.expect("execution time:")) << term.screen();
    term.type("save");
    EXPECT_TRUE(term.expect("retained values saved to retain_buffer_file")) << term.screen();
    term.type("stop");
    ASSERT_TRUE(term.expect("PLC stopped")) << term.screen();
    term.type("save");
    EXPECT_TRUE(term.expect("the PLC is stopped (start runs it)")) << term.screen();
    term.type("quit");
    EXPECT_EQ(term.wait_exit(), 0);
}

}  // namespace

#endif
