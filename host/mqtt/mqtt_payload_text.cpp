// mqtt_payload_text.cpp - value and batch payloads without a JSON tree.
#include "mqtt_payload_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "iec_values.h"
#include "variable_names.h"

namespace host::mqtt {

namespace {

template <typename Number>
void append_number(std::string &out, Number n) {
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    (void)ec;  // 24 characters hold every 64-bit integer
    out.append(text, end);
}

// A JSON string. Printable ASCII without quote or backslash, what names,
// type names and IEC texts of numbers and booleans are, goes as it is;
// anything else through nlohmann, so that escapes and the replacement of
// invalid UTF-8 stay exactly its own.
void append_string(std::string &out, std::string_view s) {
    bool plain = true;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (plain) {
        out += '"';
        out.append(s);
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string &out, std::string_view key) {
    out += '"';
    out.append(key);
    out += "\":";
}

// The row's value as JSON: BOOL true/false, SINT a number, TIME milliseconds
// (whole when it is whole), STRING and others their IEC text.
void append_typed_value(std::string &out, uint32_t row, const RowValue &v) {
    const uint8_t *b = v.bytes.data();
    switch (variables[row].type_code % TYPE_REFERENCE_OFFSET) {
    case TYPE_BOOL: out += b[0] ? "true" : "false"; return;
    case TYPE_SINT: append_number(out, static_cast<int>(static_cast<int8_t>(b[0]))); return;
    case TYPE_TIME: {
        const int64_t ns = time_value_ns(b);
        if (ns % 1'000'000 == 0) append_number(out, ns / 1'000'000);
        else out += nlohmann::json(static_cast<double>(ns) / 1e6).dump();  // its shortest round-trip text
        return;
    }
    default: append_string(out, format_value(variables[row].type_code, b)); return;
    }
}

// One row's fields in nlohmann's key order, `name` among them when given:
//   json: forced, iec, [name], tick, time, ts, type, value
//   iec:  forced, [name], tick, value
void append_fields(std::string &out, PayloadFormat format, uint32_t row, const RowValue &v, bool with_name) {
    const uint32_t code = variables[row].type_code;
    out += '{';
    append_key(out, "forced");
    out += v.forced ? "true" : "false";
    if (format == PayloadFormat::json) {
        out += ',';
        append_key(out, "iec");
        append_string(out, format_value(code, v.bytes.data()));
    }
    if (with_name) {
        out += ',';
        append_key(out, "name");
        append_string(out, variables[row].name);
    }
    out += ',';
    append_key(out, "tick");
    append_number(out, v.tick);
    if (format == PayloadFormat::json) {
        out += ',';
        append_key(out, "time");
        append_string(out, iso_time_text(v.time_ms));
        out += ',';
        append_key(out, "ts");
        append_number(out, v.time_ms);
        out += ',';
        append_key(out, "type");
        append_string(out, type_name(code));
        out += ',';
        append_key(out, "value");
        append_typed_value(out, row, v);
    } else {
        out += ',';
        append_key(out, "value");
        append_string(out, format_value(code, v.bytes.data()));
    }
    out += '}';
}

}  // namespace

std::string_view iso_time_text(int64_t ms) {
    // Per thread: the client thread formats each sample's time once for all its rows.
    thread_local int64_t last_ms = 0;
    thread_local char text[64] = {};
    thread_local int length = -1;
    if (length < 0 || ms != last_ms) {
        int64_t sec = ms / 1000, rest = ms % 1000;
        if (rest < 0) {
            rest += 1000;
            --sec;
        }
        // All 64 bits of the seconds: a 32-bit count would turn 2038 and later into 1901.
        std::time_t t = static_cast<std::time_t>(sec);
        std::tm tm{};
        gmtime_r(&t, &tm);
        length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rest));
        if (length < 0 || length >= static_cast<int>(sizeof text)) length = 0;
        last_ms = ms;
    }
    return {text, static_cast<std::size_t>(length)};
}

void write_var_payload(std::string &out, PayloadFormat format, uint32_t row, const RowValue &value) {
    out.clear();
    append_fields(out, format, row, value, false);
}

void write_batch_payload(std::string &out, PayloadFormat format, std::span<const BatchChange> changes) {
    out.clear();
    const RowValue *newest = nullptr;
    for (const BatchChange &c : changes)
        if (!newest || c.value.tick - newest->tick < 0x80000000u) newest = &c.value;
    // nlohmann's key order: changes, tick, time, ts.
    out += '{';
    append_key(out, "changes");
    out += '[';
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (i) out += ',';
        append_fields(out, format, changes[i].row, changes[i].value, true);
    }
    out += "],";
    append_key(out, "tick");
    append_number(out, newest ? newest->tick : 0u);
    if (format == PayloadFormat::json) {
        const int64_t ms = newest ? newest->time_ms : 0;
        out += ',';
        append_key(out, "time");
        append_string(out, iso_time_text(ms));
        out += ',';
        append_key(out, "ts");
        append_number(out, ms);
    }
    out += '}';
}

}  // namespace host::mqtt
