/* import_library_host.h - what the C host linking the import library offers
 * its test (import_library_host.c). */
#ifndef IMPORT_LIBRARY_HOST_H
#define IMPORT_LIBRARY_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t host_common_ticktime(void);
const char *host_rb_file(void);
const char *host_rb_file_bckp(void);
const void *host_address_of_common_ticktime(void);
const void *host_address_of_tick(void);
uint32_t host_tick(void);
int host_start(void);
void host_stop(void);

#ifdef __cplusplus
}
#endif

#endif
