// plc-host --version: its own version, and the library it would run, loaded
// (the library records no version of its own).
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <filesystem>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

TEST(HostVersion, NamesItsVersionAndTheLibraryItLoads) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    const std::string library = std::filesystem::canonical(PLC_LIBRARY_PATH).string();
    for (const auto &args : {std::vector<std::string>{"--version"}, {"--version", "--lib", library}}) {
        auto r = host_test::run_host(args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto lines = host_test::lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], "plc-host " PLC_PROJECT_VERSION);
        EXPECT_EQ(lines[1].rfind("library " + library + ": loaded", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("PLC_Veldra " PLC_PROJECT_VERSION), std::string::npos) << lines[1];
    }
}

TEST(HostVersion, ALibraryThatDoesNotLoadFailsTheVersion) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto r = host_test::run_host({"--version", "--lib", "/nonexistent/PLC_Veldra.so"}, dir.path());
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(host_test::lines_of(r.out).size(), 1u) << r.out;  // plc-host's own line only
    EXPECT_NE(r.err.find("cannot load library"), std::string::npos) << r.err;
}

}  // namespace

#endif
