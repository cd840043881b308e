// host_static_api.h - plc-host's view of the library (host::PlcApi) on the
// statically linked entry points, for unit tests of the host's core on the
// sim backend.
#pragma once

#include "plc_api.h"
#include "plc_veldra.h"

namespace plc_test {

inline host::PlcApi static_api() {
    host::PlcApi api;
    api.PLC_ID = &PLC_ID;
    api.tick = &__tick;
    api.PLC_thread = &PLC_thread;
    api.common_ticktime = &common_ticktime__;
    api.startPLC = startPLC;
    api.stopPLC = stopPLC;
    api.suspendDebug = suspendDebug;
    api.resumeDebug = resumeDebug;
    api.RegisterDebugVariable = RegisterDebugVariable;
    api.ResetDebugVariables = ResetDebugVariables;
    api.GetDebugData = GetDebugData;
    api.FreeDebugData = FreeDebugData;
    api.LogMessage = LogMessage;
    api.GetLogCount = GetLogCount;
    api.GetLogMessage = GetLogMessage;
    api.PythonIterator = PythonIterator;
    api.GetCycleStatistics = GetCycleStatistics;
    api.GetCycleCost = GetCycleCost;
    return api;
}

}  // namespace plc_test
