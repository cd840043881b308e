// A reader racing the first writer after ResetLogCount.
//
// Before the reset the level holds one message of 16000 'a' bytes as number
// 0; after it the writer logs 16000 'b' bytes, which land at the same place
// with the same number and the same size. While that copy runs, the reader
// polls number 0: it must see "not found" or the new message, never the old
// record, whose header still lies where the new one is about to go. The
// reader checks the last byte, which the new copy writes last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "plc_veldra.h"

namespace {

using clock_type = std::chrono::steady_clock;

TEST(LogResetRace, FirstMessageAfterAResetIsNeverTheOneBeforeIt) {
    constexpr uint32_t size = 16000;
    // As many rounds as fit the budget (fewer under a sanitizer), and never
    // fewer than enough to show anything, however slow the machine; a round
    // that takes longer than the limit fails the test instead of hanging it.
    constexpr int rounds = 50'000, fewest_rounds = 101;
    const auto budget_end = clock_type::now() + std::chrono::milliseconds(1500);
    const auto deadline = budget_end + std::chrono::seconds(60);
    std::atomic<int> last_round{rounds - 1};
    const std::vector<char> a(size, 'a'), b(size, 'b');
    std::atomic<int> phase{-1};  // round whose new message is being logged
    std::atomic<int> seen{-1};   // round whose new message the reader has found
    std::atomic<bool> timed_out{false};
    int old_found = 0;

    std::thread reader([&] {
        std::vector<char> buf(size);
        for (int i = 0; i <= last_round.load() && !timed_out.load(); ++i) {
            while (phase.load(std::memory_order_acquire) != i && i <= last_round.load())
                if (clock_type::now() > deadline) return timed_out.store(true);
            if (i > last_round.load()) return;
            for (;;) {
                uint32_t tick;
                int32_t sec, nsec;
                buf[size - 1] = 0;
                if (GetLogMessage(LOG_DEBUG, 0, buf.data(), size, &tick, &sec, &nsec) != 0) {
                    if (buf[size - 1] == 'b') break;
                    ++old_found;
                }
                if (clock_type::now() > deadline) return timed_out.store(true);
            }
            seen.store(i, std::memory_order_release);
        }
    });
    int done = 0;
    for (int i = 0; i < rounds && !timed_out.load(); ++i, ++done) {
        if (i >= fewest_rounds && clock_type::now() > budget_end) {
            last_round.store(i - 1);
            break;
        }
        EXPECT_EQ(LogMessage(LOG_DEBUG, a.data(), size), 1);
        ResetLogCount();
        phase.store(i, std::memory_order_release);
        EXPECT_EQ(LogMessage(LOG_DEBUG, b.data(), size), 1);
        while (seen.load(std::memory_order_acquire) != i && !timed_out.load())
            if (clock_type::now() > deadline) timed_out.store(true);
        ResetLogCount();
    }
    reader.join();
    EXPECT_GT(done, 100) << "too few rounds to show anything";
    EXPECT_FALSE(timed_out.load()) << "the reader never found a message logged after the reset";
    EXPECT_EQ(old_found, 0) << "times the message from before the reset was read as the new one";
}

}  // namespace
