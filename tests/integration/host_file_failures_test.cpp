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
    const auto r = host_test::run_host_with_file_limit({"run", "--plain", "--for", "1500ms"}, 14);
    const std::string &text = r.out;
    ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << text;
    EXPECT_NE(text.find("RETAIN save failed (write, error 27) - last saved values kept"), std::string::npos) << text;
    EXPECT_NE(text.find("cycles run:"), std::string::npos) << text;
}

}  // namespace

#endif  // __linux__
