// Compiled as if it were a file of host/modbus/: the core and its own
// headers are there (the probes that must fail, fail for their include).
#include "host_runtime.h"
#include "modbus_map.h"
#include "variable_names.h"
