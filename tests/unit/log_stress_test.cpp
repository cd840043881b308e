// log_stress_test.cpp - several writers per level and concurrent readers on
// the log rings, with records that check themselves.
//
// Every record carries its writer id, its sequence number, its length and a
// checksum, and every other byte is a function of (writer, sequence, index),
// so a reader tells an intact record from a torn or stale one. All record
// bytes have their top bit set: no four of them read as a message number, so
// stale message bytes never pass the chain check by accident.
//
// A corrupt record is allowed in two cases only, which are counted: newer
// records lapped the ring over it while (or before) a reader copied it out;
// or a writer that stalled inside LogMessage for a whole lap finished its copy
// over the newer record that now holds its bytes (the ring has no way to stop
// a writer that far behind). Each writer notes its calls during which the
// ring may have been lapped. Any other corrupt result is a fault. Afterwards
// every record still in the ring must read back intact with consecutive
// numbers, again unless such a late writer may have hit it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "plc_veldra.h"

namespace {

constexpr uint32_t ring_size = 16384;
constexpr uint32_t min_len = 24;
constexpr uint32_t max_len = 200;
constexpr uint32_t max_record = max_len + 20;
constexpr int writers_per_level = 3;
constexpr int readers = 3;
constexpr uint32_t records_per_writer = 20000;
constexpr auto write_budget = std::chrono::milliseconds(800);
constexpr uint32_t prefill_writer = 127;
// More records than the size fields of the oldest headers can spell: the
// numbers a reader expects are never as small as a stale size.
constexpr uint32_t prefill_records = 300;

uint8_t group(uint32_t v, int shift) { return static_cast<uint8_t>(0x80 | ((v >> shift) & 0x7F)); }
uint32_t ungroup(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t{p[i] & 0x7Fu} << (7 * i);
    return v;
}

uint32_t length_of(uint32_t writer, uint32_t seq) { return min_len + (writer * 7 + seq * 13) % (max_len - min_len + 1); }
uint8_t fill_byte(uint32_t writer, uint32_t seq, uint32_t i) {
    return static_cast<uint8_t>(0x80 | ((writer * 131 + seq * 29 + i * 7) & 0x7F));
}
uint32_t checksum(const uint8_t *p, uint32_t n) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return (h ^ (h >> 21)) & 0x1FFFFF;
}

// [0] writer, [1..3] sequence, [4..5] length, fill, last 3: checksum.
std::vector<uint8_t> make_record(uint32_t writer, uint32_t seq) {
    uint32_t len = length_of(writer, seq);
    std::vector<uint8_t> r(len);
    r[0] = group(writer, 0);
    for (int i = 0; i < 3; ++i) r[1 + i] = group(seq, 7 * i);
    for (int i = 0; i < 2; ++i) r[4 + i] = group(len, 7 * i);
    for (uint32_t i = 6; i < len - 3; ++i) r[i] = fill_byte(writer, seq, i);
    uint32_t sum = checksum(r.data(), len - 3);
    for (int i = 0; i < 3; ++i) r[len - 3 + i] = group(sum, 7 * i);
    return r;
}

struct Decoded {
    bool intact;
    uint32_t writer;
    uint32_t seq;
};

Decoded check_record(const uint8_t *p, uint32_t size) {
    Decoded d{false, 0, 0};
    if (size < min_len || size > max_len) return d;
    d.writer = ungroup(p, 1);
    d.seq = ungroup(p + 1, 3);
    if (ungroup(p + 4, 2) != size || length_of(d.writer, d.seq) != size) return d;
    if (ungroup(p + size - 3, 3) != checksum(p, size - 3)) return d;
    for (uint32_t i = 6; i < size - 3; ++i)
        if (p[i] != fill_byte(d.writer, d.seq, i)) return d;
    d.intact = true;
    return d;
}

// Every call of the run is stamped with tickets from one counter, taken
// before and after it, so calls of different threads can be ordered.
std::atomic<uint64_t> ticket{0};

// Could records numbered from `from` on, up to `count` reservations, span the
// ring? Sizes are taken at their largest, so this errs on "yes".
bool spans_ring(uint32_t from, uint32_t count) { return uint64_t{count - from} * max_record >= ring_size; }

