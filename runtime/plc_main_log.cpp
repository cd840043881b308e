// plc_main_log.cpp - the four log rings: one ring of 16384 bytes per level,
// written by any thread without a lock, read by the host without a lock.
//
// ---- the structure ---------------------------------------------------------
//
// LogBuff[level] is a ring of 16384 bytes; every position is masked with
// 0x3FFF. LogCursor[level] is one 64-bit word: low half the write offset
// (where the next record begins), high half the message count (the number the
// next message receives). A record is the message bytes followed directly by
// a 20-byte header {number, size, tick, time.tv_sec, time.tv_nsec}; either
// part may run past the ring's end and continue at position 0. The cursor
// points just past the newest header, so a reader walks backwards: newest
// header at cursor - 20, its bytes at header - size, the previous header at
// header - size - 20, and so on.
//
// Who writes what:
//   - LogCursor: writers, only through AtomicCompareExchange64 (the single
//     point of serialisation between writers); ResetLogCount stores zero.
//     Readers load the two halves as two 32-bit words [D].
//     Mixed-size on purpose: the word is exchanged and stored as 64 bits and
//     read as two 32-bit halves; each half read is a single-copy-atomic load
//     of naturally aligned bytes on every CPU we build for, and a pair of
//     halves from two different cursor values is caught by the chain (2).
//   - Ring bytes of a record: only the writer whose reservation covers them,
//     until a later reservation laps the ring and covers them again.
//
// Invariants:
//   (1) A reservation (O, N) -> (O + size + 20, N + 1) hands its writer the
//       bytes O .. O + size + 19 and the number N; no other writer gets those
//       bytes until the ring has been lapped.
//   (2) Numbers along the chain of headers run N - 1, N - 2, ... from the
//       newest record backwards. A header is accepted only when it carries
//       exactly the number the walk expects; anything else (a record not yet
//       written, bytes overwritten by a lap, a torn copy) ends the walk and
//       every older message reads as not found for that call.
//   (3) A message is at most 16363 bytes, so a whole record is smaller than
//       the ring and never overlaps itself.
//
// What a reader sees of overwritten records: once the ring has been lapped,
// the walk from the newest record lands on bytes newer records have written
// over; their number does not continue the chain (2), so older messages read
// as not found. A record whose header is intact but whose first message
// bytes have been overwritten is returned with those newer bytes in place.
//
// Late writers: nothing stops a writer that stalls between its reservation
// and the end of its copy (preempted, say) for as long as other writers take
// to lap the ring. It then finishes copying over newer records that hold its
// bytes by now: their messages read back with its bytes in them, and where
// its header lands on a newer header the chain ends there. The record format
// has no room for a commit mark that could tell this apart; under ordinary
// load a lap takes hundreds of messages, far longer than one copy.
//
// Ordering points:
//   [A] writer: AtomicCompareExchange64 (acq_rel) publishes the reservation
//       before any byte of the record is written, so a reservation always
//       covers the bytes its writer is about to change. Pairs with the next
//       writer's cursor read; readers need nothing from it, the chain check
//       (2) stands in for it.
//   [B] writer: message bytes, then header bytes 4..19, then the 4 number
//       bytes as release stores. Pairs with [C].
//   [C] reader: the 4 number bytes of a header as acquire loads, then the
//       rest of the header and the message bytes. A reader that finds the
//       number it expects has read at least one number byte from [B] (the
//       stale bytes held another value; unwritten bytes are 0xFF), so it also sees that record's size,
//       stamp and message as its writer left them, unless other writers have
//       meanwhile written over them (see "late writers").
//   [D] reset and readers: ResetLogCount fills the rings with 0xFF, then
//       stores the zero cursor as one 64-bit release store; a writer's
//       reservation after it reads that store in its exchange (acq_rel), so
//       the reset's fill happens before every byte written after it. Readers
//       load each cursor half with acquire: a reader that sees a cursor made
//       after a reset (the reset's own or a later writer's, which continues
//       the reset's release sequence) also sees the whole fill, so an old
//       record's header can no longer be where the chain expects a new one.
//       Pairs with the reset's release store and with [A].
// (Release stores and acquire loads rather than fences: ThreadSanitizer
// follows the former only.)
// Every ring byte and every cursor half is accessed through relaxed atomics
// (8-byte words where aligned, bytes elsewhere): readers race writers by
// design, and the chain check, not a lock, rejects what a race tore.
#include <cstring>

#include "runtime.h"
#include "schedule_points.h"

