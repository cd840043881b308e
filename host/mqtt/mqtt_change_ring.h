// mqtt_change_ring.h - the changes a batch (PREFIX/batch, Sparkplug DDATA)
// carries: every changed row's value as sampled, in sample order, in a fixed
// ring, so a broker that is slow or away never makes it grow.
//
// Threads: `record` on the debug thread (the sample subscriber), `take` and
// `clear` on the client thread; both under the ring's mutex, held for the
// copy alone (never while publishing). When the ring is full the oldest
// change goes and is counted, so `take` can say how many were lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "mqtt_topics.h"
#include "mqtt_var_rules.h"
#include "process_image.h"

namespace host::mqtt {

class ChangeRing {
public:
    static constexpr std::size_t capacity = 4096;

    // Debug thread: appends the value `image` holds now of each row in
    // `changed` that `rules` publish (all rows when `rules` is null).
    void record(std::span<const uint32_t> changed, const ProcessImage &image, const RowRules *rules = nullptr);
    // Client thread: appends every change held to `out`, oldest first, and
    // empties the ring. Returns how many changes were dropped since the last take.
    uint64_t take(std::vector<BatchChange> &out);
    // Client thread: forgets what is held (a birth carries every value).
    void clear();

private:
    std::mutex mutex_;
    std::array<BatchChange, capacity> ring_{};  // under mutex_
    std::size_t head_ = 0, count_ = 0;         // under mutex_
    uint64_t dropped_ = 0;                     // under mutex_
};

}  // namespace host::mqtt
