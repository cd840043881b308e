// error_number.cpp - the error number of each thread's last failed platform
// call, and the fault injection check every creation makes first. One copy
// for every backend: the posix, win32 and sim backends all record through it.
#include "backend.h"
#include "platform.h"

namespace plc::platform {
namespace {

// Per thread, as errno and GetLastError() are: a failure on one thread never
// shows in another thread's error number.
thread_local int last_error = 0;

}  // namespace

int error_number() { return last_error; }

void set_error_number(int err) { last_error = err; }

bool fail_if_injected() {
    if (int err = injected_creation_failure()) {
        last_error = err;
        return true;
    }
    return false;
}

}  // namespace plc::platform
