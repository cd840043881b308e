// plc_api.cpp - loading the library by path (dlopen, or LoadLibraryA on Windows:
// host_platform_*.cpp).
#include "plc_api.h"

#include <filesystem>

#include "host_platform.h"

namespace host {

namespace {

using platform::close_library;
using platform::executable_path;
using platform::find_symbol;
using platform::open_library;

// Resolves `name` into `slot`; records the first missing name.
template <class T>
void resolve(void *handle, const char *name, T &slot, std::string &missing) {
    // T is deduced from the field passed in, so the cast takes that field's type; name and field
    // must therefore describe the same symbol.
    slot = reinterpret_cast<T>(find_symbol(handle, name));
    if (!slot && missing.empty()) missing = name;
}

}  // namespace

bool load_library(const std::string &path, PlcApi &api, std::string &error) {
    // Overwrites the old handle without closing it, so a library already loaded through this
    // struct must go through unload_library first.
    api = PlcApi{};
    api.path = path;
    std::string why;
    api.handle = open_library(path, why);
    if (!api.handle) {
        error = "cannot load library " + path + ": " + why;
        return false;
    }
    std::string missing;
    void *h = api.handle;
    resolve(h, "PLC_ID", api.PLC_ID, missing);
    // For an exported variable the slot receives its address, not its value, so later reads
    // through it follow the running library.
    resolve(h, "__tick", api.tick, missing);
    resolve(h, "PLC_thread", api.PLC_thread, missing);
    resolve(h, "common_ticktime__", api.common_ticktime, missing);
    resolve(h, "startPLC", api.startPLC, missing);
    resolve(h, "stopPLC", api.stopPLC, missing);
    resolve(h, "suspendDebug", api.suspendDebug, missing);
    resolve(h, "resumeDebug", api.resumeDebug, missing);
    resolve(h, "RegisterDebugVariable", api.RegisterDebugVariable, missing);
    resolve(h, "ResetDebugVariables", api.ResetDebugVariables, missing);
    resolve(h, "GetDebugData", api.GetDebugData, missing);
    resolve(h, "FreeDebugData", api.FreeDebugData, missing);
    resolve(h, "LogMessage", api.LogMessage, missing);
    resolve(h, "GetLogCount", api.GetLogCount, missing);
    resolve(h, "GetLogMessage", api.GetLogMessage, missing);
    resolve(h, "PythonIterator", api.PythonIterator, missing);
    resolve(h, "GetCycleStatistics", api.GetCycleStatistics, missing);
    // Looked up without resolve, so its absence does not fail the load; test the pointer before
    // calling it.
    api.GetCycleCost = reinterpret_cast<decltype(api.GetCycleCost)>(find_symbol(h, "GetCycleCost"));
    if (!missing.empty()) {
        error = "library " + path + " does not export " + missing;
        // Also clears the pointers that did resolve, which would otherwise point into a closed
        // library.
        unload_library(api);
        return false;
    }
    return true;
}

void unload_library(PlcApi &api) {
    // The null check lets this run on a struct that was never loaded or is already unloaded.
    if (api.handle) close_library(api.handle);
    api = PlcApi{};
}

// Where the library lies relative to plc-host: beside the build's root in a
// build tree (<build>/host/plc-host), in the library directory once
// installed (<prefix>/bin/plc-host, <prefix>/<libdir>/PLC_Veldra.so; on
// Windows <prefix>/bin/PLC_Veldra.dll beside plc-host.exe).
#if !defined(PLC_HOST_INSTALL_LIBDIR)
#define PLC_HOST_INSTALL_LIBDIR "lib"
#endif

std::string default_library_path() {
    const char *library_file_name = platform::library_file_name();
    auto self = executable_path();
    // With its own location unknown, the bare file name leaves the search to the system's loader.
    if (self.empty()) return library_file_name;
    // The first parent drops the file name, the second its directory: <build>/host/plc-host gives
    // <build>, and <prefix>/bin/plc-host gives <prefix>.
    auto up = self.parent_path().parent_path();
    auto built = up / library_file_name;
    auto installed = up / PLC_HOST_INSTALL_LIBDIR / library_file_name;
    std::error_code ec;
    // The build tree wins when both files exist. With neither, the build path is returned, so a
    // later load error names it. Passing ec makes a failed check count as absent instead of
    // throwing.
    if (!std::filesystem::exists(built, ec) && std::filesystem::exists(installed, ec)) return installed.string();
    return built.string();
}

}  // namespace host