// A LogMessage call during which the ring may have been lapped: its writer
// may still have been copying after newer records took the same bytes.
struct LateWrite {
    uint8_t level;
    uint64_t start;         // ticket before the call
    uint32_t count_before;  // its own number is at least this; it can hit only newer records
    uint32_t count_after;   // every record it can have hit is numbered below this
};

// A corrupt record a reader got back during the run.
struct CorruptRead {
    uint8_t level;
    uint32_t number;
    uint64_t end;          // ticket after the call
    uint32_t count_after;  // count read after the call
};

// How a corrupt record came about, if the design allows it at all.
enum class Cause { lapped, late_writer, none };

// Could a late writer, started before ticket `end`, have hit record `number`?
bool late_writer_may_hit(const std::vector<LateWrite> &late, uint8_t level, uint32_t number, uint64_t end) {
    for (const LateWrite &w : late)
        if (w.level == level && w.start < end && number > w.count_before && number < w.count_after) return true;
    return false;
}

Cause cause_of(const CorruptRead &c, const std::vector<LateWrite> &late) {
    // Newer records reached its bytes while (or before) it was copied out.
    if (spans_ring(c.number, c.count_after)) return Cause::lapped;
    // A writer still copying for an older reservation wrote over it.
    if (late_writer_may_hit(late, c.level, c.number, c.end)) return Cause::late_writer;
    return Cause::none;
}

struct ReaderTally {
    uint64_t found = 0;
    uint64_t not_found = 0;
    std::vector<CorruptRead> corrupt;
};

void read_level(uint8_t level, uint32_t number, ReaderTally &t, uint8_t *buf) {
    uint32_t tick;
    int32_t sec, nsec;
    uint32_t size = GetLogMessage(level, number, reinterpret_cast<char *>(buf), 512, &tick, &sec, &nsec);
    uint32_t count_after = GetLogCount(level);
    uint64_t end = ticket.fetch_add(1);
    if (size == 0) {
        ++t.not_found;
        return;
    }
    ++t.found;
    if (!check_record(buf, std::min<uint32_t>(size, 512)).intact) t.corrupt.push_back({level, number, end, count_after});
}

