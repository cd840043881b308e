// mqtt_change_ring.cpp - the batch's fixed ring of changes (threads in the header).
#include "mqtt_change_ring.h"

namespace host::mqtt {

// Rows are taken in the order of `changed`, and a row listed twice gets two entries. The range
// check must stay first, because `rules` is indexed by row.
void ChangeRing::record(std::span<const uint32_t> changed, const ProcessImage &image, const RowRules *rules) {
    std::lock_guard lock(mutex_);
    for (uint32_t row : changed) {
        if (row >= variable_count || (rules && !(*rules)[row].published)) continue;
        // Full: `head_` steps past the oldest entry, which frees its slot for the write below.
        // With `head_` 0 and `count_` 4096 they become 1 and 4095, and (1 + 4095) % 4096 is slot 0
        // again.
        if (count_ == ring_.size()) {
            head_ = (head_ + 1) % ring_.size();
            --count_;
            ++dropped_;
        }
        ring_[(head_ + count_) % ring_.size()] = BatchChange{row, image.read(row)};
        ++count_;
    }
}

uint64_t ChangeRing::take(std::vector<BatchChange> &out) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
    head_ = count_ = 0;
    uint64_t dropped = 0;
    std::swap(dropped, dropped_);
    return dropped;
}

void ChangeRing::clear() {
    std::lock_guard lock(mutex_);
    // `dropped_` stays, so the next `take` still reports losses from before the clear.
    head_ = count_ = 0;
}

}  // namespace host::mqtt
