// log_rings_fuzz.cpp - arbitrary sequences of LogMessage (any level, any
// size), GetLogMessage (any level, number and capacity), ResetLogCount, and
// moves of the clock and the tick, against a model of the four rings.
//
// The model keeps, per level, every record logged since the last reset (its
// number, where its bytes begin in the ever-growing write position, its
// bytes and stamp) and a shadow of the ring's 16384 bytes, written in the
// record format the host reads. Properties:
//   1. LogMessage stores exactly the messages of at most 16363 bytes, at
//      levels 0-3; a bigger one stores nothing of itself and logs "Logging
//      error : message too big" (32 bytes, its zero included) at LOG_CRITICAL
//      instead, without reading a byte of the refused message.
//   2. GetLogCount is the number of messages stored at the level since load
//      or since the last ResetLogCount.
//   3. GetLogMessage finds a message exactly while its header has not been
//      written over, that is while no more than 16384 bytes of records lie
//      from its header's start to the write position. A found message comes
//      back with its stored size, tick and time, and with min(capacity, size)
//      bytes equal to the ring's bytes at its place: its own bytes, except
//      where a newer record has already written over its first bytes.
//      Anything else returns 0 and writes nothing; a found empty message
//      returns 0 too, with its tick and time filled in.
//   4. No access leaves the rings or the caller's buffer: the caller's buffer
//      and the message passed in are heap blocks of exactly their size, so
//      AddressSanitizer reports a byte beyond.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "platform/sim.h"
#include "plc_veldra.h"

namespace {

constexpr uint32_t ring_size = 16384;
constexpr uint32_t header_size = 20;
constexpr uint32_t max_message = 16363;

struct record {
    uint32_t number;
    uint64_t start;  // write position of its first byte, counted since the last reset
    std::vector<uint8_t> bytes;
    uint32_t tick;
    plc_timespec time;
};

struct level_model {
    std::vector<record> records;  // numbers 0, 1, ... since the reset
    uint64_t position = 0;        // write position after the newest record
    std::array<uint8_t, ring_size> ring{};
};

std::array<level_model, LOG_LEVELS> levels;

void put_ring(level_model &m, uint64_t pos, const uint8_t *src, size_t n) {
    for (size_t i = 0; i < n; ++i) m.ring[(pos + i) % ring_size] = src[i];
}

void model_log(uint8_t level, const uint8_t *bytes, uint32_t size, uint32_t tick, plc_timespec time) {
    level_model &m = levels[level];
    record r{static_cast<uint32_t>(m.records.size()), m.position, std::vector<uint8_t>(bytes, bytes + size), tick,
             time};
    uint8_t header[header_size];
    const uint32_t fields[3] = {r.number, size, tick};
    std::memcpy(header, fields, 12);
    std::memcpy(header + 12, &time.tv_sec, 4);
    std::memcpy(header + 16, &time.tv_nsec, 4);
    put_ring(m, m.position, bytes, size);
    put_ring(m, m.position + size, header, header_size);
    m.position += size + header_size;
    m.records.push_back(std::move(r));
}

uint32_t current_tick = 0;
plc_timespec now() {
    plc_timespec t;
    PLC_GetTime(&t);
    return t;
}

constexpr char too_big[] = "Logging error : message too big";

void do_log(FuzzedDataProvider &in) {
    uint8_t level = in.ConsumeIntegral<uint8_t>();
    if (level >= 8) level &= 3;  // mostly real levels, some beyond the four
    uint32_t size;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: size = in.ConsumeIntegralInRange<uint32_t>(max_message - 4, max_message + 4); break;
        case 1: size = in.ConsumeIntegral<uint32_t>(); break;
        case 2: size = in.ConsumeIntegralInRange<uint32_t>(2000, 9000); break;
        default: size = in.ConsumeIntegralInRange<uint32_t>(0, 300); break;
    }
    const bool refused = size > max_message;
    // A refused message is passed as a one-byte block: reading any of it is
    // a heap overflow that AddressSanitizer reports.
    const size_t block = refused ? 1 : size;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[block]);
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    const std::vector<uint8_t> given = in.ConsumeBytes<uint8_t>(refused ? 1 : size);
    for (size_t i = 0; i < block; ++i) bytes[i] = i < given.size() ? given[i] : static_cast<uint8_t>(seed + i * 7);

    const uint32_t critical_before = GetLogCount(LOG_CRITICAL);
    const plc_timespec stamp = now();
    const int result = LogMessage(level, reinterpret_cast<const char *>(bytes.get()), size);
    if (level >= LOG_LEVELS) {
        FUZZ_CHECK(result == 0, "level %u accepted", level);
        FUZZ_CHECK(GetLogCount(LOG_CRITICAL) == critical_before, "a refused level logged something");
        return;
    }
    if (refused) {
        FUZZ_CHECK(result == 0, "a message of %u bytes accepted", size);
        model_log(LOG_CRITICAL, reinterpret_cast<const uint8_t *>(too_big), sizeof too_big, current_tick, stamp);
    } else {
        FUZZ_CHECK(result == 1, "a message of %u bytes refused", size);
        model_log(level, bytes.get(), size, current_tick, stamp);
    }
}