TEST(LogStress, ConcurrentWritersAndReadersKeepRecordsIntact) {
    plc::sim::reset();
    for (uint8_t level = 0; level < 4; ++level)
        for (uint32_t seq = 0; seq < prefill_records; ++seq) {
            auto r = make_record(prefill_writer, seq);
            ASSERT_EQ(LogMessage(level, reinterpret_cast<const char *>(r.data()), static_cast<uint32_t>(r.size())), 1);
        }

    std::atomic<bool> stop_writing{false};
    std::atomic<int> writers_left{4 * writers_per_level};
    std::vector<uint32_t> written(4 * writers_per_level, 0);
    std::vector<std::vector<LateWrite>> late_of(4 * writers_per_level);
    std::vector<std::thread> threads;

    for (int w = 0; w < 4 * writers_per_level; ++w) {
        threads.emplace_back([&, w] {
            const auto level = static_cast<uint8_t>(w % 4);
            uint32_t seq = 0;
            for (; seq < records_per_writer && !stop_writing.load(std::memory_order_relaxed); ++seq) {
                auto r = make_record(static_cast<uint32_t>(w), seq);
                uint64_t start = ticket.fetch_add(1);
                uint32_t count_before = GetLogCount(level);
                int stored = LogMessage(level, reinterpret_cast<const char *>(r.data()), static_cast<uint32_t>(r.size()));
                uint32_t count_after = GetLogCount(level);
                if (stored != 1) break;
                if (spans_ring(count_before, count_after))
                    late_of[static_cast<size_t>(w)].push_back({level, start, count_before, count_after});
            }
            written[static_cast<size_t>(w)] = seq;
            writers_left.fetch_sub(1);
        });
    }

    std::vector<ReaderTally> tallies(readers);
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            ReaderTally &t = tallies[static_cast<size_t>(r)];
            uint8_t buf[512];
            uint32_t spin = static_cast<uint32_t>(r) * 7919;
            do {
                for (uint8_t level = 0; level < 4; ++level) {
                    uint32_t count = GetLogCount(level);
                    // The newest few, where writers are still at work, and
                    // one further back, where laps overwrite.
                    for (uint32_t back = 1; back <= 4 && back <= count; ++back) read_level(level, count - back, t, buf);
                    spin = spin * 1103515245u + 12345u;
                    uint32_t depth = 1 + (spin >> 8) % 120;
                    if (depth <= count) read_level(level, count - depth, t, buf);
                }
            } while (writers_left.load() > 0);
        });
    }

    auto deadline = std::chrono::steady_clock::now() + write_budget;
    while (writers_left.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_writing.store(true);
    for (auto &t : threads) t.join();

    std::vector<LateWrite> late;
    for (const auto &l : late_of) late.insert(late.end(), l.begin(), l.end());
    uint64_t found = 0, not_found = 0, lapped = 0, overwritten_late = 0, unexplained = 0;
    for (const auto &t : tallies) {
        found += t.found;
        not_found += t.not_found;
        for (const CorruptRead &c : t.corrupt) {
            switch (cause_of(c, late)) {
                case Cause::lapped: ++lapped; break;
                case Cause::late_writer: ++overwritten_late; break;
                case Cause::none:
                    ++unexplained;
                    ADD_FAILURE() << "level " << +c.level << " number " << c.number << " read back corrupt, count "
                                  << c.count_after << " after the read";
                    break;
            }
        }
    }
    std::printf("readers: %llu found, %llu not found, corrupt: %llu lapped while read, %llu hit by a late writer "
                "(%zu writes may have been lapped)\n",
                static_cast<unsigned long long>(found), static_cast<unsigned long long>(not_found),
                static_cast<unsigned long long>(lapped), static_cast<unsigned long long>(overwritten_late),
                late.size());
    EXPECT_EQ(unexplained, 0u) << "corrupt records returned that no lap explains";
    EXPECT_GT(found, 0u);

    // Quiet ring: walk every level from its newest record back.
    for (uint8_t level = 0; level < 4; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << +level);
        uint32_t expected_count = prefill_records;
        for (int w = level; w < 4 * writers_per_level; w += 4) expected_count += written[static_cast<size_t>(w)];
        const uint32_t count = GetLogCount(level);
        ASSERT_EQ(count, expected_count);

        std::map<uint32_t, uint32_t> next_seq_of;  // writer -> its sequence one record newer
        uint32_t span = 0;                         // bytes of the records walked, newest first
        uint32_t number = count;
        bool oldest_overwritten = false;
        uint8_t buf[512];
        while (number > 0) {
            uint32_t tick;
            int32_t sec, nsec;
            uint32_t size =
                GetLogMessage(level, number - 1, reinterpret_cast<char *>(buf), sizeof(buf), &tick, &sec, &nsec);
            if (size == 0) break;
            --number;
            ASSERT_FALSE(oldest_overwritten) << "a record found beyond a partly overwritten one";
            span += size + 20;
            Decoded d = check_record(buf, size);
            if (span > ring_size) {
                // Its header survived, its first bytes did not.
                oldest_overwritten = true;
                continue;
            }
            if (!d.intact) {
                // Only a writer lapped during its call can have left this.
                EXPECT_TRUE(late_writer_may_hit(late, level, number, ticket.load()))
                    << "number " << number << " corrupt in the quiet ring";
                next_seq_of.clear();  // its writer is unknown: its sequence restarts
                continue;
            }
            auto it = next_seq_of.find(d.writer);
            if (it != next_seq_of.end()) {
                EXPECT_EQ(d.seq + 1, it->second) << "writer " << d.writer;
            }
            next_seq_of[d.writer] = d.seq;
        }
        EXPECT_LT(number, count) << "the newest record reads";
        // The walk ends only at a header that the newest lap has written
        // over, so the records it found fill the ring but for one header;
        // a late writer's stale header may have cut the chain short, at the
        // record whose header it hit: the first one not found.
        if (number == 0 || !late_writer_may_hit(late, level, number - 1, ticket.load())) {
            EXPECT_GT(span, ring_size - 20);
        }
        for (uint32_t older = number; older > 0 && older + 50 > number; --older) {
            uint32_t tick;
            int32_t sec, nsec;
            EXPECT_EQ(GetLogMessage(level, older - 1, reinterpret_cast<char *>(buf), sizeof(buf), &tick, &sec, &nsec),
                      0u)
                << "number " << older - 1 << " behind the end of the chain";
        }
    }
}

}  // namespace
