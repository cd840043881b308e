// The process image's read cost: one row and all 84 rows, with the writer
// idle and with a writer publishing every row without pause (far harder than
// the debug thread's one sample per cycle), so that readers meet rows being
// written and retry.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "process_image.h"

namespace {

host::ProcessImage image;

void fill(uint32_t tick) {
    uint8_t bytes[host::max_value_size];
    for (auto &b : bytes) b = static_cast<uint8_t>(tick);
    for (uint32_t row = 0; row < host::variable_count; ++row) image.publish(row, tick, bytes);
    image.set_tick(tick);
}

// A writer thread for the length of one benchmark run.
class Writer {
public:
    Writer()
        : thread_([this] {
              for (uint32_t tick = 1; !stop_.load(std::memory_order_relaxed); ++tick) fill(tick);
          }) {}
    ~Writer() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_Read(benchmark::State &state) {
    fill(1);
    std::unique_ptr<Writer> writer;
    if (state.range(0)) writer = std::make_unique<Writer>();
    uint32_t row = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(image.read(row));
        row = row + 1 == host::variable_count ? 0 : row + 1;
    }
}
BENCHMARK(BM_Read)->ArgName("writer")->Arg(0)->Arg(1)->UseRealTime();

void BM_ReadAll(benchmark::State &state) {
    fill(1);
    std::unique_ptr<Writer> writer;
    if (state.range(0)) writer = std::make_unique<Writer>();
    std::array<host::RowValue, host::variable_count> all;
    for (auto _ : state) {
        image.read_all(all);
        benchmark::DoNotOptimize(all);
    }
}
BENCHMARK(BM_ReadAll)->ArgName("writer")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
