// plc_api.cpp - loading the library by path (dlopen, or LoadLibraryA on Windows).
#include "plc_api.h"

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace host {

namespace {

#if defined(_WIN32)
// Opens the PLC library at a given path and fills a PlcApi with the addresses of its exports,
// through a few loader functions written once for Windows and once for the other systems. Loading
// is all or nothing: when a name is missing, the library is closed again and the first missing
// name goes into the error. Unloading clears the pointers together with the handle, since they
// point into the library. The default path is worked out from the executable's own place.
constexpr const char *library_file_name = "PLC_Veldra.dll";

void *open_library(const std::string &path, std::string &error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) error = "LoadLibraryA error " + std::to_string(GetLastError());
    return reinterpret_cast<void *>(module);
}
void *find_symbol(void *handle, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void close_library(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
std::filesystem::path executable_path() {
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A failed call returns 0 and so gives an empty path, which default_library_path answers with
    // the bare file name.
    return std::filesystem::path(std::string(buffer, n));
}
#else
constexpr const char *library_file_name = "PLC_Veldra.so";

void *open_library(const std::string &path, std::string &error) {
    // RTLD_NOW makes a library with unresolved functions fail here rather than at a first call
    // while the PLC runs. RTLD_LOCAL keeps its exports out of the symbol lookup of libraries
    // loaded later.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, and a std::string must not be built from that.
        const char *why = dlerror();
        error = why ? why : "dlopen failed";
    }
    return handle;
}
void *find_symbol(void *handle, const char *name) { return dlsym(handle, name); }
void close_library(void *handle) { dlclose(handle); }
std::filesystem::path executable_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}
#endif

// Resolves `name` into `slot`; records the first missing name.
template <class T>
void resolve(void *handle, const char *name, T &slot, std::string &missing) {
    // T comes from the field in PlcApi, so the field's type must match the export; the lookup by
    // name cannot check it.
    slot = reinterpret_cast<T>(find_symbol(handle, name));
    if (!slot && missing.empty()) missing = name;
}

}  // namespace

bool load_library(const std::string &path, PlcApi &api, std::string &error) {
    // Overwrites the old contents without closing them, so an api that is still loaded has to go
    // through unload_library first.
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
    if (!missing.empty()) {
        error = "library " + path + " does not export " + missing;
        unload_library(api);
        return false;
    }
    return true;
}

void unload_library(PlcApi &api) {
    if (api.handle) close_library(api.handle);
    api = PlcApi{};
}

// Where the library lies relative to plc-host: beside the build's root in a
// build tree (<build>/host/plc-host), in the library directory once
// installed (<prefix>/bin/plc-host, <prefix>/<libdir>/PLC_Veldra.so).
#if !defined(PLC_HOST_INSTALL_LIBDIR)
#define PLC_HOST_INSTALL_LIBDIR "lib"
#endif

std::string default_library_path() {
    auto self = executable_path();
    if (self.empty()) return library_file_name;
    // Drops the file name and its directory: /opt/plc/bin/plc-host gives /opt/plc.
    auto up = self.parent_path().parent_path();
    auto built = up / library_file_name;
    auto installed = up / PLC_HOST_INSTALL_LIBDIR / library_file_name;
    std::error_code ec;
    // The build tree's library wins when both exist. With neither, its path is returned all the
    // same, and the later load error names it.
    if (!std::filesystem::exists(built, ec) && std::filesystem::exists(installed, ec)) return installed.string();
    return built.string();
}

}  // namespace host
