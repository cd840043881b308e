// The installed package: `cmake --install` into a temporary prefix, then a
// tiny host (in C, so the header is proven C too) configured with
// find_package(PLC_Veldra), built, and run against the installed library;
// pkg-config finds the same library.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path &p) { return std::string("'").append(p.string()).append("'"); }

using host_test::shell_output;

constexpr const char *tiny_cmake = R"(cmake_minimum_required(VERSION 3.20)
project(tiny_host C)
find_package(PLC_Veldra 0.1 REQUIRED)
add_executable(tiny_host main.c)
target_link_libraries(tiny_host PRIVATE PLC_Veldra::headers)
)";

constexpr const char *tiny_main = R"(#include <dlfcn.h>
#include <stdio.h>
#include "plc_veldra.h"

int main(void) {
    void *lib = dlopen(PLC_VELDRA_LIBRARY_PATH, RTLD_NOW);
    if (!lib) { printf("cannot load %s\n", PLC_VELDRA_LIBRARY_PATH); return 1; }
    int (*log_message)(uint8_t, const char *, uint32_t) =
        (int (*)(uint8_t, const char *, uint32_t))dlsym(lib, "LogMessage");
    uint32_t (*log_count)(uint8_t) = (uint32_t (*)(uint8_t))dlsym(lib, "GetLogCount");
    if (!log_message || !log_count) return 2;
    log_message(LOG_INFO, "hello", 5);
    printf("tiny host: %u message\n", log_count(LOG_INFO));
    return log_count(LOG_INFO) == 1 ? 0 : 3;
}
)";

TEST(HostInstall, ATinyHostBuildsAgainstTheInstalledPackage) {
    SKIP_WITHOUT_HOST();
    if (std::system("command -v cmake >/dev/null") != 0) GTEST_SKIP() << "cmake not on PATH";
    plc_test::TempWorkdir dir;
    fs::path build = fs::path(PLC_HOST_PATH).parent_path().parent_path();
    fs::path prefix = dir.path() / "prefix", src = dir.path() / "src", out = dir.path() / "build";
    ASSERT_EQ(std::system(("cmake --install " + quoted(build) + " --prefix " + quoted(prefix) + " >install.log 2>&1").c_str()), 0)
        << host_test::read_file(dir.path() / "install.log");
    EXPECT_TRUE(fs::exists(prefix / "include" / "plc_veldra.h"));
    EXPECT_TRUE(fs::exists(prefix / "bin" / "plc-host"));
    // The service: its unit, checked by systemd where systemd-analyze is
    // there, and the configuration file it reads, which loads.
    const fs::path unit = prefix / "lib" / "systemd" / "system" / "plc-host.service";
    const fs::path config = prefix / "etc" / "plc-host" / "plc-host.toml";
    ASSERT_TRUE(fs::exists(unit));
    ASSERT_TRUE(fs::exists(config));
    EXPECT_EQ(std::system((quoted(prefix / "bin" / "plc-host") + " config --config " + quoted(config) +
                           " >config.log 2>&1").c_str()),
              0)
        << host_test::read_file(dir.path() / "config.log");
    if (std::system("command -v systemd-analyze >/dev/null") == 0) {
        // The unit names the paths of the configured prefix; here they point
        // into the temporary one.
        std::string text = host_test::read_file(unit);
        const std::string exec = "ExecStart=";
        auto at = text.find(exec);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, text.find('\n', at) - at,
                     exec + (prefix / "bin" / "plc-host").string() + " run --config " + config.string());
        std::ofstream(dir.path() / "plc-host.service") << text;
        EXPECT_EQ(std::system(("systemd-analyze verify " + quoted(dir.path() / "plc-host.service") +
                               " >verify.log 2>&1").c_str()),
                  0)
            << host_test::read_file(dir.path() / "verify.log");
    }

    fs::create_directories(src);
    std::ofstream(src / "CMakeLists.txt") << tiny_cmake;
    std::ofstream(src / "main.c") << tiny_main;
    std::string configure = "cmake -S " + quoted(src) + " -B " + quoted(out) + " -DCMAKE_PREFIX_PATH=" + quoted(prefix) +
                            " >configure.log 2>&1";
    ASSERT_EQ(std::system(configure.c_str()), 0) << host_test::read_file(dir.path() / "configure.log");
    ASSERT_EQ(std::system(("cmake --build " + quoted(out) + " >build.log 2>&1").c_str()), 0)
        << host_test::read_file(dir.path() / "build.log");

    // pkg-config, from the same prefix, names the same library.
    if (std::system("command -v pkg-config >/dev/null") == 0) {
        std::string env = "PKG_CONFIG_PATH=" + quoted(prefix / "lib" / "pkgconfig") + " pkg-config ";
        EXPECT_FALSE(shell_output(env + "--modversion PLC_Veldra").empty());
        std::string library = shell_output(env + "--variable=library PLC_Veldra");
        while (!library.empty() && library.back() == '\n') library.pop_back();
        EXPECT_TRUE(fs::exists(library)) << library;
        // Written for the prefix it was installed to, in normal form.
        EXPECT_EQ(library, (prefix / "lib" / "PLC_Veldra" / "PLC_Veldra.so").string());
        std::string plugin = shell_output(env + "--variable=plugin PLC_Veldra");
        while (!plugin.empty() && plugin.back() == '\n') plugin.pop_back();
        EXPECT_EQ(plugin, library);
        // A host built with nothing but the .pc file's flags loads the
        // library from the path the plugin variable names.
        const std::string cc = "cc -o " + quoted(dir.path() / "pc_host") + " " + quoted(src / "main.c") +
                               " -DPLC_VELDRA_LIBRARY_PATH='\"" + plugin + "\"' $(" + env +
                               "--cflags --libs PLC_Veldra) >pc_build.log 2>&1";
        ASSERT_EQ(std::system(("cd " + quoted(dir.path()) + " && " + cc).c_str()), 0)
            << host_test::read_file(dir.path() / "pc_build.log");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_EQ(shell_output(quoted(dir.path() / "pc_host")), "tiny host: 1 message\n");
#endif
    }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the tiny host is not instrumented and cannot load a sanitizer build of the library";
#else
    EXPECT_EQ(shell_output(quoted(out / "tiny_host")), "tiny host: 1 message\n");
    // The installed plc-host finds the installed library by itself.
    auto installed = shell_output("cd " + quoted(dir.path()) + " && " + quoted(prefix / "bin" / "plc-host") +
                               " run --for 200ms --trace '' </dev/null 2>&1");
    EXPECT_NE(installed.find("summary:"), std::string::npos) << installed;
    // With the web front end built, the installed plc-host serves the
    // installed page (the build tree's files are not beside it).
    if (fs::exists(build / "host" / "web" / "files" / "page" / "index.html")) {
        const fs::path web = prefix / "share" / "plc-host" / "web";
        EXPECT_TRUE(fs::exists(web / "page" / "index.html"));
        EXPECT_TRUE(fs::exists(web / "node_modules" / "uplot" / "dist" / "uPlot.iife.min.js"));
        auto served = shell_output("cd " + quoted(dir.path()) + " && " + quoted(prefix / "bin" / "plc-host") +
                                " run --for 300ms --trace '' --web 127.0.0.1:0 </dev/null 2>&1");
        EXPECT_NE(served.find("web: http://127.0.0.1:"), std::string::npos) << served;
        EXPECT_NE(served.find("summary:"), std::string::npos) << served;
    }
#endif
}

}  // namespace

#endif
