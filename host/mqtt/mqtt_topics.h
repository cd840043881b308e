// mqtt_topics.h - the topics plc-host publishes and listens to, and their
// payloads (docs/mqtt.md is the user's view of the same):
//
//   PREFIX/status          "online" (retained, at connect) / "offline" (retained:
//                          the last will, and at a clean stop)
//   PREFIX/meta            retained, at each connect: versions, PLC identifier,
//                          cycle period, the variable table
//   PREFIX/vars/NAME       retained; payload version 2 (--mqtt-format json):
//                          {"value":true,"type":"BOOL","iec":"TRUE","tick":1234,
//                           "time":"...Z","ts":1798256012923,"forced":false};
//                          version 1 (--mqtt-format iec): {"value":"TRUE","tick":1234,"forced":false}
//   PREFIX/batch           with --mqtt-batch, in place of PREFIX/vars/NAME:
//                          {"tick":..,"time":..,"ts":..,"changes":[{"name":"FLIP",...version 2 fields}]}
//   PREFIX/log/LEVEL       {"level":"WARNING","number":0,"tick":1,"time":"...","time_ms":...,"text":"..."}
//   PREFIX/stats           the task monitor's figures, retained, once a second
//   PREFIX/cmd/force/NAME  payload an IEC literal        (only with --mqtt-commands)
//   PREFIX/cmd/write/NAME  payload an IEC literal
//   PREFIX/cmd/release/NAME, PREFIX/cmd/release-all
//   PREFIX/cmd/ack, PREFIX/cmd/ack/NAME, PREFIX/alarms/NAME: mqtt_alarms.h
//   PREFIX/cmd/result      {"topic":"PREFIX/cmd/force/FLIP","ok":true,"text":"..."}
//                          or {"topic":...,"ok":false,"error":"..."}
//
// PREFIX defaults to "plc-veldra/ID", ID the PLC identifier in hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "command_result.h"
#include "host_runtime.h"
#include "log_reader.h"
#include "process_image.h"
#include "variable_names.h"

namespace host::mqtt {

inline constexpr std::string_view fleet_root = "plc-veldra";

std::string default_prefix(std::string_view plc_id);
// A prefix is one or more non-empty levels parted by '/', without the
// wildcards '+' and '#', NUL or control characters; false with `error` otherwise.
bool valid_prefix(std::string_view prefix, std::string &error);

struct Topics {
    std::string prefix;
    std::string status() const { return prefix + "/status"; }
    std::string stats() const { return prefix + "/stats"; }
    std::string meta() const { return prefix + "/meta"; }
    std::string batch() const { return prefix + "/batch"; }
    std::string var(std::string_view name) const { return prefix + "/vars/" + std::string(name); }
    std::string log(uint8_t level) const { return prefix + "/log/" + level_name(level); }
    std::string commands() const { return prefix + "/cmd/#"; }
    std::string result() const { return prefix + "/cmd/result"; }
};

inline constexpr std::string_view status_online = "online";
inline constexpr std::string_view status_offline = "offline";

// How values are written: version 2, typed JSON (the default), or version
// 1, the value as IEC text only.
enum class PayloadFormat { json, iec };
inline constexpr int json_payload_version = 2;
std::optional<PayloadFormat> payload_format(std::string_view name);  // "json", "iec"

// Version 1: {"value":"TRUE","tick":1234,"forced":false}, the value in IEC notation.
std::string var_payload(uint32_t row, const RowValue &value);
// Version 2: {"value":true,"type":"BOOL","iec":"TRUE","tick":1234,"time":"2026-12-26T03:33:32.923Z",
// "ts":1798256012923,"forced":false}. BOOL a boolean, SINT a number, TIME
// milliseconds (a number), STRING a string; time/ts the wall clock of the sample.
std::string typed_var_payload(uint32_t row, const RowValue &value);
std::string var_payload(PayloadFormat format, uint32_t row, const RowValue &value);

// One change of a batch: the row and its value as sampled then.
struct BatchChange {
    uint32_t row;
    RowValue value;
};
// {"tick":N,"time":"...","ts":MS,"changes":[{"name":"FLIP",<the row's fields in `format`>}, ...]},
// tick/time those of the newest change, in the order given.
std::string batch_payload(PayloadFormat format, std::span<const BatchChange> changes);

// What PREFIX/meta says of this plc-host.
struct MetaInfo {
    std::string host_version, library_path, library_version, plc_id, prefix;
    uint64_t period_ns = 0;
    PayloadFormat format = PayloadFormat::json;
    bool batch = false;
    int qos = 0;
    std::array<bool, variable_count> published{};  // rows that are published (not excluded)
};
std::string meta_payload(const MetaInfo &info);
// The block a variable belongs to ("TOF1" of "TOF1.PT"), empty for the program's own.
std::string_view block_of(std::string_view name);
// {"level":"INFO","number":3,"tick":120,"time":"2026-12-24T00:10:02.250Z","time_ms":...,"text":"..."}
std::string log_payload(const LogEntry &entry);
// The task monitor's figures and the host's sample counts; `now_ms` the
// host's wall clock (ms since 1970), so that a reader can tell its age.
std::string stats_payload(const RuntimeStatus &status, int64_t now_ms);

// A command taken from its topic and payload.
struct Command {
    enum class Kind { force, write, release, release_all } kind;
    std::string name;     // variable, as given (force, write, release)
    std::string literal;  // IEC literal, trimmed (force, write)
};

// Payloads above this size are refused unread (an IEC literal of our types is short).
inline constexpr std::size_t max_command_payload = 256;

// `topic` is the full topic of a message under `topics.commands()`. False
// with `error` when it is no command we know or its payload is unusable;
// the result topic itself is not a command (false with `error` empty).
bool parse_command(const Topics &topics, std::string_view topic, std::span<const uint8_t> payload, Command &out,
                   std::string &error);

// The answer on PREFIX/cmd/result to the request on `topic`.
std::string result_payload(std::string_view topic, const CommandResult &result);
std::string error_payload(std::string_view topic, std::string_view error);

}  // namespace host::mqtt