namespace {

constexpr uint32_t ring_size = PLC_LOG_RING_SIZE;
constexpr uint32_t ring_mask = ring_size - 1;
constexpr uint32_t header_size = PLC_LOG_HEADER_SIZE;
constexpr uint32_t max_message_size = PLC_LOG_MAX_MESSAGE_SIZE;  // record < ring, invariant (3)
static_assert(ring_size == 16384 && (ring_size & ring_mask) == 0 && max_message_size == 16363);
constexpr uint32_t level_count = LOG_LEVELS;

// Header field offsets within the 20 bytes.
constexpr uint32_t number_bytes = 4;

alignas(64) uint8_t LogBuff[level_count][ring_size];
alignas(64) uint64_t LogCursor[level_count];

// Ring bytes that no record has written yet read as 0xFF, not zero: zero
// bytes would read as a header of number 0 (size 0, tick 0, time 0), which
// is exactly what a reader expects of the first message, so a reader racing
// the first writer of a level could take them for it [C]. 0xFF bytes give
// the number 0xFFFFFFFF, which the chain reaches only after 2^32 - 1
// messages. Done at load, before any export can be called.
[[gnu::constructor]] void fill_unwritten_rings() { std::memset(LogBuff, 0xFF, sizeof LogBuff); }

constexpr char too_big_text[] = "Logging error : message too big";
static_assert(sizeof(too_big_text) == 32);

struct cursor {
    uint32_t offset;
    uint32_t count;
};

constexpr uint64_t pack(cursor c) { return uint64_t{c.count} << 32 | c.offset; }

// The two halves as they lie in memory: offset first, count second.
uint32_t &offset_half(uint64_t &word) { return reinterpret_cast<uint32_t *>(&word)[0]; }
uint32_t &count_half(uint64_t &word) { return reinterpret_cast<uint32_t *>(&word)[1]; }

uint32_t acquire_load(const uint32_t &half) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(half)).load(std::memory_order_acquire);
}

// Two separate 32-bit acquire reads [D], offset then count: the halves may
// come from two different reservations; the chain check (2) catches that.
cursor read_cursor(uint64_t &word) {
    uint32_t offset = acquire_load(offset_half(word));
    PLC_SCHEDULE_POINT(log_reader_between_cursor_halves);
    uint32_t count = acquire_load(count_half(word));
    return {offset, count};
}

// ---- relaxed copies into and out of a ring ------------------------------------

void store_bytes(uint8_t *dst, const uint8_t *src, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 7) != 0; ++i) plc::relaxed_store(dst[i], src[i]);
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, src + i, 8);
        plc::relaxed_store(*reinterpret_cast<uint64_t *>(dst + i), word);
    }
    for (; i < n; ++i) plc::relaxed_store(dst[i], src[i]);
}

void load_bytes(uint8_t *dst, const uint8_t *src, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(src + i) & 7) != 0; ++i) dst[i] = plc::relaxed_load(src[i]);
    for (; i + 8 <= n; i += 8) {
        uint64_t word = plc::relaxed_load(*reinterpret_cast<const uint64_t *>(src + i));
        std::memcpy(dst + i, &word, 8);
    }
    for (; i < n; ++i) dst[i] = plc::relaxed_load(src[i]);
}

// n bytes (n < ring_size) at ring position pos, continuing at 0 past the end.
void ring_write(uint8_t *ring, uint32_t pos, const uint8_t *src, uint32_t n) {
    pos &= ring_mask;
    uint32_t first = n <= ring_size - pos ? n : ring_size - pos;
    store_bytes(ring + pos, src, first);
    if (first < n) store_bytes(ring, src + first, n - first);
}

void ring_read(const uint8_t *ring, uint32_t pos, uint8_t *dst, uint32_t n) {
    pos &= ring_mask;
    uint32_t first = n <= ring_size - pos ? n : ring_size - pos;
    load_bytes(dst, ring + pos, first);
    if (first < n) load_bytes(dst + first, ring, n - first);
}

// ---- headers --------------------------------------------------------------------

uint8_t acquire_load(const uint8_t &b) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(b)).load(std::memory_order_acquire);
}

struct LogHeader {
    uint32_t number;
    uint32_t size;
    uint32_t tick;
    plc_timespec time;
};
static_assert(sizeof(LogHeader) == header_size);

// [B]: everything but the number, then the number bytes as release stores.
void write_header(uint8_t *ring, uint32_t pos, const LogHeader &h) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&h);
    ring_write(ring, pos + number_bytes, bytes + number_bytes, header_size - number_bytes);
    for (uint32_t i = 0; i < number_bytes; ++i)
        std::atomic_ref<uint8_t>(ring[(pos + i) & ring_mask]).store(bytes[i], std::memory_order_release);
}

// [C]: the number bytes first as acquire loads, then the rest.
LogHeader read_header(const uint8_t *ring, uint32_t pos) {
    LogHeader h;
    auto *bytes = reinterpret_cast<uint8_t *>(&h);
    for (uint32_t i = 0; i < number_bytes; ++i) bytes[i] = acquire_load(ring[(pos + i) & ring_mask]);
    ring_read(ring, pos + number_bytes, bytes + number_bytes, header_size - number_bytes);
    return h;
}

}  // namespace

