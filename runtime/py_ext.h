// py_ext.h - the one internal entry of the Python request exchange.
#pragma once

namespace plc::testing {

// Unit tests only. The application's program declares no Python block, so
// tests install a function that executes block records of their own on the
// PLC thread, in every cycle right after the Python lock decision (where the
// program's blocks would run). Null, the default, runs nothing. Set it only
// while no cycle runs; the production library never sets it.
void set_python_cycle_hook(void (*hook)());

}  // namespace plc::testing
