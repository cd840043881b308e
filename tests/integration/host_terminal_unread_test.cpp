// plc-host whose terminal stops reading (a paused ssh, Ctrl-S, a full pty):
// the live view and the line editor may fall behind on the screen, but Modbus
// keeps answering and SIGTERM still stops plc-host with its final save.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "free_port.h"
#include "host_on_pty.h"
#include "host_process.h"
#include "modbus_host.h"
#include "temp_workdir.h"

namespace {

using namespace std::chrono;

// plc-host run on the slave side of a pty pair whose master nobody reads.
class UnreadTerminal {
public:
    UnreadTerminal(const std::filesystem::path &dir, int modbus_port) {
        // A large view: the pty fills within seconds.
        const auto host = host_test::start_host_on_pty(
            dir, 50, 160, {"run", "--modbus", std::to_string(modbus_port), "--trace", "FLIP"});
        master_ = host.master;
        pid_ = host.pid;
    }
    ~UnreadTerminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return master_ >= 0 && pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Bytes written to the terminal that nobody has read.
    int unread() const {
        int n = 0;
        return ioctl(master_, FIONREAD, &n) == 0 ? n : -1;
    }
    // Waits until the unread bytes stop growing for a second: the terminal
    // takes no more for now (the view was drawn). False when it never got
    // there (bounded).
    bool wait_until_full(seconds limit = seconds(30)) {
        const auto deadline = steady_clock::now() + limit;
        int last = -1;
        auto since = steady_clock::now();
        while (steady_clock::now() < deadline) {
            const int now = unread();
            if (now != last) {
                last = now;
                since = steady_clock::now();
            } else if (now > 0 && steady_clock::now() - since > seconds(1)) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }
    // Types `line` many times, as far as the terminal's input takes it: each
    // `help` prints some 2 KB, far more than a pty holds unread.
    void type_often(const std::string &line, int times) {
        const int flags = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        const std::string s = line + "\r";
        for (int i = 0; i < times; ++i) {
            (void)!write(master_, s.data(), s.size());
            std::this_thread::sleep_for(milliseconds(10));
        }
        fcntl(master_, F_SETFL, flags);
    }
    // Reads the terminal until `done(screen)` holds; bounded.
    template <class F>
    bool read_until(F done, seconds limit = seconds(20)) {
        const auto deadline = steady_clock::now() + limit;
        while (!done(screen_) && steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) < 0) return false;
            if (!(p.revents & POLLIN)) continue;
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            screen_.append(buf, static_cast<std::size_t>(n));
        }
        return done(screen_);
    }
    const std::string &screen() const { return screen_; }
    // Waits (bounded) for the exit, without reading the terminal; the exit
    // code, or -1.
    int wait_exit(seconds limit = seconds(20)) {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return -1;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string screen_;
};

TEST(HostTerminalUnread, ModbusKeepsAnsweringAndSigtermStillStops) {
    SKIP_WITHOUT_MODBUS();
    plc_test::TempWorkdir dir;
    const int port = plc_test::free_port();
    UnreadTerminal term(dir.path(), port);
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.wait_until_full()) << "the view was never drawn: " << term.unread() << " bytes unread";
    term.type_often("help", 100);

    // Each client connects anew: plc-host notes every connection on the screen.
    for (int client = 0; client < 3; ++client) {
        const auto lines = host_test::modbus_ops(port, {"rc:0:1", "rc:1:2"});
        ASSERT_EQ(lines.size(), 2u) << "client " << client << ": " << (lines.empty() ? "" : lines[0]);
        EXPECT_EQ(lines[0].rfind("ok ", 0), 0u) << "client " << client << ": " << lines[0];
        EXPECT_EQ(lines[1].rfind("ok ", 0), 0u) << "client " << client << ": " << lines[1];
    }

    // Read again, the terminal gets the whole screen drawn anew (cleared, the
    // view, the prompt), not the rest of what it missed.
    auto count = [](const std::string &text, const std::string &what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string clear = "\x1b[2J";
    EXPECT_TRUE(term.read_until([&](const std::string &screen) {
        const auto again = screen.find(clear, screen.find(clear) + 1);
        return count(screen, clear) >= 2 && screen.find("plc> ", again) != std::string::npos;
    })) << "the screen was not drawn again";

    ASSERT_EQ(kill(term.pid(), SIGTERM), 0);
    EXPECT_EQ(term.wait_exit(), 0) << "plc-host did not take SIGTERM with its terminal unread";
    // The retain file is whole and the work directory's lock is free.
    const auto retain = host_test::run_host({"retain"}, dir.path(), seconds(20));
    EXPECT_EQ(retain.exit_code, 0) << retain.out << retain.err;
}

}  // namespace

#endif
