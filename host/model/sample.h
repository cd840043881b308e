// sample.h - one decoded sample, as the debug session hands it to its
// consumers (trace files, front ends): the rows in table order and each
// row's value bytes (pointing into the library's buffer, valid during the
// listener's call).
#pragma once

#include <cstdint>
#include <vector>

namespace host {

struct Sample {
    uint32_t tick;
    const std::vector<uint32_t> &rows;
    const std::vector<const uint8_t *> &values;
    // Rows whose value differs from the previous sample, or which it lacked.
    const std::vector<uint32_t> *changed = nullptr;
};

}  // namespace host
