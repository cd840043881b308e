// mqtt_payload_text.h - the value and batch payloads, written straight into
// a caller's buffer: the client thread reuses one buffer for every message,
// so a message in the steady state costs no allocation and no JSON tree.
//
// The bytes are those nlohmann::json's dump() gives for the same fields
// (keys in its sorted order, its escapes, its number texts): readers that
// compare payloads byte for byte see no change. Texts that need escaping
// and fractional numbers, both rare, are handed to nlohmann itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mqtt_topics.h"

namespace host::mqtt {

// Replaces `out` with the row's payload in `format` (see mqtt_topics.h).
void write_var_payload(std::string &out, PayloadFormat format, uint32_t row, const RowValue &value);
// Replaces `out` with the batch payload of `changes` (see batch_payload).
void write_batch_payload(std::string &out, PayloadFormat format, std::span<const BatchChange> changes);

// The wall-clock time of `ms` since 1970 as "2026-12-26T03:33:32.923Z".
// The last text is kept per thread: the rows of one sample share it.
std::string_view iso_time_text(int64_t ms);

}  // namespace host::mqtt
