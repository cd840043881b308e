// recording_hooks.h - the cycle's hooks replaced by recorders, so that the
// core's order of calls can be read back.
#pragma once

#include <string>
#include <vector>

namespace hooks {

// Every hook call since the last clear(), e.g. "config_run__(3)".
std::vector<std::string> calls();
void clear();
// Result the next __init_py_ext returns.
void set_init_py_ext_result(int result);
// Values of PLC_shutdown and ForceSaveRetainReq() seen by each config_run__.
struct run_seen {
    int shutdown;
    int force_save;
};
std::vector<run_seen> runs();

}  // namespace hooks
