// Once-a-minute counting of the Modbus server's frequent lines: the first
// event of an address said at once, the rest counted into one line when the
// minute is over, a steady poller one line a minute, a quiet address said at
// once again, addresses counted apart.
#include <gtest/gtest.h>

#include "modbus_notice_tally.h"

namespace {

using host::modbus::address_of;
using host::modbus::NoticeTally;
using namespace std::chrono_literals;

TEST(ModbusNoticeTally, FirstSaidAtOnceTheRestCountedIntoOneLineAMinute) {
    NoticeTally tally;
    const auto t0 = NoticeTally::Clock::time_point{} + 1h;
    EXPECT_TRUE(tally.note("127.0.0.1", t0));
    EXPECT_FALSE(tally.next()) << "nothing counted yet";
    for (int i = 1; i < 120; ++i) EXPECT_FALSE(tally.note("127.0.0.1", t0 + i * 400ms));
    EXPECT_TRUE(tally.note("10.0.0.7", t0 + 5s)) << "another address is counted apart";
    ASSERT_TRUE(tally.next());
    EXPECT_EQ(*tally.next(), t0 + 1min);
    EXPECT_TRUE(tally.due(t0 + 59s).empty());
    auto due = tally.due(t0 + 1min);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].key, "127.0.0.1");
    EXPECT_EQ(due[0].count, 120u) << "every connection of the minute, the one said at once included";
    EXPECT_EQ(due[0].unsaid, 119u);

    // Still polling: counted, one line for the next minute.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(tally.note("127.0.0.1", t0 + 1min + 1s + i * 1s));
    due = tally.due(t0 + 2min);
    ASSERT_EQ(due.size(), 1u) << "10.0.0.7's window ended with nothing unsaid: no line for it";
    EXPECT_EQ(due[0].key, "127.0.0.1");
    EXPECT_EQ(due[0].count, 30u);
    EXPECT_TRUE(tally.due(t0 + 3min).empty()) << "the poller stopped: nothing to say";
    EXPECT_FALSE(tally.next());
}

TEST(ModbusNoticeTally, AQuietMinuteForgetsTheAddress) {
    NoticeTally tally;
    const auto t0 = NoticeTally::Clock::time_point{} + 1h;
    EXPECT_TRUE(tally.note("127.0.0.1", t0));
    EXPECT_TRUE(tally.due(t0 + 1min).empty()) << "one connection, said already";
    EXPECT_TRUE(tally.note("127.0.0.1", t0 + 3min)) << "said at once again";
    EXPECT_FALSE(tally.note("127.0.0.1", t0 + 3min + 1s));
    // Counted in a window that is over before due() ran: still reported.
    EXPECT_FALSE(tally.note("127.0.0.1", t0 + 4min + 5s));
    auto due = tally.due(t0 + 4min + 6s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 3u);
}

TEST(ModbusNoticeTally, AddressOfAPeer) {
    EXPECT_EQ(address_of("127.0.0.1:40312"), "127.0.0.1");
    EXPECT_EQ(address_of("[::1]:40312"), "[::1]");
    EXPECT_EQ(address_of("[fe80::1%eth0]:502"), "[fe80::1%eth0]");
}

}  // namespace
