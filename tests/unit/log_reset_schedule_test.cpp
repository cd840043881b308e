// ResetLogCount against a reader, step by step through the schedule points of
// the log rings (schedule_points.h).
//
// Before each case the level holds message 0 of `size` 'a' bytes. The case
// then resets the level and a writer logs message 0 again, `size` 'b' bytes:
// the new record lands exactly where the old one lies, with the same number
// and size, so only the reset's fill tells the two apart. Each case puts the
// reset and the new writer at another point of a reader's walk, and the
// reader must find the new message or nothing, never the old one. A reset
// that published its cursor before its fill (or without it) would let the
// reader of these schedules take the old record.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"

namespace {

constexpr uint32_t size = 3000;
constexpr uint8_t level = LOG_INFO;

// What one GetLogMessage of message 0 found.
enum class found { nothing, old_message, new_message, other };

found read_message_0() {
    std::vector<char> buf(size, 0);
    uint32_t tick;
    int32_t sec, nsec;
    uint32_t got = GetLogMessage(level, 0, buf.data(), size, &tick, &sec, &nsec);
    if (got == 0) return found::nothing;
    if (got != size) return found::other;
    if (buf == std::vector<char>(size, 'a')) return found::old_message;
    if (buf == std::vector<char>(size, 'b')) return found::new_message;
    return found::other;
}

std::string name(found f) {
    switch (f) {
        case found::nothing: return "nothing";
        case found::old_message: return "the message from before the reset";
        case found::new_message: return "the new message";
        case found::other: return "torn bytes";
    }
    return "?";
}

// ---- the hook: a step to run once at a given point -----------------------------------

std::mutex m;
std::condition_variable cv;
plc::schedule_point armed_point;
bool armed = false;
void (*armed_step)() = nullptr;

// A writer thread held at its reservation until released.
bool writer_held = false, writer_release = false;

void hook(plc::schedule_point point) {
    std::unique_lock lock(m);
    if (!armed || point != armed_point) return;
    armed = false;
    if (point == plc::schedule_point::log_writer_reserved) {
        // Hold this writer between its reservation and its first byte.
        writer_held = true;
        cv.notify_all();
        cv.wait(lock, [] { return writer_release; });
        return;
    }
    void (*step)() = armed_step;
    lock.unlock();
    step();
}

void arm(plc::schedule_point point, void (*step)()) {
    std::lock_guard lock(m);
    armed_point = point;
    armed_step = step;
    armed = true;
    writer_held = writer_release = false;
}

const std::vector<char> new_bytes(size, 'b');

void reset_then_write_new() {
    ResetLogCount();
    EXPECT_EQ(LogMessage(level, new_bytes.data(), size), 1);
}

// The writer of the new message on a thread of its own, held at its
// reservation; returns once it is held.
std::thread reset_then_hold_writer() {
    ResetLogCount();
    arm(plc::schedule_point::log_writer_reserved, nullptr);
    std::thread writer([] { EXPECT_EQ(LogMessage(level, new_bytes.data(), size), 1); });
    std::unique_lock lock(m);
    cv.wait(lock, [] { return writer_held; });
    return writer;
}

void release_writer(std::thread &writer) {
    {
        std::lock_guard lock(m);
        writer_release = true;
    }
    cv.notify_all();
    writer.join();
}

std::thread held_writer;
void reset_and_hold_writer_step() { held_writer = reset_then_hold_writer(); }

class LogResetSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        plc::sim::set_schedule_hook(hook);
        ResetLogCount();
        const std::vector<char> old_bytes(size, 'a');
        ASSERT_EQ(LogMessage(level, old_bytes.data(), size), 1);
        ASSERT_EQ(read_message_0(), found::old_message);
    }
    void TearDown() override {
        plc::sim::set_schedule_hook(nullptr);
        ResetLogCount();
    }
};

TEST_F(LogResetSchedule, AReaderAfterTheResetNeverTakesTheOldRecordForTheNewOne) {
    // The writer has reserved message 0 and written nothing yet.
    std::thread writer = reset_then_hold_writer();
    EXPECT_EQ(GetLogCount(level), 1u);
    found while_held = read_message_0();
    EXPECT_EQ(while_held, found::nothing) << name(while_held);
    release_writer(writer);
    EXPECT_EQ(read_message_0(), found::new_message);
}

struct ReaderCase {
    const char *what;
    plc::schedule_point point;  // where the reader is when the reset comes
    bool hold_writer;           // the new writer is held at its reservation
};

void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.what; }

class LogResetDuringARead : public LogResetSchedule, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(LogResetDuringARead, FindsTheNewMessageOrNothingNeverTheOldOne) {
    const ReaderCase &c = GetParam();
    arm(c.point, c.hold_writer ? reset_and_hold_writer_step : reset_then_write_new);
    found during = read_message_0();
    EXPECT_TRUE(during == found::nothing || during == found::new_message) << name(during);
    if (c.hold_writer) {
        EXPECT_NE(read_message_0(), found::old_message) << "a read while the writer is held";
        release_writer(held_writer);
    }
    EXPECT_EQ(read_message_0(), found::new_message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogResetDuringARead,
    ::testing::Values(
        ReaderCase{"between the cursor halves, writer done", plc::schedule_point::log_reader_between_cursor_halves,
                   false},
        ReaderCase{"between the cursor halves, writer held", plc::schedule_point::log_reader_between_cursor_halves,
                   true},
        ReaderCase{"after the cursor, writer done", plc::schedule_point::log_reader_cursor_read, false},
        ReaderCase{"after the cursor, writer held", plc::schedule_point::log_reader_cursor_read, true}),
    [](const auto &info) {
        std::string s = info.param.what;
        std::string out;
        for (char ch : s)
            if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
        return out;
    });

}  // namespace
