// front_end_list.h - the front ends of `plc-host run`, chosen by the options.
//
// To add a front end: give it a folder and a library of its own that
// implements FrontEnd (core/front_end.h) behind one public header, and add
// it to build_front_ends.
#pragma once

#include <string>

#include "front_end.h"
#include "host_runtime.h"
#include "options.h"
#include "terminal_entry.h"

namespace host {

// Before anything is loaded or locked: refuses a front end the options ask
// for that this plc-host is built without, and a bad Modbus map file. False
// with `error` and the exit `status` set.
bool check_front_ends(const Options &options, std::string &error, int &status);

// Adds to `list`, in the order of their phases, the front ends the options
// ask for, around the terminal (which says their lines). False with `error`
// set when one cannot be made.
bool build_front_ends(const Options &options, HostRuntime &runtime, Terminal &terminal, FrontEnds &list,
                      std::string &error);

// The STATUS= line for systemd: "running, 1234 cycles, 0 overruns, front ends: terminal".
std::string status_line(const RuntimeStatus &status);

}  // namespace host
