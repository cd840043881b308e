// Compiled as if it were a file of host/modbus/ (with what plc_host_modbus
// sees): including another front end's header must not compile.
#include "mqtt_front_end.h"
