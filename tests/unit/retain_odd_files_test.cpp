// Odd things at the retain paths: a link to /dev/full or /dev/zero, a FIFO, a
// directory. The start refuses them at once with a message, restores the
// backup or the defaults, and returns; saves never rename or write through
// them. POSIX only (FIFOs, device links).
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "Res0.h"
#include "platform/sim.h"
#include "plc_veldra.h"
#include "retain_store.h"
#include "retain_test_files.h"
#include "sim_plc.h"

namespace fs = std::filesystem;

namespace {

using namespace plc_test;

constexpr int64_t start_ms = 1'700'000'000'000;

bytes edge_memories() {
    PLC_VELDRA &P = RES0__INSTANCE0;
    return {iec::read(P.F_TRIG1.WAS_LOW), iec::read(P.F_TRIG2.WAS_LOW), iec::read(P.F_TRIG3.WAS_LOW)};
}

// Whether the warnings from number `since` on hold `text`.
bool has_message(size_t since, const std::string &text) {
    const auto messages = log_messages(LOG_WARNING);
    for (size_t i = since; i < messages.size(); ++i)
        if (messages[i] == std::string(text.c_str(), text.size() + 1)) return true;
    return false;
}

// A fresh sim whose clock is well past the last save of an earlier start.
size_t fresh_sim() {
    static int64_t clock_ms = start_ms;
    clock_ms += 100'000;
    plc::sim::reset();
    plc::sim::set_wall_clock(clock_ms / 1000, 0);
    return log_messages(LOG_WARNING).size();
}

struct Odd {
    const char *what;
    std::function<void(const char *)> make;
};

const Odd odd_things[] = {
    {"link to /dev/full", [](const char *p) { fs::create_symlink("/dev/full", p); }},
    {"link to /dev/zero", [](const char *p) { fs::create_symlink("/dev/zero", p); }},
    {"FIFO", [](const char *p) { ASSERT_EQ(mkfifo(p, 0600), 0); }},
    {"directory", [](const char *p) { fs::create_directory(p); }},
};

// startPLC on another thread: a start that hangs fails the test instead of
// hanging it (the bound is generous: this asserts no timing).
bool started_in_time() {
    auto started = std::async(std::launch::async, [] { return startPLC(0, nullptr); });
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "startPLC did not return";
        std::_Exit(1);
    }
    return started.get() == 0;
}

TEST(RetainOddFiles, StartRefusesThemAtOnceAndUsesTheBackupOrDefaults) {
    const bytes backup_values = {0, 1, 0};
    for (const Odd &odd : odd_things) {
        for (bool backup : {true, false}) {
            SCOPED_TRACE(std::string(odd.what) + (backup ? ", valid backup" : ", no backup"));
            TempWorkdir dir;
            odd.make(rb_file);
            if (backup) write_file(rb_file_bckp, retain_file(3, {}, backup_values));
            const size_t since = fresh_sim();
            ASSERT_TRUE(started_in_time());
            EXPECT_EQ(edge_memories(), (backup ? backup_values : bytes{0, 0, 0}));
            EXPECT_TRUE(has_message(since, "RETAIN file ignored - not a regular file : retain_buffer_file"));
            EXPECT_EQ(has_message(since, "RETAIN memory invalid - defaults used"), !backup);

            // Saves neither write through the odd thing nor move it.
            testing::internal::CaptureStderr();
            plc::sim::cycle(20);
            plc::retain::wait_saved();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create retain file : retain_buffer_file\n");
            stopPLC();
            EXPECT_FALSE(fs::is_regular_file(rb_file)) << "the odd thing is still there";
            if (backup) {
                EXPECT_EQ(read_file(rb_file_bckp), retain_file(3, {}, backup_values)) << "the backup is kept";
            } else {
                EXPECT_FALSE(fs::exists(rb_file_bckp)) << "nothing was renamed";
            }
        }
    }
}

TEST(RetainOddFiles, AnOddBackupIsRefusedToo) {
    for (const Odd &odd : odd_things) {
        SCOPED_TRACE(odd.what);
        TempWorkdir dir;
        odd.make(rb_file_bckp);
        const size_t since = fresh_sim();
        ASSERT_TRUE(started_in_time());
        EXPECT_EQ(edge_memories(), (bytes{0, 0, 0}));
        EXPECT_TRUE(has_message(since, "RETAIN file ignored - not a regular file : retain_buffer_file.bak"));
        stopPLC();
        EXPECT_TRUE(fs::is_regular_file(rb_file)) << "the saves went to the main file";
    }
}

// A regular file far longer than a retain file is refused by its length,
// without being read through.
TEST(RetainOddFiles, AFileOfTheWrongLengthIsRefusedUnread) {
    TempWorkdir dir;
    write_file(rb_file, retain_file(3, {}, {1, 1, 1}));
    fs::resize_file(rb_file, std::uintmax_t{1} << 34);  // sparse: 16 GiB of zeros
    write_file(rb_file_bckp, retain_file(3, {}, {0, 1, 0}));
    fresh_sim();
    ASSERT_TRUE(started_in_time());
    EXPECT_EQ(edge_memories(), (bytes{0, 1, 0}));
    stopPLC();
}

}  // namespace

#endif  // !_WIN32
