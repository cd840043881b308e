// plc_api.h - the library as plc-host sees it: loaded by path, every entry
// point and exported variable it uses resolved once.
//
// plc-host talks to the library only through these pointers, whose types come
// from the public header, so any library that exports the same names works.
#pragma once

#include <string>

#include "plc_veldra.h"

namespace host {

struct PlcApi {
    void *handle = nullptr;
    std::string path;

    // lifecycle
    char **PLC_ID = nullptr;
    uint32_t *tick = nullptr;  // __tick
    plc_thread_handle *PLC_thread = nullptr;
    uint64_t *common_ticktime = nullptr;  // common_ticktime__
    decltype(&::startPLC) startPLC = nullptr;
    decltype(&::stopPLC) stopPLC = nullptr;

    // debugger
    decltype(&::suspendDebug) suspendDebug = nullptr;
    decltype(&::resumeDebug) resumeDebug = nullptr;
    decltype(&::RegisterDebugVariable) RegisterDebugVariable = nullptr;
    decltype(&::ResetDebugVariables) ResetDebugVariables = nullptr;
    decltype(&::GetDebugData) GetDebugData = nullptr;
    decltype(&::FreeDebugData) FreeDebugData = nullptr;

    // log
    decltype(&::LogMessage) LogMessage = nullptr;
    decltype(&::GetLogCount) GetLogCount = nullptr;
    decltype(&::GetLogMessage) GetLogMessage = nullptr;

    // Python exchange
    decltype(&::PythonIterator) PythonIterator = nullptr;

    // task monitor
    decltype(&::GetCycleStatistics) GetCycleStatistics = nullptr;
    // Optional: null with a library that does not split program and hand-off.
    decltype(&::GetCycleCost) GetCycleCost = nullptr;

    // The cycle count, read while the PLC thread may be writing it.
    uint32_t current_tick() const { return __atomic_load_n(tick, __ATOMIC_RELAXED); }
};

// Loads the library at `path` and resolves every name above. On failure fills
// `error` with one line saying what went wrong, unloads, and returns false.
bool load_library(const std::string &path, PlcApi &api, std::string &error);
void unload_library(PlcApi &api);

// The library built beside plc-host: <build>/PLC_Veldra.so for
// <build>/host/plc-host.
std::string default_library_path();

}  // namespace host
