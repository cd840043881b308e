// plc_library.h - the real library, loaded by path as a host loads it.
//
//   plc_test::Library lib;                       // PLC_LIBRARY_PATH
//   auto start = lib.fn<decltype(startPLC)>("startPLC");
//   auto *tick = lib.var<uint32_t>("__tick");
#pragma once

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "plc_veldra.h"

namespace plc_test {

// Holds one loaded copy of the library open for its own lifetime; pointers obtained through it
// must not be used after it is destroyed. A failed load or lookup records a non-fatal test failure
// and yields null, so callers check their pointers before use.
class Library {
public:
    explicit Library(const std::string &path = PLC_LIBRARY_PATH) {
#if defined(_WIN32)
        handle_ = reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
#else
        // RTLD_NOW makes an unresolved function fail the load here, not at its first call.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
        EXPECT_NE(handle_, nullptr) << "cannot load " << path;
    }
    ~Library() {
#if defined(_WIN32)
        if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
#else
        if (handle_) dlclose(handle_);
#endif
    }
    // A copy would close the same handle twice.
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    void *symbol(const char *name) const {
        // On Linux a null handle means RTLD_DEFAULT, so dlsym would search the test program
        // itself.
        if (!handle_) return nullptr;
#if defined(_WIN32)
        void *p = reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
        void *p = dlsym(handle_, name);
#endif
        EXPECT_NE(p, nullptr) << "missing export " << name;
        return p;
    }
    template <class F>
    F *fn(const char *name) const {
        // F is a plain function type, as decltype(startPLC) gives; nothing checks it against the
        // export.
        return reinterpret_cast<F *>(symbol(name));
    }
    template <class T>
    T *var(const char *name) const {
        return static_cast<T *>(symbol(name));
    }

private:
    void *handle_ = nullptr;
};

}  // namespace plc_test
