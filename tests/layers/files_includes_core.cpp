// Compiled as if it were a file of host/files/ (with what plc_host_files
// sees): including a header of the core, a higher room, must not compile.
#include "debug_session.h"
