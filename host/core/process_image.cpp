// process_image.cpp - the latest value of every row: one writer, any number
// of readers, none of them ever waiting for another.
//
// Invariants (each row's slot is a sequence lock made of atomics only, so
// there is no data race for a sanitizer to find, and nothing to lock):
//   1. One writer at a time: the debug thread once it runs; before it runs
//      (and between a stop and a new start of the PLC) the thread that starts
//      it. Thread start and join order those hand-overs.
//   2. The writer makes a slot's `seq` odd (relaxed store), stores each field
//      with release [W1: orders the odd count before the field], then makes
//      `seq` even again with a release store [W2: orders the fields before
//      the even count].
//   3. A reader loads `seq` with acquire [pairs with W2]; when it is odd, the
//      writer is inside and the reader tries again. Otherwise it loads each
//      field with acquire [pairs with W1: a field of a newer write brings its
//      odd count along], then `seq` again: the copy is whole only when both
//      counts are the same even number, else it tries again. A reader writes
//      nothing, so readers never slow each other down, and the writer never
//      waits for a reader. (No fences: the sanitizer models orderings on
//      atomics only; on x86 these loads and stores are plain moves.)
//   4. The writer is inside a slot for a handful of stores once per sample
//      (20 ms), so a reader's retry loop ends after very few turns.
//   5. `tick_` and `samples_` are separate counters, stored after the rows of
//      their sample: a reader that sees a tick may find some rows newer than
//      it (the next sample's), never older ones of that sample.
//   6. A whole sample is a sequence lock of its own around the row writes:
//      `begin_sample` makes `sample_seq_` odd (relaxed; the rows' release
//      stores [W1] order it before them), `set_tick` makes it even with
//      release [S2]. `read_one_sample` loads it with acquire [pairs with S2]
//      and waits while it is odd (the writer is inside: descheduled there,
//      it leaves the image half new, half old, for as long as it is away, so
//      retrying alone would not end). After its reads (acquire loads, which
//      later loads cannot pass) it loads `sample_seq_` again: a row of a
//      newer sample brings that sample's odd count along [W1], so an
//      unchanged count means every row read came from the same sample.
#include "process_image.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace host {

namespace {
constexpr uint8_t valid_flag = 1, forced_flag = 2;

uint32_t word_at(const std::array<uint8_t, max_value_size> &bytes, std::size_t at) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + at, sizeof w);
    return w;
}
}  // namespace

void ProcessImage::write_slot(Slot &slot, uint32_t tick, int64_t time_ms, uint32_t low, uint32_t high, uint8_t flags) {
    const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
    slot.seq.store(seq + 1, std::memory_order_relaxed);
    slot.tick.store(tick, std::memory_order_release);    // W1
    slot.time_ms.store(time_ms, std::memory_order_release);  // W1
    slot.low.store(low, std::memory_order_release);      // W1
    slot.high.store(high, std::memory_order_release);    // W1
    slot.flags.store(flags, std::memory_order_release);  // W1
    slot.seq.store(seq + 2, std::memory_order_release);  // W2
}

void ProcessImage::publish(uint32_t row, uint32_t tick, std::span<const uint8_t> bytes, int64_t time_ms) {
    if (row >= slots_.size()) return;
    std::array<uint8_t, max_value_size> value{};
    std::memcpy(value.data(), bytes.data(), std::min(bytes.size(), value.size()));
    Slot &slot = slots_[row];
    // Only this thread writes the slot (1): its own fields read back as stored.
    const uint8_t flags = static_cast<uint8_t>(slot.flags.load(std::memory_order_relaxed) | valid_flag);
    write_slot(slot, tick, time_ms, word_at(value, 0), word_at(value, 4), flags);
}

void ProcessImage::set_forced(uint32_t row, bool forced) {
    if (row >= slots_.size()) return;
    Slot &slot = slots_[row];
    const uint8_t old = slot.flags.load(std::memory_order_relaxed);
    const uint8_t flags = static_cast<uint8_t>(forced ? old | forced_flag : old & ~forced_flag);
    if (flags == old) return;
    write_slot(slot, slot.tick.load(std::memory_order_relaxed), slot.time_ms.load(std::memory_order_relaxed), slot.low.load(std::memory_order_relaxed),
               slot.high.load(std::memory_order_relaxed), flags);
}

void ProcessImage::begin_sample() {
    const uint32_t seq = sample_seq_.load(std::memory_order_relaxed);
    if (!(seq & 1)) sample_seq_.store(seq + 1, std::memory_order_relaxed);  // (6)
}

void ProcessImage::set_tick(uint32_t tick) {
    tick_.store(tick, std::memory_order_release);
    samples_.fetch_add(1, std::memory_order_release);
    const uint32_t seq = sample_seq_.load(std::memory_order_relaxed);
    if (seq & 1) sample_seq_.store(seq + 1, std::memory_order_release);  // S2
}

uint32_t ProcessImage::await_whole_sample() const {
    for (;;) {
        const uint32_t seq = sample_seq_.load(std::memory_order_acquire);  // pairs with S2
        if (!(seq & 1)) return seq;
        std::this_thread::yield();  // let the writer finish the sample (6)
    }
}

bool ProcessImage::same_sample(uint32_t begun) const {
    return sample_seq_.load(std::memory_order_relaxed) == begun;
}

RowValue ProcessImage::read(uint32_t row) const {
    RowValue out;
    if (row >= slots_.size()) return out;
    const Slot &slot = slots_[row];
    for (;;) {
        const uint32_t before = slot.seq.load(std::memory_order_acquire);  // pairs with W2
        if (before & 1) continue;                                          // the writer is inside (4)
        // Each pairs with W1.
        const uint32_t tick = slot.tick.load(std::memory_order_acquire);
        const int64_t time_ms = slot.time_ms.load(std::memory_order_acquire);
        const uint32_t low = slot.low.load(std::memory_order_acquire);
        const uint32_t high = slot.high.load(std::memory_order_acquire);
        const uint8_t flags = slot.flags.load(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) != before) continue;
        out.valid = flags & valid_flag;
        out.forced = flags & forced_flag;
        out.tick = tick;
        out.time_ms = time_ms;
        std::memcpy(out.bytes.data(), &low, sizeof low);
        std::memcpy(out.bytes.data() + 4, &high, sizeof high);
        return out;
    }
}

void ProcessImage::read_all(std::array<RowValue, variable_count> &out) const {
    read_one_sample([&] {
        for (uint32_t row = 0; row < out.size(); ++row) out[row] = read(row);
    });
}

uint32_t ProcessImage::tick() const { return tick_.load(std::memory_order_acquire); }

uint64_t ProcessImage::samples() const { return samples_.load(std::memory_order_acquire); }

}  // namespace host
