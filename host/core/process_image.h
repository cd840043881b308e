// process_image.h - the latest value of every row, for every front end.
//
// CONTRACT (implementation in process_image.cpp; its invariant block goes at
// the top of that file):
//   - one writer: the debug thread, once per sample, calls `publish` for the
//     rows of that sample (and `set_forced` when the wanted forces change);
//   - any number of readers on any thread call `read` / `read_all`; a reader
//     never blocks the writer or another reader and never sees a row half
//     written (a per-row sequence counter: odd while written; a reader retries
//     until it reads the same even count before and after its copy);
//   - a reader that needs several rows of one sample (a Modbus range, a
//     snapshot of every row) reads them inside `read_one_sample`, which runs
//     its reads again until none of them overlapped the publication of a
//     sample: the rows then all come from the same sample, even when the
//     writer was descheduled halfway through one;
//   - a row never sampled reads with `valid == false`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "variable_names.h"

namespace host {

// The largest value of any row of the table (TIME: 8 bytes).
inline constexpr std::size_t max_value_size = 8;

struct RowValue {
    bool valid = false;   // sampled at least once since the host started
    bool forced = false;  // forced in the session's wanted state
    uint32_t tick = 0;    // tick of the sample the value comes from
    int64_t time_ms = 0;  // the host's wall clock (ms since 1970) when that sample was taken
    std::array<uint8_t, max_value_size> bytes{};  // value_size(type) bytes used, as the library lays them out
};

class ProcessImage {
public:
    // Debug thread only.
    void publish(uint32_t row, uint32_t tick, std::span<const uint8_t> bytes, int64_t time_ms = 0);
    void set_forced(uint32_t row, bool forced);
    void begin_sample();           // before the rows of a sample
    void set_tick(uint32_t tick);  // the tick of the newest sample, after its rows; ends the sample

    // Any thread, never blocks.
    RowValue read(uint32_t row) const;
    void read_all(std::array<RowValue, variable_count> &out) const;  // one sample's rows
    // Calls `reads` (which reads rows with `read`) until its reads all came
    // from one sample; it may run more than once and must only fill its output.
    template <class Reads> void read_one_sample(Reads &&reads) const {
        for (;;) {
            const uint32_t begun = await_whole_sample();
            reads();
            if (same_sample(begun)) return;
        }
    }
    uint32_t tick() const;          // the newest sample's tick
    uint64_t samples() const;       // samples published so far

private:
    // One row's slot; see the invariants at the top of process_image.cpp.
    struct Slot {
        std::atomic<uint32_t> seq{0};  // odd while the writer is inside
        std::atomic<uint32_t> tick{0};
        std::atomic<int64_t> time_ms{0};
        std::atomic<uint32_t> low{0}, high{0};  // the value's bytes 0-3 and 4-7
        std::atomic<uint8_t> flags{0};          // valid_flag | forced_flag
    };
    uint32_t await_whole_sample() const;     // the even sample count, once no sample is being published
    bool same_sample(uint32_t begun) const;  // no sample was begun since `begun`
    void write_slot(Slot &slot, uint32_t tick, int64_t time_ms, uint32_t low, uint32_t high, uint8_t flags);

    std::array<Slot, variable_count> slots_{};
    std::atomic<uint32_t> sample_seq_{0};  // odd while a sample's rows are published
    std::atomic<uint32_t> tick_{0};
    std::atomic<uint64_t> samples_{0};
};

}  // namespace host