void check_counts() {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level)
        FUZZ_CHECK(GetLogCount(level) == levels[level].records.size(), "level %u count %u, model %zu", level,
                   GetLogCount(level), levels[level].records.size());
}

void do_get(FuzzedDataProvider &in) {
    uint8_t level = in.ConsumeIntegral<uint8_t>();
    if (level >= 8) level &= 3;
    uint32_t number;
    const size_t count = level < LOG_LEVELS ? levels[level].records.size() : 0;
    if (in.ConsumeBool() || count == 0)
        number = in.ConsumeIntegral<uint32_t>();
    else
        number = static_cast<uint32_t>(count - 1 - in.ConsumeIntegralInRange<size_t>(0, count - 1));
    uint32_t capacity;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: capacity = in.ConsumeIntegralInRange<uint32_t>(0, 8); break;
        case 1: capacity = in.ConsumeIntegralInRange<uint32_t>(0, max_message + 30); break;
        default: capacity = max_message; break;
    }
    std::unique_ptr<char[]> buffer(new char[capacity]);
    std::memset(buffer.get(), 0x6B, capacity);
    uint32_t tick = 0xDEADBEEF;
    int32_t sec = 0x11111111, nsec = 0x22222222;
    const uint32_t result = GetLogMessage(level, number, buffer.get(), capacity, &tick, &sec, &nsec);

    const record *found = nullptr;
    if (level < LOG_LEVELS && number < count) {
        const level_model &m = levels[level];
        const record &r = m.records[number];
        const uint64_t header_start = r.start + r.bytes.size();
        if (m.position - header_start <= ring_size) found = &r;
    }
    if (!found) {
        FUZZ_CHECK(result == 0, "level %u number %u: size %u returned for a message that is gone", level, number,
                   result);
        FUZZ_CHECK(tick == 0xDEADBEEF && sec == 0x11111111 && nsec == 0x22222222,
                   "level %u number %u: stamp written for a message not found", level, number);
        for (uint32_t i = 0; i < capacity; ++i)
            FUZZ_CHECK(buffer[i] == 0x6B, "buffer written for a message not found");
        return;
    }
    const uint32_t size = static_cast<uint32_t>(found->bytes.size());
    FUZZ_CHECK(result == size, "level %u number %u: size %u, logged %u", level, number, result, size);
    FUZZ_CHECK(tick == found->tick && sec == found->time.tv_sec && nsec == found->time.tv_nsec,
               "level %u number %u: stamp differs from the one logged", level, number);
    const level_model &m = levels[level];
    const uint32_t copied = capacity < size ? capacity : size;
    for (uint32_t i = 0; i < copied; ++i) {
        const uint64_t pos = found->start + i;
        const bool intact = m.position - pos <= ring_size;
        const uint8_t want = intact ? found->bytes[i] : m.ring[pos % ring_size];
        FUZZ_CHECK(static_cast<uint8_t>(buffer[i]) == want, "level %u number %u byte %u: %02x, expected %02x", level,
                   number, i, static_cast<uint8_t>(buffer[i]), want);
    }
    for (uint32_t i = copied; i < capacity; ++i) FUZZ_CHECK(buffer[i] == 0x6B, "bytes beyond the message written");
}

void do_reset() {
    ResetLogCount();
    for (level_model &m : levels) {
        m.records.clear();
        m.position = 0;
        // The ring reads as unwritten again (the shadow keeps its old bytes,
        // which no found message can contain); a walk never reaches below
        // record 0 again.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    plc::sim::reset();
    plc::sim::set_wall_clock(1'700'000'000, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    do_reset();  // every input starts from empty rings
    int ops = 0;
    while (in.remaining_bytes() > 0 && ops++ < 4000) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: case 1: case 2: case 3: do_log(in); break;
            case 4: case 5: case 6: do_get(in); break;
            case 7: do_reset(); break;
            case 8: plc::sim::advance_ms(in.ConsumeIntegralInRange<int64_t>(0, 5000)); break;
            case 9:
                current_tick = in.ConsumeIntegral<uint32_t>();
                __tick = current_tick;
                break;
        }
        check_counts();
    }
    return 0;
}
