// The real library on a storage device that stalls: a child process
// (child/slow_save_child.cpp) runs the PLC under the slow_file_calls shim,
// which holds a save's sync or rename for as long as the test wants. The
// PLC must keep cycling meanwhile, and the held save complete once let go.
// Order and counts only: nothing here measures time. Linux only (the shim
// works through LD_PRELOAD).
#include <gtest/gtest.h>

#if defined(__linux__)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_workdir.h"

namespace {

TEST(RetainSlowSave, ThePlcKeepsCyclingWhileASaveIsHeldAndTheSaveCompletesAfter) {
    plc_test::TempWorkdir dir;
    const std::string hold = (dir.path() / "hold").string();
    std::ofstream(hold).put('h');
    const std::string output = (dir.path() / "child-output").string();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
        setenv("LD_PRELOAD", PLC_SLOW_FILE_CALLS_SHIM, 1);
        setenv("PLC_HOLD_FILE_CALLS_WHILE", hold.c_str(), 1);
        // A preloaded library comes before the sanitizer's runtime.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        execl(PLC_SLOW_SAVE_CHILD, PLC_SLOW_SAVE_CHILD, static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("held\ncycled "), std::string::npos) << text;
    EXPECT_NE(text.find("released\nstopped 15\n"), std::string::npos) << text;
}

}  // namespace

#endif  // __linux__
