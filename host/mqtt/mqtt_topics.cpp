// mqtt_topics.cpp - topic names and JSON payloads of the MQTT front end.
#include "mqtt_topics.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "iec_values.h"
#include "mqtt_payload_text.h"
#include "variable_names.h"

namespace host::mqtt {

namespace {

using nlohmann::json;

// Texts from the PLC may hold any bytes: invalid UTF-8 is replaced, never thrown on.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gives UTC, since gmtime_r applies no local zone. The nanoseconds are cut to milliseconds, not
// rounded: 999,999,999 gives ".999", so the seconds never need a carry.
std::string iso_time(int32_t sec, int32_t nsec) {
    std::time_t t = sec;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nsec / 1'000'000));
    return text;
}

// Strips blanks at both ends only; those between characters stay. The result is a view into the
// caller's bytes, and a text of nothing but blanks comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Joins the two parts as they are; the identifier isn't checked here for '/', '+' or '#'.
std::string default_prefix(std::string_view plc_id) { return std::string(fleet_root) + "/" + std::string(plc_id); }

// Fills `error` only on failure; on success it keeps whatever it held.
bool valid_prefix(std::string_view prefix, std::string &error) {
    // The empty test must come first: front() and back() on an empty view are undefined. "a//b" is
    // refused as well, since it holds an empty level.
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' ||
        prefix.find("//") != std::string_view::npos) {
        error = "bad --mqtt-prefix '" + std::string(prefix) + "': expected levels parted by '/', none empty";
        return false;
    }
    // '+' and '#' are MQTT wildcards, which a topic being published to may not contain. Reading
    // the bytes as unsigned lets those from 0x80 up pass, so UTF-8 prefixes are accepted.
    for (unsigned char c : prefix)
        if (c == '+' || c == '#' || c < 0x20 || c == 0x7F) {
            error = "bad --mqtt-prefix: no '+', '#' or control characters";
            return false;
        }
    // size() counts bytes, so a prefix with multi-byte UTF-8 reaches the limit with fewer
    // characters.
    if (prefix.size() > 1024) {
        error = "bad --mqtt-prefix: longer than 1024 characters";
        return false;
    }
    return true;
}

// Matches exactly and by case. Anything else, "sparkplug" included, yields nullopt and is left to
// the caller.
std::optional<PayloadFormat> payload_format(std::string_view name) {
    if (name == "json") return PayloadFormat::json;
    if (name == "iec") return PayloadFormat::iec;
    return std::nullopt;
}

std::string var_payload(uint32_t row, const RowValue &v) { return var_payload(PayloadFormat::iec, row, v); }

std::string typed_var_payload(uint32_t row, const RowValue &v) { return var_payload(PayloadFormat::json, row, v); }

std::string var_payload(PayloadFormat format, uint32_t row, const RowValue &v) {
    std::string out;
    write_var_payload(out, format, row, v);
    return out;
}

std::string batch_payload(PayloadFormat format, std::span<const BatchChange> changes) {
    std::string out;
    write_batch_payload(out, format, changes);
    return out;
}

// Cuts at the last dot, so "A.B.C" gives "A.B" and a name without a dot gives an empty block. The
// view points into `name` and must not outlive it.
std::string_view block_of(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
}

std::string meta_payload(const MetaInfo &m) {
    json j;
    j["payload_version"] = m.format == PayloadFormat::json ? json_payload_version : 1;
    j["format"] = m.format == PayloadFormat::json ? "json" : "iec";
    j["host"] = {{"name", "plc-host"}, {"version", m.host_version}};
    j["library"] = {{"path", m.library_path}, {"version", m.library_version}};
    j["plc_id"] = m.plc_id;
    j["prefix"] = m.prefix;
    j["period_ns"] = m.period_ns;
    // Divided as a double to keep fractions: 1,500,000 ns becomes 1.5.
    j["period_ms"] = static_cast<double>(m.period_ns) / 1e6;
    j["batch"] = m.batch;
    j["qos"] = m.qos;
    json vars = json::array();
    for (uint32_t row = 0; row < variable_count; ++row) {
        const VariableInfo &v = variables[row];
        // The remainder drops the reference offset, so a reference to a TIME gets the same unit as
        // a plain TIME.
        const uint32_t t = v.type_code % TYPE_REFERENCE_OFFSET;
        vars.push_back({{"name", std::string(v.name)},
                        {"index", row},
                        {"type", std::string(type_name(v.type_code))},
                        {"block", std::string(block_of(v.name))},
                        {"retained", v.retained},
                        {"unit", t == TYPE_TIME ? "ms" : ""},
                        {"published", m.published[row]}});
    }
    j["variables"] = std::move(vars);
    return dump(j);
}

std::string log_payload(const LogEntry &e) {
    json j;
    j["level"] = level_name(e.level);
    j["number"] = e.number;
    j["tick"] = e.tick;
    j["time"] = iso_time(e.tv_sec, e.tv_nsec);
    // Widened before multiplying, because seconds of today's size times 1000 overflow 32 bits. The
    // division truncates as in iso_time, so both fields name the same millisecond: 2 s and
    // 345,678,901 ns give 2345.
    j["time_ms"] = static_cast<int64_t>(e.tv_sec) * 1000 + e.tv_nsec / 1'000'000;
    j["text"] = printable(e.text);
    return dump(j);
}

