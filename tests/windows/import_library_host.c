/* A host in C that links PLC_Veldra.dll's import library instead of loading
 * the DLL by path: it uses the header's names directly, variables included.
 * import_library_test.cpp drives it. Compiled as C, so the header's import
 * declarations are proven in C too. */
#include "import_library_host.h"

#include "plc_veldra.h"

uint64_t host_common_ticktime(void) { return common_ticktime__; }
const char *host_rb_file(void) { return rb_file; }
const char *host_rb_file_bckp(void) { return rb_file_bckp; }
const void *host_address_of_common_ticktime(void) { return &common_ticktime__; }
const void *host_address_of_tick(void) { return &__tick; }

uint32_t host_tick(void) { return __atomic_load_n(&__tick, __ATOMIC_RELAXED); }
int host_start(void) { return startPLC(0, NULL); }
void host_stop(void) { stopPLC(); }
