// sparkplug_payloads.h - plc-host as a Sparkplug B 3.0 edge node, with the
// PLC as its one device: topics, and payloads in protobuf (protobuf-c, the
// schema in sparkplug_b.proto, compiled at build time).
//
//   spBv1.0/GROUP/NBIRTH/NODE        bdSeq, "Node Control/Rebirth"
//   spBv1.0/GROUP/NDEATH/NODE        bdSeq (the last will, and at a clean stop)
//   spBv1.0/GROUP/NCMD/NODE          "Node Control/Rebirth" = true: births again
//   spBv1.0/GROUP/DBIRTH/NODE/PLC    every published variable, and the Control folder
//   spBv1.0/GROUP/DDATA/NODE/PLC     the changes, by alias, each with its sample's time
//   spBv1.0/GROUP/DDEATH/NODE/PLC    at a clean stop
//   spBv1.0/GROUP/DCMD/NODE/PLC      writes (a variable's metric), Control/Force/NAME,
//                                    Control/Release/NAME, Control/Release All
//
// Metric aliases: a variable's row + 1; Control/Force/NAME 1001 + row,
// Control/Release/NAME 2001 + row, Control/Release All 3000, the node's
// Node Control/Rebirth 3001 (unique across the node and its device).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt_topics.h"
#include "mqtt_var_rules.h"
#include "process_image.h"

namespace host::mqtt::sparkplug {

inline constexpr std::string_view default_group = "plc-veldra";
inline constexpr std::string_view device_id = "PLC";

// Sparkplug B datatypes plc-host uses.
enum DataType : uint32_t { Int8 = 1, Int64 = 4, Boolean = 11, String = 12 };
// BOOL Boolean, SINT Int8, TIME Int64 (ms), STRING String.
uint32_t datatype_of(uint32_t row);

inline constexpr uint64_t release_all_alias = 3000, rebirth_alias = 3001;
inline uint64_t value_alias(uint32_t row) { return row + 1; }
inline uint64_t force_alias(uint32_t row) { return 1001 + row; }
inline uint64_t release_alias(uint32_t row) { return 2001 + row; }

// Group and edge node ids are one topic level each: no '/', '+', '#', none empty.
bool valid_id(std::string_view id, std::string &error);

struct Topics {
    std::string group, node;
    std::string node_topic(std::string_view type) const;    // NBIRTH, NDEATH, NCMD
    std::string device_topic(std::string_view type) const;  // DBIRTH, DDATA, DDEATH, DCMD
};

std::string node_birth(uint64_t bd_seq, uint64_t seq, int64_t now_ms);
std::string node_death(uint64_t bd_seq, int64_t now_ms);
// Every published row (valid ones with their value, the others as null) with
// name, alias, datatype and sample time, then the Control folder.
std::string device_birth(uint64_t seq, int64_t now_ms, const std::array<RowValue, variable_count> &image,
                         const RowRules &rules);
// The changes by alias (names are in the birth), each with its sample's time.
std::string device_data(uint64_t seq, int64_t now_ms, std::span<const BatchChange> changes);
// The same into `out`, its buffer reused: the client thread's DDATA in the
// steady state costs no allocation.
void write_device_data(std::string &out, uint64_t seq, int64_t now_ms, std::span<const BatchChange> changes);
std::string device_death(uint64_t seq, int64_t now_ms);

// The bdSeq metric of an NBIRTH or NDEATH; nothing when it has none.
std::optional<uint64_t> bd_seq_of(std::span<const uint8_t> payload);

// One metric of an NCMD or DCMD, resolved to what it asks.
struct Request {
    enum class Kind { write, force, release, release_all, rebirth } kind;
    uint32_t row = 0;     // write, force, release
    std::string literal;  // write, force: the value as an IEC literal
};
// Decodes an NCMD (`device` false) or DCMD payload. Metrics plc-host does
// not know, or whose datatype or value does not fit, go to `refused` with
// the reason; the others to `out`, in order. False when the payload is no
// Sparkplug payload at all.
bool decode_command(std::span<const uint8_t> payload, bool device, std::vector<Request> &out,
                    std::vector<std::string> &refused);

}  // namespace host::mqtt::sparkplug