std::string stats_payload(const RuntimeStatus &s, int64_t now_ms) {
    const plc_cycle_statistics &c = s.cycles;
    json j;
    j["id"] = s.plc_id;
    // Every state other than running is reported as "stopped".
    j["state"] = s.state == PlcState::running ? "running" : "stopped";
    j["time_ms"] = now_ms;
    j["tick"] = s.tick;
    j["period_ns"] = s.period_ns;
    j["cycles"] = c.cycles;
    j["overruns"] = c.overruns;
    j["latency_last_ns"] = c.latency_last_ns;
    j["latency_min_ns"] = c.latency_min_ns;
    j["latency_max_ns"] = c.latency_max_ns;
    j["latency_mean_ns"] = c.latency_mean_ns;
    j["execution_last_ns"] = c.execution_last_ns;
    j["execution_min_ns"] = c.execution_min_ns;
    j["execution_max_ns"] = c.execution_max_ns;
    j["execution_mean_ns"] = c.execution_mean_ns;
    // Without a cost the keys are left out altogether, so a reader can tell "not measured" from
    // zero.
    if (s.cost) {  // the execution time split: the program's own, and the hand-off's
        const plc_cycle_cost &k = *s.cost;
        j["program_last_ns"] = k.program_last_ns;
        j["program_min_ns"] = k.program_min_ns;
        j["program_max_ns"] = k.program_max_ns;
        j["program_mean_ns"] = k.program_mean_ns;
        j["hand_offs"] = k.hand_offs;
        j["hand_off_last_ns"] = k.hand_off_last_ns;
        j["hand_off_min_ns"] = k.hand_off_min_ns;
        j["hand_off_max_ns"] = k.hand_off_max_ns;
        j["hand_off_mean_ns"] = k.hand_off_mean_ns;
    }
    j["samples"] = s.samples;
    j["samples_missed"] = s.samples_missed;
    return dump(j);
}

// True means `out` holds a command. False with a text in `error` is a refusal; false with an empty
// `error` means the message is to be ignored. Only the syntax is checked: whether NAME exists or
// the literal fits its type is not decided here.
bool parse_command(const Topics &topics, std::string_view topic, std::span<const uint8_t> payload, Command &out,
                   std::string &error) {
    error.clear();
    const std::string base = topics.prefix + "/cmd/";
    // substr clamps to the topic's length, so a shorter topic simply compares unequal. Once this
    // test has passed, cutting off `base` below can't go out of range.
    if (topic.substr(0, base.size()) != base) {
        error = "not a command topic";
        return false;
    }
    std::string_view what = topic.substr(base.size());
    if (what == "result") return false;  // our own answers
    if (payload.size() > max_command_payload) {
        error = "payload longer than " + std::to_string(max_command_payload) + " bytes";
        return false;
    }
    std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
    // Applies to every command, including the releases, whose payload is otherwise unused.
    // Unsigned bytes put everything from 0x80 up under the last test.
    for (unsigned char c : text)
        if ((c < 0x20 && c != ' ' && c != '\t' && c != '\r' && c != '\n') || c >= 0x7F) {
            error = "payload must be a plain IEC literal (printable ASCII)";
            return false;
        }
    text = trim(text);
    // The slash is part of the comparison, so "forced/X" isn't taken for "force", and a bare
    // "force" ends as an unknown command. "force/" does match, with an empty name that the callers
    // below refuse.
    auto named = [&](std::string_view verb, Command::Kind kind) {
        std::string_view head = what.substr(0, verb.size() + 1);
        if (head != std::string(verb) + "/") return false;
        out.kind = kind;
        out.name = std::string(what.substr(verb.size() + 1));
        return true;
    };
    // Earlier refusals leave `out` untouched; later ones may leave a kind and name in it, so it
    // counts only when the result is true.
    out = Command{};
    if (what == "release-all") {
        out.kind = Command::Kind::release_all;
        return true;
    }
    // The second call runs only if the first didn't match, so `out.kind` tells which verb it was
    // when the error text is built.
    if (named("force", Command::Kind::force) || named("write", Command::Kind::write)) {
        if (out.name.empty() || out.name.find('/') != std::string::npos) {
            error = "expected cmd/" + std::string(out.kind == Command::Kind::force ? "force" : "write") + "/NAME";
            return false;
        }
        if (text.empty()) {
            error = "empty payload: expected an IEC literal such as TRUE, 5 or T#2s";
            return false;
        }
        // Copied, because `text` is a view into the payload.
        out.literal = std::string(text);
        return true;
    }
    if (named("release", Command::Kind::release)) {
        if (out.name.empty() || out.name.find('/') != std::string::npos) {
            error = "expected cmd/release/NAME";
            return false;
        }
        return true;
    }
    error = "unknown command '" + std::string(what) + "': expected force/NAME, write/NAME, release/NAME or release-all";
    return false;
}

// A failed result goes through error_payload, so its text appears under "error" and never under
// "text". Readers can branch on "ok" alone.
std::string result_payload(std::string_view topic, const CommandResult &r) {
    if (!r.ok()) return error_payload(topic, r.text);
    json j;
    j["topic"] = std::string(topic);
    j["ok"] = true;
    j["text"] = r.text;
    return dump(j);
}

std::string error_payload(std::string_view topic, std::string_view error) {
    json j;
    j["topic"] = std::string(topic);
    j["ok"] = false;
    j["error"] = std::string(error);
    return dump(j);
}

}  // namespace host::mqtt
