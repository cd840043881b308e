// The retain file store: the checksum, the exact bytes of a saved file, the
// judgement of the files found at start-up, save pacing on the sim clock, and
// the failures (a main file that cannot be created, a failed allocation).
// Every test runs in a temporary working directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include "Res0.h"
#include "platform/sim.h"
#include "retain_store.h"
#include "retain_test_files.h"
#include "runtime.h"
#include "sim_plc.h"
#include "temp_workdir.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

using namespace plc_test;

PLC_VELDRA &P = RES0__INSTANCE0;
constexpr int64_t start_ms = 1'700'000'000'000;

bytes edge_memories() {
    return {iec::read(P.F_TRIG1.WAS_LOW), iec::read(P.F_TRIG2.WAS_LOW), iec::read(P.F_TRIG3.WAS_LOW)};
}

const std::string retain_warning("RETAIN memory invalid - defaults used\0", 38);

TEST(Crc32, StandardCheckValuesAndContinuation) {
    struct Case {
        std::string text;
        uint32_t crc;
    };
    const Case cases[] = {{"", 0},
                          {"a", 0xE8B7BE43u},
                          {"abc", 0x352441C2u},
                          {"123456789", 0xCBF43926u},
                          {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
    for (const Case &c : cases) {
        EXPECT_EQ(GenerateCRC32Sum(c.text.data(), static_cast<uint32_t>(c.text.size()), 0), c.crc) << c.text;
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            uint32_t first = GenerateCRC32Sum(c.text.data(), static_cast<uint32_t>(cut), 0);
            uint32_t both = GenerateCRC32Sum(c.text.data() + cut, static_cast<uint32_t>(c.text.size() - cut), first);
            EXPECT_EQ(both, c.crc) << c.text << " cut at " << cut;
        }
    }
    // Any sequence followed by its own CRC-32, little-endian, has the residue.
    bytes data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    append_le32(data, 0xCBF43926u);
    EXPECT_EQ(GenerateCRC32Sum(data.data(), static_cast<uint32_t>(data.size()), 0), 0x2144DF1Cu);
}

// The first cycle of a fresh start saves; the edge memories after cycle 1 of
// PLC_VELDRA are TRUE, FALSE, TRUE (an output is running).
TEST(RetainFile, ExactBytesOfASave) {
    struct Case {
        const char *id;
        bytes hash;
    };
    const Case cases[] = {
        {"0a1B", {0x0A, 0x1B}},
        {nullptr, {}},
        {"0a1B7", {0x0A, 0x1B}},  // an odd last character is ignored
        {"zz1f", {0x00, 0x1F}},   // a pair that is no number gives 0
        // Each byte is read from the text at its pair on: leading blanks are
        // skipped and the two digits after them count, past the pair's end.
        {" 1AB", {0x1A, 0xAB}},
    };
    int64_t start = start_ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "null PLC_ID");
        std::string id = c.id ? c.id : "";
        PLC_ID = c.id ? id.data() : nullptr;
        // Each start well after the last save, which survives a stop.
        start += 10'000;
        plc_test::SimPlc plc(start);
        plc.cycles(1);
        auto saved = read_file(rb_file);
        ASSERT_TRUE(saved);
        bytes expected = {3, 0, 0, 0, static_cast<uint8_t>(c.hash.size()), 0, 0, 0};
        expected.insert(expected.end(), c.hash.begin(), c.hash.end());
        expected.insert(expected.end(), {1, 0, 1});
        append_le32(expected, reference_crc(expected));
        EXPECT_EQ(*saved, expected);
        EXPECT_EQ(saved->size(), 15 + c.hash.size());
        EXPECT_EQ(reference_crc(*saved), 0x2144DF1Cu);
        EXPECT_EQ(retain_info.header_offset, 8 + c.hash.size());
        plc.stop();
        PLC_ID = nullptr;
    }
}

