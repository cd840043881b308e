// slow_save_child - a host process for the slow-save test, run under the
// slow_file_calls shim with PLC_HOLD_FILE_CALLS_WHILE=<hold file>. It starts
// the real PLC in its working directory and checks, in order and counts:
//   1. a save reaches a held file call (the shim's <hold>.waiting appears);
//   2. while that call is held, the PLC completes 10 more cycles;
//   3. once the hold file is removed, the held save completes;
//   4. stopPLC returns with a complete main file on the disk.
// Prints one line per step ("held", "cycled N", "released", "stopped SIZE")
// and exits 0, or prints what failed and exits 1. Every wait is bounded.
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plc_veldra.h"

namespace {

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

void pause_ms(long ms) {
    timespec ts{0, ms * 1'000'000L};
    nanosleep(&ts, nullptr);
}

// Polls `done` every millisecond for at most 20 s.
template <class F>
bool within_bound(F done) {
    for (int i = 0; i < 20'000; ++i) {
        if (done()) return true;
        pause_ms(1);
    }
    return done();
}

const char *hold = nullptr;

// Lets any held call go, so that the process can end.
int fail(const char *what) {
    std::printf("failed: %s\n", what);
    if (hold) unlink(hold);
    return 1;
}

template <class T>
T *symbol(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (!p) {
        std::printf("missing export %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<T *>(p);
}

}  // namespace

int main() {
    hold = std::getenv("PLC_HOLD_FILE_CALLS_WHILE");
    if (!hold) return fail("PLC_HOLD_FILE_CALLS_WHILE not set");
    const std::string waiting = std::string(hold) + ".waiting";
    void *lib = dlopen(PLC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail(dlerror());
    auto start = symbol<decltype(startPLC)>(lib, "startPLC");
    auto stop = symbol<decltype(stopPLC)>(lib, "stopPLC");
    auto *tick_cell = symbol<uint32_t>(lib, "__tick");
    // The PLC thread stores the tick with a relaxed atomic; so is it read.
    auto tick = [tick_cell] { return __atomic_load_n(tick_cell, __ATOMIC_RELAXED); };

    if (start(0, nullptr) != 0) return fail("startPLC");
    if (!within_bound([&] { return exists(waiting); })) return fail("no save reached a file call");
    std::printf("held\n");
    const uint32_t first = tick();
    if (!within_bound([&] { return tick() - first >= 10; })) return fail("the PLC stopped cycling");
    if (!exists(waiting)) return fail("the held call went on by itself");
    std::printf("cycled %u\n", tick() - first);
    unlink(hold);
    if (!within_bound([&] { return !exists(waiting); })) return fail("the held call did not end");
    std::printf("released\n");
    stop();
    struct stat st;
    if (stat("retain_buffer_file", &st) != 0) return fail("no main file after stopPLC");
    std::printf("stopped %lld\n", static_cast<long long>(st.st_size));
    return 0;
}
