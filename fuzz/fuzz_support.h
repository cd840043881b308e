// fuzz_support.h - what every fuzz target shares: the property check that
// stops the run with a message, and a private working directory for the
// retain files a started PLC writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
inline void enter_private_workdir() {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string pattern = std::string(base) + "/plc-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
        std::perror("private working directory");
        std::abort();
    }
}

}  // namespace fuzz
