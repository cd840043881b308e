// The retain files of the real PLC_Veldra.dll on Windows, where rename does
// not replace an existing file: once the backup exists, a save's rename of the
// main file fails, the backup keeps the older save, and the main file is
// rewritten in place. Both files stay valid across stops and starts.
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

TEST(WindowsRetainFiles, BackupKeepsTheFirstRotatedSaveAndBothFilesStayValid) {
    plc_test::TempWorkdir dir;
    plc_test::Library lib;
    const char *main_file = lib.var<const char>("rb_file");
    const char *backup_file = lib.var<const char>("rb_file_bckp");
    ASSERT_TRUE(main_file && backup_file);

    // First run: its first save finds no main file to move; its final save
    // (at the stop) moves the first one to the backup name, as no backup
    // exists yet.
    run(lib, 3);
    auto first_main = read_file(main_file);
    auto first_backup = read_file(backup_file);
    ASSERT_TRUE(first_main && first_backup);
    EXPECT_EQ(crc_register(*first_main), crc_residue);
    EXPECT_EQ(crc_register(*first_backup), crc_residue);

    // Second run, longer than the save interval: every save finds the backup
    // there, its rename fails, and the main file is rewritten in place.
    run(lib, 75);  // 1.5 s at 20 ms: several saves, then the final one
    EXPECT_EQ(read_file(backup_file), first_backup) << "the backup keeps the older save";
    auto main_now = read_file(main_file);
    ASSERT_TRUE(main_now);
    EXPECT_EQ(crc_register(*main_now), crc_residue) << "the main file is complete after the stop";

    // A third start restores from the valid main file and goes on the same way.
    run(lib, 3);
    EXPECT_EQ(read_file(backup_file), first_backup);
    auto main_last = read_file(main_file);
    ASSERT_TRUE(main_last);
    EXPECT_EQ(crc_register(*main_last), crc_residue);
}

}  // namespace
