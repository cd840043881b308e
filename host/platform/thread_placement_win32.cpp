// thread_placement_win32.cpp - --plc-cpu is not offered on Windows: the
// option is refused with a clear line rather than taken and ignored.
#include "thread_placement.h"

namespace host::platform {

bool keep_threads_off_cpu(int, std::string &error) {
    error = "--plc-cpu is not supported on this platform";
    return false;
}

}  // namespace host::platform
