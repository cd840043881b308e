// thread_placement_win32.cpp - --plc-cpu is not offered on Windows: nothing
// is placed here, and the host runtime says once, where it would put the PLC
// thread, that the option is not supported (as for --rt-priority).
#include "thread_placement.h"

namespace host::platform {

bool keep_threads_off_cpu(int, std::string &) { return true; }

}  // namespace host::platform
