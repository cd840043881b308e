// plc-host's plain output when nobody reads it: a pipe left full must not
// hold up the debug thread, the stop or the exit. Lines that do not fit are
// dropped and counted, and plc-host says so.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

TEST(HostOutput, AFullPipeNobodyReadsDoesNotHoldUpTheRunOrItsEnd) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);  // full after a second or so of value lines
    const auto err_path = dir.path() / "err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err, 2);
        close(out[0]);
        std::string path = PLC_HOST_PATH;
        // Every row that changes in each cycle, to fill the pipe soon.
        execl(path.c_str(), path.c_str(), "run", "--plain", "--for", "4s", "--trace",
              "FLIP,OUT_A,PAUSE,OUT_B,TOF1.ET,TOF2.ET,TOF3.ET", nullptr);
        _exit(127);
    }
    close(out[1]);
    // Nobody reads `out[0]` until plc-host has ended (or the bound is hit).
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    EXPECT_TRUE(ended) << "plc-host did not end with its output unread";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string err = host_test::read_file(err_path);
    EXPECT_NE(err.find("lines of output dropped: nothing read them in time"), std::string::npos) << err;
}

}  // namespace

#endif
