// log_bench.cpp - cost of the log rings, against two baselines of the least
// such a ring can cost, each taking the record's stamp as LogMessage must
// (one PLC_GetTime) and making the same relaxed copies of message and
// header into a 16 KiB ring: a 64-bit fetch_add reservation on a packed
// (offset, count) word (the single-thread figure), and a compare-and-exchange
// reservation on that word, retried until it holds (the figure under
// contention: a ring whose offset wraps at its size cannot reserve with a
// plain add).
//
// The log functions work without startPLC, so nothing is started here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "plc_veldra.h"

namespace {

constexpr uint32_t message_size = 32;
const char message[message_size + 1] = "0123456789abcdef0123456789abcde";

void BM_LogMessage(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(LogMessage(LOG_INFO, message, message_size));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessage)->Threads(1)->Threads(2)->Threads(4)->Threads(8);

// The message `state.range(0)` places back from the newest: the walk passes
// one header per newer record.
void BM_GetLogMessage(benchmark::State &state) {
    for (int i = 0; i < 1000; ++i) LogMessage(LOG_WARNING, message, message_size);
    const auto back = static_cast<uint32_t>(state.range(0));
    char buf[64];
    uint32_t tick;
    int32_t sec, nsec;
    for (auto _ : state) {
        uint32_t number = GetLogCount(LOG_WARNING) - 1 - back;
        benchmark::DoNotOptimize(GetLogMessage(LOG_WARNING, number, buf, sizeof(buf), &tick, &sec, &nsec));
    }
}
BENCHMARK(BM_GetLogMessage)->Arg(0)->Arg(99)->ArgName("back");

// The wall clock that every LogMessage reads once (the baselines read it
// too): how much of either figure the stamp is.
void BM_PLC_GetTime(benchmark::State &state) {
    plc_timespec now;
    for (auto _ : state) {
        PLC_GetTime(&now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_PLC_GetTime);

// ---- the baseline ring ----------------------------------------------------------

constexpr uint32_t ring_size = 16384;
constexpr uint32_t ring_mask = ring_size - 1;
constexpr uint32_t header_size = 20;

alignas(64) uint8_t baseline_ring[ring_size];
alignas(64) uint64_t baseline_cursor;  // low half offset (unmasked), high half count

template <class T>
void relaxed_store(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}

// The same copy as the log's: bytes up to an 8-byte boundary, then words.
void store_bytes(uint8_t *dst, const uint8_t *src, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 7) != 0; ++i) relaxed_store(dst[i], src[i]);
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, src + i, 8);
        relaxed_store(*reinterpret_cast<uint64_t *>(dst + i), word);
    }
    for (; i < n; ++i) relaxed_store(dst[i], src[i]);
}

void ring_write(uint32_t pos, const uint8_t *src, uint32_t n) {
    pos &= ring_mask;
    uint32_t first = n <= ring_size - pos ? n : ring_size - pos;
    store_bytes(baseline_ring + pos, src, first);
    if (first < n) store_bytes(baseline_ring, src + first, n - first);
}

struct header {
    uint32_t number, size, tick;
    int32_t sec, nsec;
};

// The copies once the cursor's old value `old` is reserved.
void baseline_copy(uint64_t old, const char *buf, uint32_t size, const plc_timespec &stamp) {
    header h{0, size, 0, stamp.tv_sec, stamp.tv_nsec};
    auto offset = static_cast<uint32_t>(old);
    h.number = static_cast<uint32_t>(old >> 32);
    const auto *hb = reinterpret_cast<const uint8_t *>(&h);
    ring_write(offset, reinterpret_cast<const uint8_t *>(buf), size);
    ring_write(offset + size + 4, hb + 4, header_size - 4);
    std::atomic_thread_fence(std::memory_order_release);
    ring_write(offset + size, hb, 4);
}

// The stamp every record carries: one wall-clock read, as LogMessage's.
plc_timespec take_stamp() {
    plc_timespec now;
    PLC_GetTime(&now);
    return now;
}

void baseline_log(const char *buf, uint32_t size) {
    const plc_timespec stamp = take_stamp();
    uint64_t old = std::atomic_ref<uint64_t>(baseline_cursor)
                       .fetch_add(uint64_t{1} << 32 | (size + header_size), std::memory_order_acq_rel);
    baseline_copy(old, buf, size, stamp);
}

alignas(64) uint64_t cas_cursor;  // same packing, offset kept masked

void baseline_cas_log(const char *buf, uint32_t size) {
    const plc_timespec stamp = take_stamp();
    std::atomic_ref<uint64_t> cursor(cas_cursor);
    uint64_t old = cursor.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = (old + (uint64_t{1} << 32)) & ~uint64_t{0xFFFF'FFFF};
        next |= (static_cast<uint32_t>(old) + size + header_size) & ring_mask;
    } while (!cursor.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    baseline_copy(old, buf, size, stamp);
}

void BM_BaselineFetchAddRing(benchmark::State &state) {
    for (auto _ : state) baseline_log(message, message_size);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineFetchAddRing)->Threads(1)->Threads(2)->Threads(4)->Threads(8);

void BM_BaselineCasRing(benchmark::State &state) {
    for (auto _ : state) baseline_cas_log(message, message_size);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineCasRing)->Threads(1)->Threads(2)->Threads(4)->Threads(8);

}  // namespace
