// The retain files of the real PLC_Veldra.dll on Windows, where rename does
// not replace an existing file: each save must still move the previous save
// to the backup name, replacing the older backup, so that a save cut short
// falls back to the save before it and not to an ever older one.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "plc_library.h"
#include "temp_workdir.h"

namespace {

using bytes = std::vector<uint8_t>;

std::optional<bytes> read_file(const char *name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return std::nullopt;
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// CRC-32 (reflected, 0xEDB88320) over a whole file: a saved file ends in its
// own checksum, so the register over all of it is the fixed residue.
uint32_t crc_register(const bytes &b) {
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
        reg ^= byte;
        for (int i = 0; i < 8; ++i) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return ~reg;
}
constexpr uint32_t crc_residue = 0x2144DF1Cu;

uint32_t load(const uint32_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

// Runs the PLC until it has cycled `cycles` times (bounded), then stops it.
void run(const plc_test::Library &lib, uint32_t cycles) {
    auto *tick = lib.var<uint32_t>("__tick");
    ASSERT_EQ(lib.fn<decltype(startPLC)>("startPLC")(0, nullptr), 0);
    uint32_t target = load(tick) + cycles;
    ULONGLONG end = GetTickCount64() + 20'000;
    while (load(tick) < target && GetTickCount64() < end) Sleep(5);
    EXPECT_GE(load(tick), target) << "the PLC does not cycle";
    lib.fn<decltype(stopPLC)>("stopPLC")();
}

TEST(WindowsRetainFiles, EachSaveReplacesTheBackupWithThePreviousSave) {
    plc_test::TempWorkdir dir;
    plc_test::Library lib;
    const char *main_file = lib.var<const char>("rb_file");
    const char *backup_file = lib.var<const char>("rb_file_bckp");
    ASSERT_TRUE(main_file && backup_file);

    // First run: its first save finds no main file to move; its final save
    // (at the stop) moves the first one to the backup name.
    run(lib, 3);
    auto first_main = read_file(main_file);
    auto first_backup = read_file(backup_file);
    ASSERT_TRUE(first_main && first_backup);
    EXPECT_EQ(crc_register(*first_main), crc_residue);
    EXPECT_EQ(crc_register(*first_backup), crc_residue);

    // An older backup in the way: the next save must replace it.
    {
        std::ofstream stale(backup_file, std::ios::binary | std::ios::trunc);
        stale << "an older backup";
    }
    run(lib, 3);
    auto backup_now = read_file(backup_file);
    ASSERT_TRUE(backup_now);
    EXPECT_EQ(crc_register(*backup_now), crc_residue) << "the older backup was not replaced";
    auto main_now = read_file(main_file);
    ASSERT_TRUE(main_now);
    EXPECT_EQ(crc_register(*main_now), crc_residue) << "the main file is complete after the stop";
}

}  // namespace
