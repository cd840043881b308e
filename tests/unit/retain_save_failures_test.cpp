// Failed retain saves, through the sim backend's file faults: whichever file
// call of a save fails, the save does not count as complete, the next save
// does not rotate over the backup, the last good values stay restorable, and
// a run of failures is logged once, its end once more.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "retain_store.h"
#include "Res0.h"
#include "retain_test_files.h"
#include "sim_plc.h"

namespace {

using namespace plc_test;
using plc::platform::file_op;

constexpr int64_t start_ms = 1'700'000'000'000;
const std::string works_again("RETAIN save works again\0", 24);

std::vector<std::string> store_warnings() {
    std::vector<std::string> out;
    for (const std::string &m : log_messages(LOG_WARNING))
        if (m.rfind("RETAIN save", 0) == 0) out.push_back(m);
    return out;
}

bytes values_in(const bytes &file) { return bytes(file.begin() + 8, file.begin() + 11); }

struct Files {
    std::optional<bytes> main, backup;
};

Files files_now() { return {read_file(rb_file), read_file(rb_file_bckp)}; }

// After the PLC has stopped: what a start would restore from these files.
std::optional<bytes> restored_from(const Files &f) {
    TempWorkdir dir;
    if (f.main) write_file(rb_file, *f.main);
    if (f.backup) write_file(rb_file_bckp, *f.backup);
    return restore_from_workdir();
}

struct FailCase {
    file_op op;
    int error;
    const char *step;  // as the warning names it
};

TEST(RetainSaveFailures, AnyFailingCallKeepsTheLastGoodSaveRestorableAndIsSaidOnce) {
    const FailCase cases[] = {
        {file_op::replace, EACCES, "rename"},
        {file_op::create, ENOSPC, "create"},
        {file_op::write, ENOSPC, "write"},
        {file_op::write, EFBIG, "write"},
        {file_op::sync, EIO, "sync"},
        {file_op::close, EIO, "close"},
        {file_op::sync_directory, EIO, "directory sync"},
    };
    int64_t clock_ms = start_ms;
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.step + std::string(", error ") + std::to_string(c.error));
        clock_ms += 100'000;
        Files at_failure;
        bytes last_good;
        uint32_t warnings_before = 0;
        {
            SimPlc plc(clock_ms);
            warnings_before = static_cast<uint32_t>(store_warnings().size());
            plc.cycles(1);
            plc.cycles(1, 1001);  // two good saves: main and backup
            const bytes good_file = *read_file(rb_file);
            last_good = values_in(good_file);

            plc::sim::fail_file_calls(c.op, c.error);
            testing::internal::CaptureStderr();
            plc.cycles(1, 1001);
            plc.cycles(1, 1001);  // a second failure in the same run
            const std::string err = testing::internal::GetCapturedStderr();
            plc::sim::fail_file_calls(c.op, 0);
            at_failure = files_now();
            // A failed rename leaves the good save at the main name; any
            // later failure finds it moved to the backup and leaves it there.
            EXPECT_EQ(c.op == file_op::replace ? at_failure.main : at_failure.backup, good_file);
            auto warnings = store_warnings();
            ASSERT_EQ(warnings.size(), warnings_before + 1u) << "one warning for the run of failures";
            const std::string expected = "RETAIN save failed (" + std::string(c.step) + ", error " +
                                         std::to_string(c.error) + ") - last saved values kept";
            EXPECT_EQ(warnings.back(), std::string(expected.c_str(), expected.size() + 1));
            EXPECT_EQ(err.empty(), c.op != file_op::create) << err;

            plc.cycles(1, 1001);  // space is back
            warnings = store_warnings();
            ASSERT_EQ(warnings.size(), warnings_before + 2u);
            EXPECT_EQ(warnings.back(), works_again);
            auto main = read_file(rb_file);
            ASSERT_TRUE(main);
            EXPECT_EQ(reference_crc(*main), 0x2144DF1Cu);
            ASSERT_TRUE(read_file(rb_file_bckp));
            EXPECT_EQ(reference_crc(*read_file(rb_file_bckp)), 0x2144DF1Cu)
                << "the backup is a complete save after the recovery too";
        }
        // A save that failed only in its sync, close or directory sync left
        // a complete main file, which a start may take.
        const auto restored = restored_from(at_failure);
        ASSERT_TRUE(restored);
        const bool complete_main = at_failure.main && reference_crc(*at_failure.main) == 0x2144DF1Cu;
        EXPECT_TRUE(*restored == last_good || (complete_main && *restored == values_in(*at_failure.main)))
            << "the files left by the failures restore the last good save";
    }
}

// A disk that stays full: every save fails, the backup is never rotated
// away, and the last good values come back at the next start.
TEST(RetainSaveFailures, ADiskThatStaysFullNeverCostsTheBackup) {
    Files at_failure;
    bytes last_good;
    {
        SimPlc plc(start_ms);
        const size_t warnings_before = store_warnings().size();
        plc.cycles(1);
        last_good = values_in(*read_file(rb_file));
        const bytes good_file = *read_file(rb_file);
        plc::sim::fail_file_calls(file_op::write, ENOSPC);
        for (int i = 0; i < 5; ++i) {
            plc.cycles(1, 1001);
            EXPECT_EQ(read_file(rb_file_bckp), good_file) << "save " << i << " must not rotate over the backup";
        }
        plc.stop();  // the final save fails as well
        at_failure = files_now();
        EXPECT_EQ(store_warnings().size(), warnings_before + 1) << "said once for the whole run";
    }
    EXPECT_EQ(restored_from(at_failure), std::optional<bytes>(last_good));
}

// Saves on the writer thread: the PLC keeps cycling while a save hangs in
// its sync, saves asked for meanwhile fold into one with the newest values,
// and stopPLC returns only once the final save is on the disk.
TEST(RetainWriter, AHangingSaveNeitherHoldsTheCycleNorQueuesAndTheFinalSaveIsComplete) {
    SimPlc plc(start_ms);
    plc.cycles(1);
    plc::sim::record_file_calls(true);
    plc::sim::hold_file_calls(file_op::sync, true);
    plc::sim::cycle(1001);
    plc::sim::wait_file_call_held(file_op::sync);  // the writer hangs in this save's sync
    const uint32_t tick_before = __tick;
    for (int i = 0; i < 10; ++i) plc::sim::cycle(1001);  // each asks for a save
    EXPECT_EQ(__tick, tick_before + 10);
    auto count = [](file_op op) {
        int n = 0;
        for (const auto &c : plc::sim::file_calls()) n += c.op == op;
        return n;
    };
    EXPECT_EQ(count(file_op::close), 0) << "ten cycles ran while the first save hung in its sync";
    plc::sim::hold_file_calls(file_op::sync, false);
    plc::retain::wait_saved();
    EXPECT_EQ(count(file_op::create), 2) << "the first save, then one with the newest values";
    const bytes newest = {iec::read(RES0__INSTANCE0.F_TRIG1.WAS_LOW), iec::read(RES0__INSTANCE0.F_TRIG2.WAS_LOW),
                          iec::read(RES0__INSTANCE0.F_TRIG3.WAS_LOW)};
    EXPECT_EQ(values_in(*read_file(rb_file)), newest);
    plc::sim::record_file_calls(false);

    // The final save, into an empty directory: complete when stopPLC returns.
    std::filesystem::remove(rb_file);
    std::filesystem::remove(rb_file_bckp);
    plc::sim::advance_ms(5000);
    plc.stop();
    auto main = read_file(rb_file);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->size(), 15u);
    EXPECT_EQ(reference_crc(*main), 0x2144DF1Cu);
}

}  // namespace
