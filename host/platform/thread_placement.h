// thread_placement.h - which CPUs plc-host's threads run on (--plc-cpu):
// the PLC thread alone on the CPU the user names, every other thread of
// plc-host (front ends, records, the debug and Python threads, the retain
// writer, threads a library starts) on the CPUs left. The PLC thread at a
// real-time priority already takes its CPU from them when it wakes; kept
// apart, it also never wakes behind their system calls' kernel work (the
// loopback network's soft interrupts run on the CPU of the thread that
// sends) or into caches they have just filled.
// The PLC thread itself is put on its CPU by the host runtime once startPLC
// has made it (host_runtime.cpp, beside its real-time priority).
// thread_placement_posix.cpp (Linux), thread_placement_win32.cpp.
#pragma once

#include <string>

namespace host::platform {

// Main thread, before the front ends start: moves every thread of the
// process, the calling one included, off `cpu`, so that every thread made
// later inherits the placement. False, with `error` said for the user, when
// `cpu` is not one this process may run on or when it is the only one.
// Windows: nothing, true (the host runtime says the option is unsupported).
bool keep_threads_off_cpu(int cpu, std::string &error);

}  // namespace host::platform
