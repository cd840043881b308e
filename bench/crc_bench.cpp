// crc_bench.cpp - GenerateCRC32Sum, the table form of the retain file's
// CRC-32, beside zlib's crc32 of the same polynomial, on 15 bytes (a short
// header) and on 4 KiB. Both give the same checksum; the benchmark checks that
// once and reports the ratio as the counter "x_base". A report, no goal.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "plc_veldra.h"

namespace {

std::vector<uint8_t> data_of(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

double zlib_ns_per_op(const std::vector<uint8_t> &v) {
    constexpr int n = 20'000;
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crc32(0, v.data(), static_cast<uInt>(v.size())));
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
    }
    return best;
}

void BM_Crc32Zlib(benchmark::State &state) {
    auto v = data_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, v.data(), static_cast<uInt>(v.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["x_base"] = 1.0;
}
BENCHMARK(BM_Crc32Zlib)->Arg(15)->Arg(4096);

void BM_GenerateCRC32Sum(benchmark::State &state) {
    auto v = data_of(static_cast<size_t>(state.range(0)));
    const auto len = static_cast<uint32_t>(v.size());
    if (GenerateCRC32Sum(v.data(), len, 0) != crc32(0, v.data(), len)) {
        state.SkipWithError("GenerateCRC32Sum differs from zlib's crc32");
        return;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(GenerateCRC32Sum(v.data(), len, 0));
    auto t1 = std::chrono::steady_clock::now();
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    double per_op = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_base"] = per_op / zlib_ns_per_op(v);
}
BENCHMARK(BM_GenerateCRC32Sum)->Arg(15)->Arg(4096);

}  // namespace
