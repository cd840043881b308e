// A VCD written by plc-host and the GTKWave save file beside it, opened by
// the real GTKWave on a virtual X server (Xvfb) as a user would open them:
// every traced signal is in the wave pane, grouped by block instance, with
// its display format, and the window spans the whole dump. A screenshot of
// the window is left in the build tree (test-artifacts/gtkwave.png).
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const fs::path scripts = fs::path(PLC_TEST_DATA_DIR) / ".." / "integration" / "scripts";

bool on_path(const std::string &program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process of the test, ended by its id when the test is done with it.
class Child {
public:
    // Starts `argv` with standard output and error into `log`; `keep_fd`
    // stays open in the child (Xvfb's -displayfd).
    Child(const std::vector<std::string> &argv, const fs::path &log, int keep_fd = -1,
          const std::string &display = "") {
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            for (int fd = 3; fd < 256; ++fd)
                if (fd != keep_fd) close(fd);
            if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
            std::vector<std::string> copy = argv;
            std::vector<char *> args;
            for (auto &a : copy) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { end(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits up to `limit` for the exit: its code, or -1 (then it is killed).
    int wait(milliseconds limit) {
        auto deadline = steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(milliseconds(20));
        }
        end();
        return -1;
    }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits (bounded) until `file` holds `text`.
bool wait_for_text(const fs::path &file, const std::string &text, milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        if (host_test::read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

// Reads the display number Xvfb writes to its -displayfd once it is ready.
std::string read_display(int fd, milliseconds limit) {
    std::string number;
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return ":" + number;
        number += c;
    }
    return "";
}

TEST(HostGtkwave, TheVcdAndItsSaveFileOpenInGtkwaveWithEverySignalShownAndTheDumpInView) {
    SKIP_WITHOUT_HOST();
    if (!on_path("gtkwave") || !on_path("Xvfb"))
        GTEST_SKIP() << "gtkwave or Xvfb is not installed (apt-get install gtkwave xvfb)";
    plc_test::TempWorkdir dir;
    auto r = host_test::run_host({"run", "--plain", "--for", "1500ms", "--trace", "FLIP,F_TRIG1.Q,TOF1.ET,TOF1.PHASE,OUT_A",
                                  "--vcd", "trace.vcd"},
                                 dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir.path() / "trace.gtkw"));

    // A virtual screen of its own, its frame buffer kept as a file.
    const fs::path fb = dir.path() / "fb";
    fs::create_directory(fb);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child xvfb({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x800x24", "-fbdir", fb.string(),
                "-nolisten", "tcp"},
               dir.path() / "xvfb.log", ready[1]);
    close(ready[1]);
    const std::string display = read_display(ready[0], seconds(20));
    close(ready[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << host_test::read_file(dir.path() / "xvfb.log");

    const fs::path log = dir.path() / "gtkwave.log";
    Child gtkwave({"gtkwave", "trace.vcd", "trace.gtkw", "-R", (scripts / "gtkwave_check.tcl").string(), "-P", "700"},
                  log, -1, display);
    const bool loaded = wait_for_text(log, "loaded", seconds(30));
    if (loaded) {
        // The window is drawn by now (the script runs from GTKWave's main
        // loop): keep what the screen shows.
        std::this_thread::sleep_for(milliseconds(300));
        const fs::path artifacts = fs::path(PLC_HOST_PATH).parent_path().parent_path() / "test-artifacts";
        fs::create_directories(artifacts);
        const fs::path shot = artifacts / "gtkwave.png";
        std::string convert = "/usr/bin/python3 '" + (scripts / "xwd_to_png.py").string() + "' '" +
                              (fb / "Xvfb_screen0").string() + "' '" + shot.string() + "'";
        EXPECT_EQ(std::system(convert.c_str()), 0) << "screenshot";
        std::cout << "screenshot: " << shot.string() << "\n";
    }
    const int code = gtkwave.wait(seconds(20));
    const std::string said = host_test::read_file(log);
    ASSERT_TRUE(loaded) << said;
    EXPECT_EQ(code, 0) << said;
    // GTKWave's own messages: none but the script's start (a signal the save
    // file names and the dump lacks is dropped silently: the list shows it).
    for (const auto &line : host_test::lines_of(said)) {
        if (line.find("GTKWAVE |") != std::string::npos) {
            EXPECT_NE(line.find("Executing Tcl script"), std::string::npos) << line;
        }
    }

    // The traces: program variables, then one group per block instance in
    // the order traced. Flags: bits (0x28), signed decimal (0x424), group
    // begin and end (0x800200, 0x1000200).
    const std::string bits = "40", signed_decimal = "1060", begin = "8389120", end = "16777728";
    const std::vector<std::string> expected = {
        "traces 9",
        "trace 0 FLIP " + bits,
        "trace 1 OUT_A " + bits,
        "trace 2 F_TRIG1 " + begin,
        "trace 3 Q " + bits,
        "trace 4 F_TRIG1 " + end,
        "trace 5 TOF1 " + begin,
        "trace 6 ET[63:0] " + signed_decimal,
        "trace 7 PHASE[7:0] " + signed_decimal,
        "trace 8 TOF1 " + end,
        "dimension m",
    };
    for (const auto &line : expected) EXPECT_NE(said.find(line + "\n"), std::string::npos) << line << " in:\n" << said;

    // Zoomed to fit: the window shows the whole dump, and not much more.
    long long from = -1, to = -1, first = -1, last = -1;
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "window") words >> from >> to;
        if (word == "dump") words >> first >> last;
    }
    ASSERT_GT(last, first) << said;
    EXPECT_LE(from, first) << said;
    EXPECT_GE(to, last) << said;
    EXPECT_LE(to - from, (last - first) * 3 / 2) << said;
}

}  // namespace

#endif
