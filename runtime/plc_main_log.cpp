// plc_main_log.cpp - the four log rings.
// (Placeholder until the log rings land: messages are accepted and dropped.)
#include "runtime.h"

extern "C" {
int LogMessage(uint8_t, const char *, uint32_t) { return 1; }
uint32_t GetLogCount(uint8_t) { return 0; }
uint32_t GetLogMessage(uint8_t, uint32_t, char *, uint32_t, uint32_t *, int32_t *, int32_t *) { return 0; }
void ResetLogCount(void) {}
}
