// slow_file_calls - an LD_PRELOAD shim that makes rename, fsync and fdatasync
// slow, as on a slow or stalled storage device, for a test or benchmark that
// runs the real library in a child process.
//
//   PLC_SLOW_FILE_CALLS_MS=150        each such call first sleeps 150 ms
//   PLC_HOLD_FILE_CALLS_WHILE=PATH    each such call waits while PATH exists,
//                                     with PATH.waiting present meanwhile
//
// Everything else passes straight through to the next definition (libc).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void pause_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void slow_down() {
    if (const char *ms = std::getenv("PLC_SLOW_FILE_CALLS_MS")) pause_ms(std::atol(ms));
    const char *hold = std::getenv("PLC_HOLD_FILE_CALLS_WHILE");
    struct stat st;
    if (!hold || stat(hold, &st) != 0) return;
    const std::string waiting = std::string(hold) + ".waiting";
    int fd = open(waiting.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    while (stat(hold, &st) == 0) pause_ms(1);
    unlink(waiting.c_str());
}

template <class F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char *from, const char *to) {
    static auto real = next<int (*)(const char *, const char *)>("rename");
    slow_down();
    return real(from, to);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    slow_down();
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    slow_down();
    return real(fd);
}

}  // extern "C"
