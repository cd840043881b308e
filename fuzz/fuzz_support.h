// fuzz_support.h - what every fuzz target shares: the property check that
// stops the run with a message, and a private working directory for the
// retain files a started PLC writes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A property that does not hold is a finding: print where and why, then
// abort, so libFuzzer saves the input that shows it.
#define FUZZ_CHECK(cond, ...)                                                    \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__,     \
                         __LINE__, #cond);                                       \
            std::fprintf(stderr, "  " __VA_ARGS__);                              \
            std::fprintf(stderr, "\n");                                          \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

namespace fuzz {

// Moves the process into a fresh directory under /dev/shm (or the temp
// directory): the retain files never land in the tree, and file I/O stays
// in memory. The directory is left behind on purpose: it is tiny, and an
// aborted run keeps its last files for inspection.
//
// libFuzzer reads its arguments after LLVMFuzzerInitialize, so the paths
// given on the command line (corpus directories, inputs to run, -dict=,
// -artifact_prefix=, ...) are made absolute first, against the directory the
// target was started in; and findings land there too, as they would without
// the move (-artifact_prefix= of that directory unless one is given).
inline void enter_private_workdir(int *argc, char ***argv) {
    static std::vector<std::string> args;
    static std::vector<char *> pointers;
    char here[4096];
    if (!getcwd(here, sizeof here)) {
        std::perror("current directory");
        std::abort();
    }
    auto absolute = [&](const std::string &path) {
        return path.empty() || path[0] == '/' ? path : std::string(here) + "/" + path;
    };
    static const char *const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                             "-merge_control_file=", "-features_dir=", "-data_flow_trace=",
                                             "-mutation_graph_file=", "-collect_data_flow="};
    bool has_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && a[0] != '-') {
            a = absolute(a);  // a corpus directory or an input to run
        } else if (a.rfind("-seed_inputs=", 0) == 0) {
            // A comma-separated list, or @FILE holding one.
            std::string list = a.substr(13), out;
            if (!list.empty() && list[0] == '@') out = "@" + absolute(list.substr(1));
            else
                for (std::size_t at = 0; at <= list.size();) {
                    std::size_t comma = std::min(list.find(',', at), list.size());
                    out += (out.empty() ? "" : ",") + absolute(list.substr(at, comma - at));
                    at = comma + 1;
                }
            a = "-seed_inputs=" + out;
        } else {
            for (const char *flag : path_flags)
                if (a.rfind(flag, 0) == 0) {
                    std::size_t n = std::strlen(flag);
                    a = a.substr(0, n) + absolute(a.substr(n));
                    if (std::strcmp(flag, "-artifact_prefix=") == 0) has_prefix = true;
                }
        }
        args.push_back(a);
    }
    if (!has_prefix) args.push_back(std::string("-artifact_prefix=") + here + "/");
    for (auto &a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = pointers.data();

    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string pattern = std::string(base) + "/plc-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
        std::perror("private working directory");
        std::abort();
    }
    std::fprintf(stderr, "working directory of the PLC: %s\n", pattern.c_str());
}

}  // namespace fuzz
