// retain_crash_child - a host process for the retain crash test. It loads the
// real library, runs the start-up initialisation in its working directory,
// reports the retained values it found, then saves again and again with the
// values changing before every save, until it is killed.
//
//   retain_crash_child <journal> <first index> <mode>
//   modes: loop     save indices first, first + 1, ... until killed
//          count:N  save N times, then exit 0
//          cut      start one save, then kill itself before it is finished
//          check    only report the restored values, then exit 0
//
// Journal lines, each written with one write(2) so a kill never tears one:
//   "R b0 b1 b2"  the retained values after the start
//   "S i"         save i is about to start (the values are pattern i)
//   "D i"         save i is complete
// After the R line one byte goes to standard output: the parent's go signal.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plc_veldra.h"

namespace {

int journal = -1;
std::vector<uint8_t *> retained;
decltype(&UnpackVar) unpack_var = nullptr;

void note(const std::string &line) {
    std::string l = line + "\n";
    if (write(journal, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
}

void collect(const variable_descriptor *row) {
    void *real = nullptr;
    char flags = 0;
    unpack_var(row, &real, &flags);
    if (static_cast<uint8_t>(flags) & VAR_FLAG_RETAIN) retained.push_back(static_cast<uint8_t *>(real));
}

// Pattern i: the three bits of (i mod 7) + 1, never all FALSE (the defaults).
uint8_t pattern_bit(long i, size_t k) { return static_cast<uint8_t>((((i % 7) + 1) >> k) & 1); }

template <class T>
T *symbol(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (!p) {
        std::fprintf(stderr, "missing export %s\n", name);
        _exit(4);
    }
    return reinterpret_cast<T *>(p);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    journal = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (journal < 0) return 2;
    long index = std::atol(argv[2]);
    std::string mode = argv[3];

    void *lib = dlopen(PLC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    static char id[] = "0a1B";
    *symbol<char *>(lib, "PLC_ID") = id;
    unpack_var = symbol<decltype(UnpackVar)>(lib, "UnpackVar");
    auto init = symbol<decltype(__init)>(lib, "__init");
    auto walk = symbol<decltype(__for_each_variable_do)>(lib, "__for_each_variable_do");
    auto publish = symbol<decltype(__publish_debug)>(lib, "__publish_debug");
    auto invalidate = symbol<decltype(InValidateRetainBuffer)>(lib, "InValidateRetainBuffer");
    auto retain = symbol<decltype(Retain)>(lib, "Retain");
    int32_t *shutdown = symbol<int32_t>(lib, "PLC_shutdown");

    // The start-up of startPLC without its timer and thread: the configuration
    // initialises the program, the debugger restores the retained values.
    if (init(0, nullptr) != 0) return 2;
    walk(collect);
    if (retained.size() != 3) {
        note("E retained " + std::to_string(retained.size()));
        return 2;
    }
    note("R " + std::to_string(*retained[0]) + " " + std::to_string(*retained[1]) + " " +
         std::to_string(*retained[2]));
    if (write(1, "r", 1) != 1) return 3;
    if (mode == "check") return 0;

    // With PLC_shutdown set every publish step saves, whatever the time.
    *shutdown = 1;
    long saves_left = mode.rfind("count:", 0) == 0 ? std::atol(mode.c_str() + 6) : -1;
    for (;; ++index) {
        if (saves_left == 0) return 0;
        for (size_t k = 0; k < retained.size(); ++k) *retained[k] = pattern_bit(index, k);
        note("S " + std::to_string(index));
        if (mode == "cut") {
            invalidate();
            for (uint32_t k = 0; k < retained.size(); ++k) retain(k, 1, retained[k]);
            kill(getpid(), SIGKILL);
        }
        publish();
        note("D " + std::to_string(index));
        if (saves_left > 0) --saves_left;
    }
}
