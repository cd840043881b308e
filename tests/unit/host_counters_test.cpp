// What plc-host's log reader and debug session report: log messages
// overwritten before the reader could read them, message bytes shown
// escaped, and samples missed (cycles that published no sample while the
// debug thread was busy). All run on the library's entry points on the sim
// backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug_session.h"
#include "host_static_api.h"
#include "log_reader.h"
#include "plc_veldra.h"
#include "sim_plc.h"
#include "variable_names.h"

namespace {

using namespace std::chrono;

using plc_test::static_api;

TEST(HostLogReader, CountsTheMessagesOverwrittenBeforeItRead) {
    plc_test::SimPlc plc;
    const host::PlcApi api = static_api();
    // Far more INFO text than one ring holds, all logged before the reader
    // looks: the oldest numbers are gone, the newest are readable.
    const uint32_t logged = 1000;
    const std::string text(100, 'x');
    for (uint32_t i = 0; i < logged; ++i)
        ASSERT_EQ(LogMessage(LOG_INFO, const_cast<char *>(text.data()), static_cast<uint32_t>(text.size())), 1);
    const uint32_t before = GetLogCount(LOG_INFO);  // the runtime's own INFO messages too
    ASSERT_GE(before, logged);

    host::LogReader reader(api);
    reader.start(nullptr);
    reader.stop();  // reads everything there is before it returns

    EXPECT_GT(reader.lost(LOG_INFO), 0u);
    EXPECT_GT(reader.received(LOG_INFO), 0u);
    EXPECT_EQ(reader.lost(LOG_INFO) + reader.received(LOG_INFO), before) << "every number is read or counted lost";
    // What was read is the newest run of numbers, without a hole.
    std::vector<uint32_t> numbers;
    for (const auto &e : reader.history())
        if (e.level == LOG_INFO) numbers.push_back(e.number);
    ASSERT_EQ(numbers.size(), reader.received(LOG_INFO));
    EXPECT_EQ(numbers.back(), before - 1);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_EQ(numbers.front(), reader.lost(LOG_INFO));
    EXPECT_EQ(reader.lost(LOG_WARNING) + reader.lost(LOG_CRITICAL) + reader.lost(LOG_DEBUG), 0u);
}

TEST(HostLogReader, ShowsNonPrintableBytesEscaped) {
    plc_test::SimPlc plc;
    const host::PlcApi api = static_api();
    const char bytes[] = "tab\tline\nback\\slash\x01\xFF\0end";
    const std::string text(bytes, sizeof bytes - 1);
    ASSERT_EQ(LogMessage(LOG_DEBUG, const_cast<char *>(text.data()), static_cast<uint32_t>(text.size())), 1);

    host::LogReader reader(api);
    std::vector<std::string> shown;
    reader.start([&](const host::LogEntry &e) {
        if (e.level == LOG_DEBUG) shown.push_back(host::printable(e.text));
    });
    reader.stop();  // the listener ran on the reader's thread, now joined
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "tab\\tline\\nback\\\\slash\\x01\\xFF\\0end");
    EXPECT_EQ(reader.lost(LOG_DEBUG), 0u);
}

// A log whose first message has its number reserved but, for the first few
// reads, its record not yet written: the fresh ring's zero bytes read as an
// empty message 0 stamped tick 0 at 1970.
std::atomic<int> unwritten_reads{0};
uint32_t one_message(uint8_t level) { return level == LOG_WARNING ? 1 : 0; }
uint32_t late_message(uint8_t level, uint32_t index, char *buf, uint32_t max, uint32_t *tick, int32_t *sec,
                      int32_t *nsec) {
    if (level != LOG_WARNING || index != 0) return 0;
    if (unwritten_reads.fetch_add(1) < 3) {
        *tick = 0, *sec = 0, *nsec = 0;
        return 0;
    }
    *tick = 7, *sec = 1'700'000'000, *nsec = 5;
    std::memcpy(buf, "late", std::min<uint32_t>(max, 4));
    return 4;
}

