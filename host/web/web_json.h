// web_json.h - the JSON forms of the API: rows, status, log entries, errors.
//
// One place decides how a value of the PLC looks in JSON, so the API, the
// stream and docs/web-api.md agree. Values travel in IEC notation ("TRUE",
// "T#1s500ms", "-5"); rows in the stream also carry a number for plotting
// (BOOL 0/1, SINT as it is, TIME in milliseconds).
// Pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_result.h"
#include "host_runtime.h"
#include "log_reader.h"
#include "process_image.h"

namespace host::web {

using nlohmann::json;

// {"index", "name", "type", "block", "retained", "clock", "value", "number",
// "forced", "forced_by", "forced_since", "tick"}; "clock" is true for a TIME
// row holding an absolute time (ms since 1970); a row never sampled has "value",
// "number" and "tick" null. "forced_by" and "forced_since" (UTC, ISO 8601)
// come from `force`, the row's record when the core has one, else null.
json row_json(uint32_t row, const RowValue &value, const ForceRecord *force = nullptr, bool clock = false);
// {"tick", "vars": [row_json...]}
json vars_json(const std::array<RowValue, variable_count> &rows, uint32_t tick,
               const std::map<uint32_t, ForceRecord> &forces, std::span<const uint32_t> clock_times);
// Whether a TIME row holds an absolute time (ms since 1970) rather than a
// duration: the blocks' NOW, FALL_TIME and RISE_TIME, and the rows named.
bool clock_time(uint32_t row, std::span<const uint32_t> named);

// [index, "IEC literal", number] of one row in a sample event.
json change_json(uint32_t row, const RowValue &value);
// The number a chart plots for a value of this row.
double plot_value(uint32_t row, const uint8_t *bytes);

// The figures of the web front end itself, in the status.
struct StreamFigures {
    std::size_t clients = 0;      // connected to /api/stream now
    uint64_t dropped = 0;         // dropped for not reading since start
    uint64_t overflows = 0;       // times the hub's inbox overflowed (every client restarted)
    uint64_t events_lost = 0;     // events lost to those overflows
    std::array<uint64_t, 16> histogram{};  // execution time samples: bucket i holds [2^i, 2^(i+1)) µs, 0 below 2 µs
    uint64_t histogram_samples = 0;
};

json status_json(const RuntimeStatus &status, const StreamFigures &figures);
// {"number", "level", "tick", "time", "text"}
json log_json(const LogEntry &entry);

// {"error": message}
json error_json(std::string_view message);
// The HTTP status of a command's outcome.
int http_status(Status status);

// The "value" of a request body {"value": "TRUE"}; nothing, with `error` set,
// when the body is no such object.
std::optional<std::string> value_of_body(std::string_view body, std::string &error);

}  // namespace host::web