// Files found at start-up. The main file holds TRUE, FALSE, TRUE (saved
// during an output), the backup FALSE, TRUE, FALSE (saved during an
// interlude); the defaults are all FALSE.
TEST(RetainFile, StartUpJudgesMainFileThenBackup) {
    const bytes id = {0x0A, 0x1B};
    const bytes main_values = {1, 0, 1}, backup_values = {0, 1, 0}, defaults = {0, 0, 0};
    const bytes good_main = retain_file(3, id, main_values);
    const bytes good_backup = retain_file(3, id, backup_values);
    bytes short_main = good_main;
    short_main.pop_back();
    bytes damaged_main = good_main;
    damaged_main[9] ^= 0x40;

    struct Case {
        const char *what;
        std::optional<bytes> main, backup;
        bytes restored;
        bool warning;
        const char *id = "0a1B";
    };
    const Case cases[] = {
        {"no files", std::nullopt, std::nullopt, defaults, true},
        {"valid main", good_main, good_backup, main_values, false},
        {"empty main", bytes{}, std::nullopt, defaults, true},
        {"main cut short by one byte", short_main, std::nullopt, defaults, true},
        {"main cut short, backup valid", short_main, good_backup, backup_values, false},
        {"four zero bytes", bytes{0, 0, 0, 0}, std::nullopt, defaults, true},
        {"header without room for its hash", [] {
             bytes f = {3, 0, 0, 0, 2, 0, 0, 0};
             append_le32(f, reference_crc(f));
             return f;
         }(),
         std::nullopt, defaults, true},
        {"four zero bytes, null identifier", bytes{0, 0, 0, 0}, std::nullopt, defaults, true, nullptr},
        {"null identifier, hash size 0", retain_file(3, {}, main_values), std::nullopt, main_values, false, nullptr},
        {"other identifier", retain_file(3, {0x0A, 0x1C}, main_values), std::nullopt, defaults, true},
        {"other identifier, backup valid", retain_file(3, {0x0B, 0x1B}, main_values), good_backup, backup_values,
         false},
        {"other hash size", retain_file(3, {0x0A, 0x1B, 0x00}, main_values), std::nullopt, defaults, true},
        {"hash size larger than the file", [&] {
             bytes f = {3, 0, 0, 0, 200, 0, 0, 0, 0x0A, 0x1B};
             append_le32(f, reference_crc(f));
             return f;
         }(),
         std::nullopt, defaults, true},
        {"other recorded retain size", retain_file(7, id, main_values), std::nullopt, main_values, false},
        {"fewer values than retained: the rest keeps its initial value", retain_file(1, id, {1}), std::nullopt,
         {1, 0, 0}, false},
        // The length must fit the values the file records or those retained now.
        {"more values than recorded or retained", retain_file(3, id, {1, 0, 1, 1}), std::nullopt, defaults, true},
        {"length fits neither, backup valid", retain_file(2, id, {1, 0, 1, 1}), good_backup, backup_values, false},
        {"damaged main, backup valid", damaged_main, good_backup, backup_values, false},
        {"both damaged", damaged_main, short_main, defaults, true},
        {"main missing, backup valid", std::nullopt, good_backup, backup_values, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plc_test::TempWorkdir dir;
        if (c.main) write_file(rb_file, *c.main);
        if (c.backup) write_file(rb_file_bckp, *c.backup);
        std::string text = c.id ? c.id : "";
        PLC_ID = c.id ? text.data() : nullptr;
        plc::sim::reset();
        plc::sim::set_wall_clock(start_ms / 1000, 0);
        uint32_t warnings_before = GetLogCount(LOG_WARNING);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        EXPECT_EQ(edge_memories(), c.restored);
        EXPECT_EQ(retain_buffer, nullptr) << "no file stays open after the recall";
        auto warnings = log_messages(LOG_WARNING);
        ASSERT_EQ(warnings.size(), warnings_before + (c.warning ? 1u : 0u));
        if (c.warning) {
            EXPECT_EQ(warnings.back(), retain_warning);
        }
        stopPLC();
        PLC_ID = nullptr;
    }
}

// A start that restored from the backup removes the rejected main file, so
// its first save keeps the backup: a crash during that save still finds it.
TEST(RetainFile, FirstSaveAfterRecoveryKeepsTheBackup) {
    plc_test::TempWorkdir dir;
    const bytes good_backup = retain_file(3, {}, {0, 1, 0});
    write_file(rb_file, {1, 2, 3});
    write_file(rb_file_bckp, good_backup);
    plc::sim::reset();
    plc::sim::set_wall_clock(start_ms / 1000, 0);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(edge_memories(), (bytes{0, 1, 0}));
    EXPECT_FALSE(fs::exists(rb_file)) << "the rejected main file is set aside at start";
    plc::sim::cycle(20);
    plc::retain::wait_saved();
    EXPECT_EQ(read_file(rb_file_bckp), good_backup) << "the first save must not rotate over the valid backup";
    ASSERT_TRUE(read_file(rb_file));
    EXPECT_EQ(reference_crc(*read_file(rb_file)), 0x2144DF1Cu);
    plc::sim::cycle(1001);
    plc::retain::wait_saved();
    EXPECT_EQ(read_file(rb_file_bckp)->size(), 15u);
    EXPECT_NE(read_file(rb_file_bckp), good_backup) << "later saves rotate as usual";
    stopPLC();
}

// Whether a cycle saves, told by the main file reappearing after the test
// removed it (the rename then has nothing to move).
bool saves(const std::function<void()> &step) {
    fs::remove(rb_file);
    step();
    return fs::exists(rb_file);
}

TEST(RetainPacing, AtMostOneSaveInMoreThanASecondAndAlwaysAtShutdown) {
    plc_test::SimPlc plc(start_ms);
    auto at = [](int64_t ms_after_start) {
        return [ms_after_start] {
            int64_t t = start_ms + ms_after_start;
            plc::sim::set_wall_clock(t / 1000, static_cast<int32_t>(t % 1000));
            plc::sim::cycle(0);
            plc::retain::wait_saved();
        };
    };
    struct Step {
        const char *what;
        int64_t ms;
        bool saves;
    };
    const Step steps[] = {
        {"first cycle", 20, true},
        {"0.5 s later", 520, false},
        {"exactly 1.0 s after the last save", 1020, false},
        {"1.001 s after", 1021, true},
        {"clock set back 5 s", 1021 - 5000, false},
        {"still behind the last save", 500, false},
        {"exactly 1.0 s after the last save again", 2021, false},
        {"past it by more than 1 s", 2022, true},
        {"0.999 s later", 3021, false},
    };
    for (const Step &s : steps) EXPECT_EQ(saves(at(s.ms)), s.saves) << s.what;
    EXPECT_TRUE(saves([&] { plc.stop(); })) << "the final cycle saves regardless of the time";
}

// The writer thread sleeps until a save is handed over (or the stop comes):
// cycles with no save due, however much time passes, never wake it, so the
// library's CPU per cycle is the PLC thread's alone.
TEST(RetainWriter, WakesOnlyForAHandOverAndForTheStop) {
    plc_test::SimPlc plc(start_ms);
    auto at = [](int64_t ms_after_start) {
        const int64_t t = start_ms + ms_after_start;
        plc::sim::set_wall_clock(t / 1000, static_cast<int32_t>(t % 1000));
        plc::sim::cycle(0);
        plc::retain::wait_saved();
    };
    at(20);  // the first cycle saves
    const uint64_t after_first = plc::retain::writer_wake_count();
    EXPECT_GE(after_first, 1u);
    for (int ms = 40; ms <= 1000; ms += 20) at(ms);  // no save due
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // real time too: a polling writer shows
    EXPECT_EQ(plc::retain::writer_wake_count(), after_first) << "woken with no save handed over";
    EXPECT_TRUE(saves([&] { at(1100); }));
    EXPECT_EQ(plc::retain::writer_wake_count(), after_first + 1) << "one wake-up per hand-over";
    EXPECT_TRUE(saves([&] { plc.stop(); })) << "the final save, written before the stop returns";
    // The stop's final save is one more hand-over, and its close one more
    // wake-up (the two fold into one when the writer was not back asleep).
    EXPECT_GE(plc::retain::writer_wake_count(), after_first + 2) << "the stop's wake-up, the final save with it";
    EXPECT_LE(plc::retain::writer_wake_count(), after_first + 3);
}

TEST(RetainPacing, NothingRetainedNeverCreatesAFile) {
    iec::Cell<iec::BOOL> plain{1, VAR_FLAG_DEBUG};
    const variable_descriptor rows[] = {{&plain, TYPE_BOOL}};
    plc::use_variable_table(rows);
    {
        plc_test::SimPlc plc(start_ms);
        EXPECT_EQ(retain_info.retain_size, 0u);
        EXPECT_EQ(RetainSaveNeeded(), 0);
        plc.cycles(3, 1500);
        plc.stop();
        EXPECT_FALSE(fs::exists(rb_file));
        EXPECT_FALSE(fs::exists(rb_file_bckp));
        EXPECT_TRUE(log_messages(LOG_WARNING).empty()) << "nothing to restore is no failure";
    }
    plc::use_variable_table({});
}

// A directory under the main file's name: it is never opened as a file nor
// moved over the backup, not even by root.
TEST(RetainFailures, MainFileThatCannotBeCreatedIsReportedAndRetried) {
    plc_test::SimPlc plc(start_ms);
    write_file(rb_file_bckp, retain_file(3, {}, {0, 1, 0}));
    fs::create_directory(rb_file);
    testing::internal::CaptureStderr();
    plc.cycles(1, 20);      // due: fails
    plc.cycles(1, 500);     // not due yet
    plc.cycles(1, 501);     // due again: fails again
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Failed to create retain file : retain_buffer_file\n"
              "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_TRUE(fs::is_directory(rb_file));
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(3, {}, {0, 1, 0})) << "the backup is kept";
    fs::remove(rb_file);
    plc.cycles(1, 1001);
    auto saved = read_file(rb_file);
    ASSERT_TRUE(saved) << "the next due save creates the file";
    EXPECT_EQ(saved->size(), 15u);
    EXPECT_EQ(reference_crc(*saved), 0x2144DF1Cu);
}

TEST(RetainFailures, FailedIdentifierAllocationStartsAsWithoutIdentifier) {
    std::string text = "0a1B";
    PLC_ID = text.data();
    plc::retain::fail_next_hash_allocation();
    {
        plc_test::SimPlc plc(start_ms);
        EXPECT_EQ(retain_info.hash_size, 0u);
        EXPECT_EQ(retain_info.header_offset, 8u);
        EXPECT_EQ(log_messages(LOG_CRITICAL).size(), 1u) << "the failure is logged";
        plc.cycles(1);
        auto saved = read_file(rb_file);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->size(), 15u);
    }
    PLC_ID = nullptr;
}

// CheckFilehash is exported: called with no file open (before a start, or
// after the start-up check closed it) it finds no file to judge.
TEST(RetainFailures, CheckFilehashWithNoFileOpenSaysInvalid) {
    ASSERT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(CheckFilehash(), 0);
    {
        plc_test::SimPlc plc(start_ms);
        plc.cycles(1);
        ASSERT_EQ(retain_buffer, nullptr) << "the start-up check closes its file";
        EXPECT_EQ(CheckFilehash(), 0);
    }
}

}  // namespace