TEST(HostLogReader, ARecordNotYetWrittenIsReadAgainNotTakenForAnEmptyMessage) {
    host::PlcApi api;
    api.GetLogCount = one_message;
    api.GetLogMessage = late_message;
    host::LogReader reader(api);
    std::vector<host::LogEntry> seen;
    reader.start([&](const host::LogEntry &e) { seen.push_back(e); });
    for (int i = 0; i < 500 && unwritten_reads.load() < 4; ++i) std::this_thread::sleep_for(milliseconds(10));
    reader.stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "late");
    EXPECT_EQ(seen[0].tick, 7u);
    EXPECT_EQ(reader.received(LOG_WARNING), 1u);
    EXPECT_EQ(reader.lost(LOG_WARNING), 0u);
}

// Three INFO messages whose middle one has its number reserved but its
// record not yet written while the newest is already readable: the walk from
// the newest breaks at the missing header. Its place is far inside the ring,
// so it is still to come, not overwritten.
std::atomic<int> middle_reads{0};
uint32_t three_messages(uint8_t level) { return level == LOG_INFO ? 3 : 0; }
uint32_t middle_late(uint8_t level, uint32_t index, char *buf, uint32_t max, uint32_t *tick, int32_t *sec,
                     int32_t *nsec) {
    if (level != LOG_INFO || index > 2) return 0;
    if (index == 1 && middle_reads.fetch_add(1) < 2) return 0;  // not found, nothing written
    *tick = 10 + index, *sec = 1'700'000'000, *nsec = 0;
    const char text = static_cast<char>('a' + index);
    if (max) *buf = text;
    return 1;
}

TEST(HostLogReader, AMessageStillBeingWrittenBehindANewerOneIsNotCountedOverwritten) {
    host::PlcApi api;
    api.GetLogCount = three_messages;
    api.GetLogMessage = middle_late;
    host::LogReader reader(api);
    std::vector<host::LogEntry> seen;
    reader.start([&](const host::LogEntry &e) { seen.push_back(e); });
    for (int i = 0; i < 500 && middle_reads.load() < 3; ++i) std::this_thread::sleep_for(milliseconds(10));
    reader.stop();
    EXPECT_EQ(reader.lost(LOG_INFO), 0u);
    ASSERT_EQ(reader.received(LOG_INFO), 3u);
    ASSERT_EQ(seen.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].number, i);
        EXPECT_EQ(seen[i].text, std::string(1, static_cast<char>('a' + i)));
    }
}

// A listener that holds the debug thread at its first sample until let go.
struct HeldListener {
    std::mutex m;
    std::condition_variable cv;
    int samples = 0;
    std::vector<uint32_t> ticks;
    bool released = false;

    void on_sample(uint32_t tick) {
        std::unique_lock lock(m);
        ++samples;
        ticks.push_back(tick);
        cv.notify_all();
        cv.wait_for(lock, seconds(10), [&] { return released; });
    }
    bool wait_samples(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, seconds(10), [&] { return samples >= n; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

TEST(HostDebugSession, CyclesWithoutASampleCountAsMissed) {
    plc_test::SimPlc plc;
    const host::PlcApi api = static_api();
    host::DebugSession session(api);
    session.trace(*host::find_variable("FLIP"));
    session.apply_now();
    HeldListener held;
    session.start([&](const host::Sample &s) { held.on_sample(s.tick); });

    plc.cycles(1);
    ASSERT_TRUE(held.wait_samples(1));
    // The debug thread sits in the listener: the buffer stays taken, and
    // these cycles publish nothing.
    const int skipped = 5;
    plc.cycles(skipped);
    held.release();
    // Bounded: one cycle at a time until the next sample is collected.
    for (int i = 0; i < 200 && session.samples() < 2; ++i) {
        plc.cycles(1);
        std::this_thread::sleep_for(milliseconds(5));
    }
    session.begin_stop();
    plc.stop();
    session.join();

    ASSERT_GE(session.samples(), 2u);
    EXPECT_EQ(session.malformed(), 0u);
    // Missed is the sum of the gaps between sample ticks; the held cycles
    // are among them (a cycle that came before the debug thread was back in
    // GetDebugData adds to the gap, on a busy machine).
    uint64_t gaps = 0;
    for (std::size_t i = 1; i < held.ticks.size(); ++i) gaps += held.ticks[i] - held.ticks[i - 1] - 1;
    EXPECT_EQ(session.missed(), gaps);
    ASSERT_GE(held.ticks.size(), 2u);
    EXPECT_GE(held.ticks[1] - held.ticks[0] - 1, static_cast<uint32_t>(skipped));
}

}  // namespace
