// web_json.cpp - the JSON mapping of rows, status and log entries.
#include "web_json.h"

#include <algorithm>
#include <ctime>

#include "iec_values.h"
#include "variable_names.h"

namespace host::web {

namespace {

// Builds the JSON that the web API and the event stream send, and parses the one request body that
// carries a value. The row forms, full in row_json and compact in change_json, share format_value
// for the text and plot_value for the number, so both show a value alike. vars_json looks up each
// row's force record and clock flag before handing them to row_json, and status_json assembles its
// parts first and then moves them into the result. Nothing here keeps state between calls.
std::string_view block_of(std::string_view name) {
    auto dot = name.find('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
}

// Formats a UTC time with milliseconds. The fraction is cut, not rounded: 0 s and 1,999,999 ns
// give "1970-01-01T00:00:00.001Z". Callers holding milliseconds split them into seconds and
// nanoseconds first.
std::string iso_time(int64_t sec, int64_t nsec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
#if defined(_WIN32)
    // The Windows and POSIX functions take the same two arguments in opposite order.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(nsec / 1000000));
    return out;
}

json histogram_json(const StreamFigures &f) {
    // Bucket i counts samples from edges[i] up to edges[i + 1] µs (the last has no end).
    json edges = json::array();
    // The first edge is set to 0 because the shift would give 1, while bucket 0 also holds samples
    // below 1 µs. The edges run 0, 2, 4, 8 and so on up to 32768 for the sixteenth bucket.
    for (std::size_t i = 0; i < f.histogram.size(); ++i) edges.push_back(i == 0 ? 0 : uint64_t{1} << i);
    return {{"samples", f.histogram_samples}, {"edges_us", std::move(edges)}, {"counts", f.histogram}};
}

}  // namespace

// The type is tested first, so a row listed in `named` that is not a TIME still gives false.
bool clock_time(uint32_t row, std::span<const uint32_t> named) {
    const VariableInfo &info = variables[row];
    if (info.type_code != TYPE_TIME) return false;
    if (std::find(named.begin(), named.end(), row) != named.end()) return true;
    const std::string_view name(info.name);
    for (std::string_view end : {".NOW", ".FALL_TIME", ".RISE_TIME"})
        if (name.size() > end.size() && name.substr(name.size() - end.size()) == end) return true;
    return false;
}

double plot_value(uint32_t row, const uint8_t *bytes) {
    switch (variables[row].type_code) {
    case TYPE_BOOL: return bytes[0] ? 1.0 : 0.0;
    // The cast to int8_t restores the sign: byte 0xFB plots as -5, not 251.
    case TYPE_SINT: return static_cast<double>(static_cast<int8_t>(bytes[0]));
    // Nanoseconds become milliseconds with the fraction kept: 1,500,000 ns plots as 1.5.
    case TYPE_TIME: return static_cast<double>(time_value_ns(bytes)) / 1e6;
    default: return 0.0;
    }
}

json row_json(uint32_t row, const RowValue &v, const ForceRecord *force, bool clock) {
    const VariableInfo &info = variables[row];
    json j = {{"index", row},
              {"name", info.name},
              {"type", type_name(info.type_code)},
              {"block", block_of(info.name)},
              {"retained", info.retained},
              {"clock", clock},
              {"forced", v.forced},
              {"forced_by", nullptr},
              {"forced_since", nullptr}};
    // The "forced" flag comes from the sampled row and these two fields from the force record, so
    // a row can show as forced while both stay null.
    if (force) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(force->since.time_since_epoch()).count();
        j["forced_by"] = force->who;
        // Splits milliseconds for iso_time: 1,234,567 ms becomes 1234 s and 567,000,000 ns.
        j["forced_since"] = iso_time(since / 1000, (since % 1000) * 1000000);
    }
    // The bytes are read only for a valid row. The other branch still writes the three keys as
    // null, so a reader finds the same keys in every row.
    if (v.valid) {
        j["value"] = format_value(info.type_code, v.bytes.data());
        j["number"] = plot_value(row, v.bytes.data());
        j["tick"] = v.tick;
    } else {
        j["value"] = nullptr;
        j["number"] = nullptr;
        j["tick"] = nullptr;
    }
    return j;
}

json vars_json(const std::array<RowValue, variable_count> &rows, uint32_t tick,
               const std::map<uint32_t, ForceRecord> &forces, std::span<const uint32_t> clock_times) {
    json list = json::array();
    for (uint32_t row = 0; row < rows.size(); ++row) {
        auto f = forces.find(row);
        // A null pointer stands for a row without a force record. The "tick" inside each row is
        // that of its own sample, apart from the `tick` returned beside the list.
        list.push_back(row_json(row, rows[row], f == forces.end() ? nullptr : &f->second, clock_time(row, clock_times)));
    }
    return {{"tick", tick}, {"vars", std::move(list)}};
}

// Does not look at v.valid, unlike row_json, so the caller must pass a row that has been sampled.
json change_json(uint32_t row, const RowValue &v) {
    return json::array({row, format_value(variables[row].type_code, v.bytes.data()), plot_value(row, v.bytes.data())});
}

json status_json(const RuntimeStatus &s, const StreamFigures &f) {
    const auto &c = s.cycles;
    json retain = {{"restored", s.retain_restored}, {"reason", s.retain_reason}};
    retain["last_save"] = s.retain_last_save_ms
                              ? json(iso_time(*s.retain_last_save_ms / 1000, (*s.retain_last_save_ms % 1000) * 1000000))
                              : json(nullptr);
    json log = json::object();
    for (uint8_t level = 0; level < LOG_LEVELS; ++level)
        log[level_name(level)] = {{"received", s.log_received[level]}, {"lost", s.log_lost[level]}};
    json cycles = {{"count", c.cycles},
                   {"overruns", c.overruns},
                   {"execution_ns", {{"last", c.execution_last_ns}, {"min", c.execution_min_ns}, {"mean", c.execution_mean_ns}, {"max", c.execution_max_ns}}},
                   {"latency_ns", {{"last", c.latency_last_ns}, {"min", c.latency_min_ns}, {"mean", c.latency_mean_ns}, {"max", c.latency_max_ns}}}};
    // Without a cost measurement these keys are absent, not null.
    if (s.cost) {  // the execution time split: the program's own, and the hand-off's
        const plc_cycle_cost &k = *s.cost;
        cycles["program_ns"] = {{"last", k.program_last_ns}, {"min", k.program_min_ns}, {"mean", k.program_mean_ns}, {"max", k.program_max_ns}};
        cycles["hand_off_ns"] = {{"count", k.hand_offs}, {"last", k.hand_off_last_ns}, {"min", k.hand_off_min_ns}, {"mean", k.hand_off_mean_ns}, {"max", k.hand_off_max_ns}};
    }
    return {
        {"state", s.state == PlcState::running ? "running" : "stopped"},
        {"plc_id", s.plc_id},
        {"tick", s.tick},
        {"period_ns", s.period_ns},
        {"cycles", std::move(cycles)},
        {"execution_histogram", histogram_json(f)},
        {"samples", {{"received", s.samples}, {"missed", s.samples_missed}}},
        {"log", std::move(log)},
        {"retain", std::move(retain)},
        {"front_ends", s.front_ends},
        {"front_end_status", s.front_end_status},
        {"stream", {{"clients", f.clients}, {"dropped", f.dropped}, {"overflows", f.overflows}, {"events_lost", f.events_lost}}},
    };
}

json log_json(const LogEntry &e) {
    return {{"number", e.number},
            {"level", level_name(e.level)},
            {"tick", e.tick},
            {"time", iso_time(e.tv_sec, e.tv_nsec)},
            {"text", printable(e.text)}};
}

// The double braces make an object; a single pair would make the array ["error", message].
json error_json(std::string_view message) { return {{"error", message}}; }

int http_status(Status status) {
    switch (status) {
    case Status::ok: return 200;
    case Status::bad_request: return 400;
    case Status::not_found: return 404;
    case Status::refused: return 409;
    case Status::failed: return 500;
    case Status::forbidden: return 403;
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new Status has no case.
    return 500;
}

std::optional<std::string> value_of_body(std::string_view body, std::string &error) {
    // The last argument turns exceptions off, so malformed input comes back as a discarded value,
    // tested next.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        error = "malformed JSON: expected {\"value\": \"IEC literal\"}";
        return std::nullopt;
    }
    // The order matters: operator[] on this non-const value would insert a missing key, or throw
    // on something that is not an object. {"value": true} is refused because the literal must be a
    // string; whether that string is a valid literal is not checked here.
    if (!j.is_object() || !j.contains("value") || !j["value"].is_string()) {
        error = "expected {\"value\": \"IEC literal\"}, e.g. {\"value\": \"TRUE\"} or {\"value\": \"T#3s\"}";
        return std::nullopt;
    }
    return j["value"].get<std::string>();
}

}  // namespace host::web
