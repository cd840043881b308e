// A host that links PLC_Veldra.dll.a (the C part in import_library_host.c)
// reads the DLL's exported variables as the DLL holds them, and runs the PLC
// through the imported functions. Each name is also looked up in the loaded
// DLL's export table: the import must lead to the same address.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "import_library_host.h"
#include "temp_workdir.h"

namespace {

const void *exported(const char *name) {
    HMODULE dll = GetModuleHandleA("PLC_Veldra.dll");
    return dll ? reinterpret_cast<const void *>(GetProcAddress(dll, name)) : nullptr;
}

TEST(WindowsImportLibrary, VariablesReadAsTheDllHoldsThem) {
    EXPECT_EQ(host_common_ticktime(), 20'000'000u);
    EXPECT_STREQ(host_rb_file(), "retain_buffer_file");
    EXPECT_STREQ(host_rb_file_bckp(), "retain_buffer_file.bak");
    EXPECT_EQ(host_address_of_common_ticktime(), exported("common_ticktime__"));
    EXPECT_EQ(host_address_of_tick(), exported("__tick"));
    EXPECT_EQ(static_cast<const void *>(host_rb_file()), exported("rb_file"));
    EXPECT_EQ(static_cast<const void *>(host_rb_file_bckp()), exported("rb_file_bckp"));
}

TEST(WindowsImportLibrary, ThePlcCyclesThroughTheImportedFunctions) {
    plc_test::TempWorkdir dir;
    uint32_t before = host_tick();
    ASSERT_EQ(host_start(), 0);
    ULONGLONG end = GetTickCount64() + 20'000;
    while (host_tick() < before + 5 && GetTickCount64() < end) Sleep(5);
    uint32_t seen = host_tick();
    host_stop();
    EXPECT_GE(seen, before + 5) << "the PLC does not cycle";
    // The final cycle after the stop saved the retain file under the name the
    // host read.
    EXPECT_EQ(GetFileAttributesA(host_rb_file()) != INVALID_FILE_ATTRIBUTES, true);
}

}  // namespace
