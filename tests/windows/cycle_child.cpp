// cycle_child.cpp - one PLC in a process of its own, driven over its
// standard input and output by two_processes_test.cpp.
//
//   plc_cycle_child <library path>
//     prints "started <startPLC result>", then answers one line per command:
//     tick  -> "tick <__tick>"
//     park  -> "parked"           (the cycle timer re-armed an hour ahead)
//     stop  -> "stopped <__tick> <PLC_shutdown>", and the process ends
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "plc_veldra.h"

namespace {

template <class T>
T *symbol(HMODULE lib, const char *name) {
    return reinterpret_cast<T *>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

uint32_t load(const uint32_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2) {
        std::printf("usage: plc_cycle_child <library path>\n");
        return 2;
    }
    HMODULE lib = LoadLibraryA(argv[1]);
    if (!lib) {
        std::printf("cannot load %s (%lu)\n", argv[1], GetLastError());
        return 1;
    }
    auto *start = symbol<decltype(startPLC)>(lib, "startPLC");
    auto *stop = symbol<decltype(stopPLC)>(lib, "stopPLC");
    auto *set_timer = symbol<decltype(PLC_SetTimer)>(lib, "PLC_SetTimer");
    auto *tick = symbol<uint32_t>(lib, "__tick");
    auto *shutdown = symbol<int32_t>(lib, "PLC_shutdown");
    if (!start || !stop || !set_timer || !tick || !shutdown) {
        std::printf("missing exports\n");
        return 1;
    }
    std::printf("started %d\n", start(0, nullptr));
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "tick", 4) == 0) {
            std::printf("tick %u\n", load(tick));
        } else if (std::strncmp(line, "park", 4) == 0) {
            set_timer(3'600'000'000'000ull, 3'600'000'000'000ull);
            std::printf("parked\n");
        } else if (std::strncmp(line, "stop", 4) == 0) {
            stop();
            std::printf("stopped %u %d\n", load(tick), static_cast<int>(*shutdown));
            break;
        }
    }
    FreeLibrary(lib);
    return 0;
}
