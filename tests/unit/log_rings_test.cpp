// log_rings_test.cpp - the log rings through their four exported functions,
// as a table of cases: a sequence of LogMessage / ResetLogCount calls, then
// the counts of every level and a set of reads with what each must return.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "runtime.h"

namespace {

constexpr int32_t base_seconds = 1'700'000'000;
constexpr char too_big_text[] = "Logging error : message too big";

// Message bytes: every byte has its top bit set, so no four of them ever read
// as a small message number, and `seed` tells messages apart.
std::string pattern(uint32_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>(0x80 | ((seed * 37 + i * 7 + i / 128) & 0x7F));
    return s;
}

// One call in a case's sequence. Each call is stamped with its own tick and
// wall clock (see stamp_of), so a read can tell which call stored a record.
struct Op {
    enum Kind { log, reset } kind;
    uint8_t level = 0;
    std::string bytes;
    int result = 1;      // expected LogMessage result
    uint32_t size = 0;   // with `bytes` empty: pass this size (a null pointer is never read)
};

Op log_op(uint8_t level, std::string bytes, int result = 1) {
    return Op{Op::log, level, std::move(bytes), result, 0};
}
Op oversize_op(uint8_t level, uint32_t size) { return Op{Op::log, level, {}, 0, size}; }
Op reset_op() { return Op{Op::reset, 0, {}, 1, 0}; }

struct Stamp {
    uint32_t tick;
    int32_t sec;
    int32_t nsec;
};
Stamp stamp_of(size_t op) {
    auto i = static_cast<int32_t>(op);
    return {100 + static_cast<uint32_t>(op), base_seconds + i, (i * 7 % 1000) * 1'000'000};
}

// A read and what it must return. `from_op` < 0: not found, nothing written.
// Otherwise the record stored by that op: the result, the first
// min(capacity, size) bytes of its message from byte `skip` on (bytes before
// `skip` have been overwritten by newer records), and its stamp.
struct Read {
    uint8_t level;
    uint32_t number;
    int from_op;
    uint32_t capacity = 20000;
    uint32_t skip = 0;
    bool too_big_notice = false;  // the record is the notice of a refused message
};
Read missing(uint8_t level, uint32_t number) { return Read{level, number, -1}; }

struct Case {
    const char *name;
    std::vector<Op> ops;
    std::vector<uint32_t> counts;  // levels 0..3
    std::vector<Read> reads;
};

std::vector<Op> same_size(uint8_t level, uint32_t count, uint32_t size) {
    std::vector<Op> ops;
    for (uint32_t i = 0; i < count; ++i) ops.push_back(log_op(level, pattern(size, i)));
    return ops;
}
std::vector<Op> concat(std::vector<Op> a, const std::vector<Op> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Forty records of 1000 + 20 bytes at LOG_DEBUG: the cursor ends at 8032.
// Records 24..39 are whole; record 23's header (at 8076) has survived but only
// its last 44 message bytes have (record 39 covers 7012..8031); record 22's
// header lies inside record 39's bytes, so the chain ends there.
std::vector<Read> lapped_reads(uint8_t level, int first_op) {
    std::vector<Read> reads{missing(level, 0), missing(level, 21), missing(level, 22),
                            Read{level, 23, first_op + 23, 20000, 956}};
    for (uint32_t n = 24; n < 40; ++n) reads.push_back(Read{level, n, first_op + static_cast<int>(n)});
    reads.push_back(missing(level, 40));
    return reads;
}

const Case cases[] = {
    {"EmptyAfterLoad", {}, {0, 0, 0, 0},
     {missing(0, 0), missing(1, 0), missing(2, 0), missing(3, 0), missing(2, 1), missing(3, 0xFFFFFFFF)}},
    {"LargestMessageStored", {log_op(LOG_INFO, pattern(16363, 1))}, {0, 0, 1, 0},
     {Read{LOG_INFO, 0, 0}, missing(LOG_INFO, 1), missing(LOG_CRITICAL, 0)}},
    {"OneByteTooBigRefusedWithNotice", {log_op(LOG_INFO, pattern(16364, 1), 0)}, {1, 0, 0, 0},
     {missing(LOG_INFO, 0), Read{LOG_CRITICAL, 0, 0, 20000, 0, true}}},
    {"HugeSizeRefusedWithNotice", {oversize_op(LOG_DEBUG, 0xFFFFFFFF)}, {1, 0, 0, 0},
     {missing(LOG_DEBUG, 0), Read{LOG_CRITICAL, 0, 0, 20000, 0, true}}},
    {"NoticeTakesTheNextCriticalNumber",
     {log_op(LOG_CRITICAL, pattern(10, 1)), log_op(LOG_WARNING, pattern(20000, 2), 0)}, {2, 0, 0, 0},
     {Read{LOG_CRITICAL, 0, 0}, Read{LOG_CRITICAL, 1, 1, 20000, 0, true}, missing(LOG_WARNING, 0)}},
    // Offset 16040, then 1000 message bytes: 344 at the end, 656 from 0. The
    // new record covers 0..675, the first message bytes of record 0.
    {"MessageStraddlesRingEnd", concat(same_size(LOG_WARNING, 2, 8000), {log_op(LOG_WARNING, pattern(1000, 9))}),
     {0, 3, 0, 0},
     {Read{LOG_WARNING, 2, 2}, Read{LOG_WARNING, 1, 1}, Read{LOG_WARNING, 0, 0, 20000, 676}}},
    // Offset 16040, then 330 message bytes: the header at 16370 runs 14 bytes
    // to the end and 6 from 0.
    {"HeaderStraddlesRingEnd", concat(same_size(LOG_WARNING, 2, 8000), {log_op(LOG_WARNING, pattern(330, 9))}),
     {0, 3, 0, 0},
     {Read{LOG_WARNING, 2, 2}, Read{LOG_WARNING, 1, 1}, Read{LOG_WARNING, 0, 0, 20000, 6}}},
    {"EmptyMessageCountsAndCarriesItsStamp", {log_op(LOG_WARNING, ""), log_op(LOG_WARNING, pattern(5, 1))},
     {0, 2, 0, 0}, {Read{LOG_WARNING, 0, 0}, Read{LOG_WARNING, 1, 1}}},
    {"EmptyAfterReset",
     {log_op(LOG_CRITICAL, pattern(10, 1)), log_op(LOG_INFO, pattern(10, 2)), log_op(LOG_DEBUG, pattern(10, 3)),
      reset_op()},
     {0, 0, 0, 0}, {missing(0, 0), missing(2, 0), missing(3, 0), missing(2, 1)}},
    {"NumbersRestartAfterReset",
     {log_op(LOG_INFO, pattern(10, 1)), log_op(LOG_INFO, pattern(30, 2)), reset_op(),
      log_op(LOG_INFO, pattern(7, 3))},
     {0, 0, 1, 0}, {Read{LOG_INFO, 0, 3}, missing(LOG_INFO, 1)}},
    {"NumberAtOrBeyondCount", same_size(LOG_INFO, 3, 50), {0, 0, 3, 0},
     {Read{LOG_INFO, 2, 2}, Read{LOG_INFO, 0, 0}, missing(LOG_INFO, 3), missing(LOG_INFO, 4),
      missing(LOG_INFO, 0xFFFFFFFF)}},
    {"CapacitySmallerThanMessage", {log_op(LOG_INFO, pattern(100, 1))}, {0, 0, 1, 0},
     {Read{LOG_INFO, 0, 0, 10}, Read{LOG_INFO, 0, 0, 99}, Read{LOG_INFO, 0, 0, 0}}},
    {"LappedRingKeepsNewest", same_size(LOG_DEBUG, 40, 1000), {0, 0, 0, 40}, lapped_reads(LOG_DEBUG, 0)},
    {"LevelsIndependent",
     concat({log_op(LOG_CRITICAL, pattern(64, 500)), log_op(LOG_INFO, pattern(3, 501))},
            same_size(LOG_DEBUG, 40, 1000)),
     {1, 0, 1, 40},
     [] {
         auto reads = lapped_reads(LOG_DEBUG, 2);
         reads.push_back(Read{LOG_CRITICAL, 0, 0});
         reads.push_back(Read{LOG_INFO, 0, 1});
         reads.push_back(missing(LOG_WARNING, 0));
         return reads;
     }()},
    {"LevelAboveThreeTouchesNothing",
     {log_op(4, pattern(10, 1), 0), log_op(255, pattern(10, 2), 0), oversize_op(4, 20000)}, {0, 0, 0, 0},
     {missing(4, 0), missing(255, 0), missing(0, 0)}},
};

// Failures name the case, not its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LogRings : public testing::TestWithParam<Case> {};

constexpr char sentinel = static_cast<char>(0xEE);
constexpr uint32_t sentinel_tick = 0xDEADBEEF;

TEST_P(LogRings, Case) {
    const Case &c = GetParam();
    plc::sim::reset();

    for (size_t i = 0; i < c.ops.size(); ++i) {
        const Op &op = c.ops[i];
        if (op.kind == Op::reset) {
            ResetLogCount();
            continue;
        }
        Stamp s = stamp_of(i);
        plc::relaxed_store(__tick, s.tick);
        plc::sim::set_wall_clock(s.sec, s.nsec / 1'000'000);
        const char *data = op.bytes.empty() ? nullptr : op.bytes.data();
        uint32_t size = op.bytes.empty() ? op.size : static_cast<uint32_t>(op.bytes.size());
        EXPECT_EQ(LogMessage(op.level, data, size), op.result) << "op " << i;
    }

    for (uint8_t level = 0; level < 4; ++level) EXPECT_EQ(GetLogCount(level), c.counts[level]) << "level " << +level;
    EXPECT_EQ(GetLogCount(4), 0u);
    EXPECT_EQ(GetLogCount(255), 0u);

    for (const Read &r : c.reads) {
        SCOPED_TRACE(testing::Message() << "level " << +r.level << " number " << r.number);
        std::vector<char> buf(r.capacity + 64, sentinel);
        uint32_t tick = sentinel_tick;
        int32_t sec = -7, nsec = -9;
        uint32_t got = GetLogMessage(r.level, r.number, buf.data(), r.capacity, &tick, &sec, &nsec);

        if (r.from_op < 0) {
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(tick, sentinel_tick);
            EXPECT_EQ(sec, -7);
            EXPECT_EQ(nsec, -9);
            EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(buf.size(), sentinel)) << "buffer written";
            continue;
        }

        std::string stored = r.too_big_notice ? std::string(too_big_text, sizeof(too_big_text))
                                              : c.ops[static_cast<size_t>(r.from_op)].bytes;
        Stamp s = stamp_of(static_cast<size_t>(r.from_op));
        EXPECT_EQ(got, stored.size());
        EXPECT_EQ(tick, s.tick);
        EXPECT_EQ(sec, s.sec);
        EXPECT_EQ(nsec, s.nsec);
        size_t copied = std::min<size_t>(r.capacity, stored.size());
        if (r.skip < copied) {
            EXPECT_EQ(std::string(buf.data() + r.skip, copied - r.skip), stored.substr(r.skip, copied - r.skip))
                << "message bytes from " << r.skip;
        }
        if (r.skip > 0 && r.skip <= copied) {
            EXPECT_NE(std::string(buf.data(), r.skip), stored.substr(0, r.skip)) << "bytes expected overwritten";
        }
        EXPECT_EQ(std::string(buf.begin() + static_cast<long>(copied), buf.end()),
                  std::string(buf.size() - copied, sentinel))
            << "written beyond the copied bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LogRings, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The notice of a refused message is the text with its terminating zero.
TEST(LogRingsNotice, IsTheTextWithItsZero) {
    std::string big(16364, 'x');
    ASSERT_EQ(LogMessage(LOG_DEBUG, big.data(), 16364), 0);
    char buf[64];
    uint32_t tick;
    int32_t sec, nsec;
    ASSERT_EQ(GetLogMessage(LOG_CRITICAL, 0, buf, sizeof(buf), &tick, &sec, &nsec), 32u);
    EXPECT_STREQ(buf, "Logging error : message too big");
    EXPECT_EQ(buf[31], '\0');
}

// Newer message bytes that look like the header the walk expects next are
// not taken for an overwritten record: message 0's header (at 0) is gone
// under message 2's bytes, which carry a header-shaped copy of it.
TEST(LogRingsLapped, MessageBytesShapedLikeAnOverwrittenHeaderAreNotAMessage) {
    plc::sim::reset();
    ASSERT_EQ(LogMessage(LOG_INFO, nullptr, 0), 1);                  // 0: header at 0..19
    std::string filler(16344, 'f');
    ASSERT_EQ(LogMessage(LOG_INFO, filler.data(), 16344), 1);       // 1: ends exactly at the ring's end
    char buf[64];
    uint32_t tick;
    int32_t sec, nsec;
    ASSERT_EQ(GetLogMessage(LOG_INFO, 0, buf, sizeof buf, &tick, &sec, &nsec), 0u) << "empty, but found";
    EXPECT_EQ(tick, 0u);

    // Message 2 starts at 0; its first 20 bytes are a header of number 0.
    std::string forged(40, '\0');
    const uint32_t fake[5] = {0, 0, 4242, 1, 2};
    std::memcpy(forged.data(), fake, sizeof fake);
    ASSERT_EQ(LogMessage(LOG_INFO, forged.data(), 40), 1);
    tick = 7;
    EXPECT_EQ(GetLogMessage(LOG_INFO, 0, buf, sizeof buf, &tick, &sec, &nsec), 0u);
    EXPECT_EQ(tick, 7u) << "the forged header's stamp was handed out";
    EXPECT_EQ(GetLogMessage(LOG_INFO, 1, buf, sizeof buf, &tick, &sec, &nsec), 16344u) << "still whole";
}

}  // namespace
