// plc-host on a disk that refuses writes: a trace file that cannot be
// written makes the run fail with a clear line, and a file-size limit fails
// the retain saves (reported in the log) instead of killing the PLC.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

TEST(HostFileFailures, ATraceThatCannotBeWrittenFailsTheRun) {
    SKIP_WITHOUT_HOST();
    for (const char *option : {"--vcd", "--csv"}) {
        SCOPED_TRACE(option);
        plc_test::TempWorkdir dir;
        auto r = host_test::run_host({"run", option, "/dev/full", "--trace", "OUT_A", "--for", "500ms"}, dir.path());
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("plc-host: writing /dev/full failed: No space left on device"), std::string::npos)
            << r.err;
    }
}

// Under a limit below a retain file's 15 bytes, every save's last write
// fails with EFBIG; the host ignores SIGXFSZ, so the PLC runs on and says so.
TEST(HostFileFailures, AFileSizeLimitFailsTheSavesInsteadOfKillingThePlc) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit limit{14, 14};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        std::string path = PLC_HOST_PATH;
        execl(path.c_str(), path.c_str(), "run", "--plain", "--for", "1500ms", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    pollfd p{out[0], POLLIN, 0};
    // Bounded: the run lasts 1.5 s; 30 s without output or end is a hang.
    while (poll(&p, 1, 30'000) == 1) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("RETAIN save failed (write, error 27) - last saved values kept"), std::string::npos) << text;
    EXPECT_NE(text.find("cycles run:"), std::string::npos) << text;
}

}  // namespace

#endif  // __linux__