extern "C" {

// Any thread, any time while loaded; never blocks (retries only while other
// writers win the reservation). 1 stored, 0 refused (too big, or no such level).
int LogMessage(uint8_t level, const char *buf, uint32_t size) {
    // Only four rings exist: any other level is refused and nothing is touched.
    if (level >= level_count) return 0;
    if (size > max_message_size) {
        char text[sizeof(too_big_text)];
        std::memcpy(text, too_big_text, sizeof(text));
        LogMessage(LOG_CRITICAL, text, sizeof(text));
        return 0;
    }

    LogHeader header;
    header.size = size;
    header.tick = plc::current_tick();
    PLC_GetTime(&header.time);

    uint64_t &word = LogCursor[level];
    auto *target = reinterpret_cast<int64_t *>(&word);
    cursor old = read_cursor(word);
    for (;;) {
        cursor next{(old.offset + size + header_size) & ring_mask, old.count + 1};
        auto expected = static_cast<int64_t>(pack(old));
        // [A]: the reservation is visible before the record's bytes change.
        const int64_t seen = AtomicCompareExchange64(target, expected, static_cast<int64_t>(pack(next)));
        if (seen == expected) break;
        // Another writer (or a reset) came first. The exchange has just read
        // the whole cursor as one word: its value is the next attempt's
        // (O, N), one read of the contended line fewer than reading the
        // halves again.
        old = cursor{static_cast<uint32_t>(seen), static_cast<uint32_t>(static_cast<uint64_t>(seen) >> 32)};
    }
    header.number = old.count;
    PLC_SCHEDULE_POINT(log_writer_reserved);

    uint8_t *ring = LogBuff[level];
    ring_write(ring, old.offset, reinterpret_cast<const uint8_t *>(buf), size);
    write_header(ring, old.offset + size, header);
    return 1;
}

// Any thread; never blocks. The level's message count, 0 for no such level.
uint32_t GetLogCount(uint8_t level) {
    if (level >= level_count) return 0;
    return acquire_load(count_half(LogCursor[level]));  // [D]
}

// Any thread; never blocks. The stored size of message `msgidx`, 0 when it is
// not found (then nothing is written through any of the pointers).
uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size, uint32_t *tick,
                       int32_t *tv_sec, int32_t *tv_nsec) {
    if (level >= level_count) return 0;
    const uint8_t *ring = LogBuff[level];
    cursor c = read_cursor(LogCursor[level]);
    PLC_SCHEDULE_POINT(log_reader_cursor_read);
    if (c.offset == 0 && c.count == 0) return 0;

    uint32_t expected = c.count;
    uint32_t pos = c.offset;
    uint32_t previous_size = 0;
    LogHeader header;
    // Bytes from the header read last up to the cursor. Once they exceed the
    // ring, that header lies where newer records have since been written:
    // whatever it reads, it is not the record's own (newer message bytes can
    // look like a header that continues the chain). This also bounds the walk.
    uint32_t walked = 0;
    for (;;) {
        walked += header_size + previous_size;
        if (walked > ring_size) return 0;
        pos = (pos - header_size - previous_size) & ring_mask;
        header = read_header(ring, pos);
        --expected;
        // A header off the chain is stale or torn: the walk ends, and its
        // bytes are never taken for the message, even when they happen to
        // carry the requested number.
        if (header.number != expected) return 0;
        // A size no message can have is stale bytes as well; ending here
        // keeps the next step of the walk from following it.
        if (header.size > max_message_size) return 0;
        if (header.number <= msgidx) break;
        previous_size = header.size;
    }
    if (header.number != msgidx) return 0;

    *tick = header.tick;
    *tv_sec = header.time.tv_sec;
    *tv_nsec = header.time.tv_nsec;
    uint32_t n = max_size < header.size ? max_size : header.size;
    ring_read(ring, pos - header.size, reinterpret_cast<uint8_t *>(buf), n);
    return header.size;
}

// Host only. Not coordinated with writers: a message logged at the same
// moment may be lost. The ring bytes are first marked unwritten again (0xFF,
// as at load): the numbers restart at 0, so an old header left in place would
// carry exactly the number a reader expects of the first new messages, and a
// reader racing their writer would take the old record for the new one [C].
// The zero cursor is published after the fill, with release [D].
void ResetLogCount(void) {
    for (auto &ring : LogBuff)
        for (uint32_t i = 0; i < ring_size; i += 8)
            plc::relaxed_store(*reinterpret_cast<uint64_t *>(ring + i), ~uint64_t{0});
    for (uint64_t &word : LogCursor) std::atomic_ref<uint64_t>(word).store(0, std::memory_order_release);
}

}  // extern "C"
