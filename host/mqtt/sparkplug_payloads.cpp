// sparkplug_payloads.cpp - Sparkplug B payloads through protobuf-c.
#include "sparkplug_payloads.h"

#include <memory>

#include "iec_values.h"
#include "sparkplug_b.pb-c.h"

namespace host::mqtt::sparkplug {

namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;

// A payload being built: metrics and the strings they point to live here
// until it is packed (protobuf-c takes plain pointers). One per thread,
// reused: once its vectors have grown, a DDATA allocates nothing.
class Builder {
public:
    // Every call on a thread returns the same object, so a payload must be packed before the next
    // start: that one clears the metrics and hands their texts out again. With `with_seq` false
    // the number is stored but not encoded.
    static Builder &start(uint64_t seq, bool with_seq, int64_t now_ms) {
        thread_local Builder b;
        b.payload_ = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
        b.payload_.has_timestamp = true;
        b.payload_.timestamp = static_cast<uint64_t>(now_ms);
        b.payload_.has_seq = with_seq;
        b.payload_.seq = seq;
        b.metrics_.clear();
        b.texts_used_ = 0;
        return b;
    }
    // The reference holds until the next add (the metrics are one vector).
    PbMetric &add(std::string_view name, uint64_t alias, uint32_t datatype, int64_t ts_ms) {
        PbMetric &m = metrics_.emplace_back();
        // protobuf-c needs its INIT value in each message before use: it sets the descriptor that
        // packing reads and leaves all optional fields absent.
        m = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT;
        if (!name.empty()) m.name = text(name);
        // Alias 0 stands for "no alias" and is left out, as for bdSeq.
        if (alias) {
            m.has_alias = true;
            m.alias = alias;
        }
        m.has_datatype = true;
        m.datatype = datatype;
        m.has_timestamp = true;
        m.timestamp = static_cast<uint64_t>(ts_ms);
        return m;
    }
    // Joins folder and name directly in a builder text, "Control/Force/" and "FLIP" to
    // "Control/Force/FLIP". The inner add gets an empty name and so takes no text of its own.
    PbMetric &add(std::string_view folder, std::string_view name, uint64_t alias, uint32_t datatype, int64_t ts_ms) {
        std::string &t = next_text();
        t.assign(folder).append(name);
        PbMetric &m = add({}, alias, datatype, ts_ms);
        m.name = t.data();
        return m;
    }
    // `m` must come from add with datatype_of(row), since its datatype decides how the bytes are
    // read.
    void value(PbMetric &m, uint32_t row, const RowValue &v) {
        const uint8_t *b = v.bytes.data();
        switch (m.datatype) {  // set by add: datatype_of(row)
        case Boolean: boolean(m, b[0] != 0); break;
        case Int8:
            m.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
            // Widened with its sign first: byte 0xFF is -1 and goes out as 4294967295, which
            // literal_of turns back into -1.
            m.int_value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b[0])));  // two's complement
            break;
        case Int64:
            m.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            // TIME travels as whole milliseconds; a negative one wraps to its unsigned 64-bit
            // form.
            m.long_value = static_cast<uint64_t>(time_value_ns(b) / 1'000'000);
            break;
        default:
            m.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            // The metric keeps only a pointer, so the formatted value is copied into a text that
            // lasts until the payload is packed.
            m.string_value = text(format_value(variables[row].type_code, b));
        }
    }
    static void boolean(PbMetric &m, bool on) {
        m.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        m.boolean_value = on;
    }
    // No value field is set beside the flag: the metric still has its name, alias and datatype,
    // but nothing to read as a value.
    static void null(PbMetric &m) {
        m.has_is_null = true;
        m.is_null = true;
    }
    // Packs into `out` (its buffer reused) in one pass: `out` is first sized
    // to a bound no payload of these metrics can pass, so protobuf-c's own
    // size pass over the whole payload is not needed.
    void pack(std::string &out) {
        // The pointers are collected only here because metrics_ may move its elements while it
        // grows; taken in add, they could dangle.
        pointers_.clear();
        std::size_t bound = payload_bound;
        for (PbMetric &m : metrics_) {
            pointers_.push_back(&m);
            bound += metric_bound;
            if (m.name) bound += std::char_traits<char>::length(m.name);
            // The value fields share one union, so string_value may be read only after value_case
            // says it is the one set.
            if (m.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE && m.string_value)
                bound += std::char_traits<char>::length(m.string_value);
        }
        payload_.n_metrics = pointers_.size();
        payload_.metrics = pointers_.data();
        // protobuf-c's pack is given no buffer size and writes on regardless, so the bound must
        // hold. One unnamed BOOL metric gets 22 + 64 = 86 bytes. Whoever fills a further field of
        // a metric or the payload must raise the bounds first.
        out.resize(bound);
        const std::size_t n = org__eclipse__tahu__protobuf__payload__pack(&payload_, reinterpret_cast<uint8_t *>(out.data()));
        // Cuts the string back to the bytes really written; the capacity stays for the next
        // payload.
        out.resize(n);
    }
    std::string pack() {
        std::string out;
        pack(out);
        return out;
    }

private:
    // Upper bounds of the encoded sizes, texts' bytes aside. A number field
    // is its tag (1 byte: every field used is numbered below 16) and at most
    // 10 bytes of varint; a text field its tag, a length (at most 5 bytes)
    // and its bytes. A metric: name and a text value 2 * 6, alias,
    // timestamp and a number value 3 * 11, datatype 6, is_null 2, and as an
    // element of the payload its own tag and length 6: 59, taken as 64. The
    // payload: timestamp and seq, 2 * 11.
    static constexpr std::size_t metric_bound = 64, payload_bound = 22;
    // Hands out the next string, adding one only when all are in use. It may still hold text of an
    // earlier payload, so callers assign to it and never just append.
    std::string &next_text() {
        if (texts_used_ == texts_.size()) texts_.push_back(std::make_unique<std::string>());
        return *texts_[texts_used_++];
    }
    // The pointer ends in a NUL, as protobuf-c expects, and holds until a later start gives the
    // same string out again.
    char *text(std::string_view s) {
        std::string &t = next_text();
        t.assign(s);
        return t.data();
    }
    PbPayload payload_ = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
    std::vector<PbMetric> metrics_;
    // Texts the metrics point to: each its own string, so growing the list
    // moves none of them; kept with their buffers from one payload to the next.
    std::vector<std::unique_ptr<std::string>> texts_;
    // How many of texts_ the current payload uses; the strings beyond are spare buffers.
    std::size_t texts_used_ = 0;
    std::vector<PbMetric *> pointers_;
};

// device_birth and node_birth announce these names and decode_command matches them, so both sides
// change together. "Control/Release All" does not begin with the release folder, which has a '/'
// where it has a space.
constexpr std::string_view force_folder = "Control/Force/", release_folder = "Control/Release/",
                           release_all_name = "Control/Release All", rebirth_name = "Node Control/Rebirth";

// The metric's value as an IEC literal for `row`'s type; empty when the
// value's kind does not fit the type.
std::string literal_of(const PbMetric &m, uint32_t row) {
    // Goes by the row's datatype, not the one the message claims; the caller refuses the metric on
    // an empty result.
    switch (datatype_of(row)) {
    case Boolean:
        if (m.value_case != ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE) return {};
        return m.boolean_value ? "TRUE" : "FALSE";
    case Int8:
        if (m.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE)
            return std::to_string(static_cast<int32_t>(m.int_value));  // parse_value refuses what SINT cannot hold
        // Some senders may use the wide field for a small integer, so either integer kind is taken
        // for SINT.
        if (m.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE)
            return std::to_string(static_cast<int64_t>(m.long_value));
        return {};
    case Int64:
        if (m.value_case != ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE &&
            m.value_case != ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE)
            return {};
        // A long value of 1500 becomes "T#1500ms". An int value is read as signed 32-bit first, so
        // 4294967295 gives "T#-1ms".
        return "T#" +
               std::to_string(m.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE
                                  ? static_cast<int64_t>(m.long_value)
                                  : static_cast<int64_t>(static_cast<int32_t>(m.int_value))) +
               "ms";
    default:
        if (m.value_case != ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE || !m.string_value)
            return {};
        return m.string_value;
    }
}

// Only a boolean true triggers a rebirth or release; an integer 1 does not count.
bool truthy(const PbMetric &m) {
    return m.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE && m.boolean_value;
}

}  // namespace

// Births, data and command decoding all take the datatype from here, so a type changed in this
// switch also needs its case in Builder::value and literal_of.
uint32_t datatype_of(uint32_t row) {
    switch (variables[row].type_code % TYPE_REFERENCE_OFFSET) {
    case TYPE_BOOL: return Boolean;
    case TYPE_SINT: return Int8;
    case TYPE_TIME: return Int64;
    default: return String;
    }
}

// The id becomes one level of a topic: a '/' would add a level, and '+' and '#' are MQTT
// wildcards. The length is counted in bytes.
bool valid_id(std::string_view id, std::string &error) {
    if (id.empty() || id.size() > 256) {
        error = "a Sparkplug group or edge node id is 1 to 256 characters";
        return false;
    }
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control
    // characters.
    for (unsigned char c : id)
        if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7F) {
            error = "bad Sparkplug id '" + std::string(id) + "': no '/', '+', '#' or control characters";
            return false;
        }
    return true;
}

// Group "G", node "N" and type "NBIRTH" give "spBv1.0/G/NBIRTH/N"; device_topic adds the device as
// a last level.
std::string Topics::node_topic(std::string_view type) const {
    return "spBv1.0/" + group + "/" + std::string(type) + "/" + node;
}

std::string Topics::device_topic(std::string_view type) const {
    return node_topic(type) + "/" + std::string(device_id);
}

// `bd_seq` must be the number given to node_death for the same session, as readers pair the two by
// it.
std::string node_birth(uint64_t bd_seq, uint64_t seq, int64_t now_ms) {
    Builder &b = Builder::start(seq, true, now_ms);
    PbMetric &bd = b.add("bdSeq", 0, Int64, now_ms);
    bd.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
    // Must be filled in before the next add, which may move the metric `bd` refers to.
    bd.long_value = bd_seq;
    Builder::boolean(b.add(rebirth_name, rebirth_alias, Boolean, now_ms), false);
    return b.pack();
}

std::string node_death(uint64_t bd_seq, int64_t now_ms) {
    Builder &b = Builder::start(0, false, now_ms);  // NDEATH carries no seq
    PbMetric &bd = b.add("bdSeq", 0, Int64, now_ms);
    bd.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
    bd.long_value = bd_seq;
    return b.pack();
}

// Announces name, alias and datatype of each published row, then its force and release controls.
// Later device data carries aliases alone, so readers depend on this payload to know which
// variable a value belongs to.
std::string device_birth(uint64_t seq, int64_t now_ms, const std::array<RowValue, variable_count> &image,
                         const RowRules &rules) {
    Builder &b = Builder::start(seq, true, now_ms);
    for (uint32_t row = 0; row < variable_count; ++row) {
        if (!rules[row].published) continue;
        const RowValue &v = image[row];
        // A row without a valid sample is still announced, as null and stamped with the time of
        // the birth, so that its alias is known.
        PbMetric &m = b.add(variables[row].name, value_alias(row), datatype_of(row), v.valid ? v.time_ms : now_ms);
        if (v.valid) b.value(m, row, v);
        else Builder::null(m);
    }
    for (uint32_t row = 0; row < variable_count; ++row) {
        if (!rules[row].published) continue;
        // A force control has no value of its own and is null; the release controls are booleans
        // that rest at false.
        Builder::null(b.add(force_folder, variables[row].name, force_alias(row), datatype_of(row), now_ms));
        Builder::boolean(b.add(release_folder, variables[row].name, release_alias(row), Boolean, now_ms), false);
    }
    Builder::boolean(b.add(release_all_name, release_all_alias, Boolean, now_ms), false);
    return b.pack();
}

// Sends no names, only aliases, and stamps each metric with its own sample time while the payload
// carries `now_ms`. The caller keeps `out` between calls to reuse its buffer.
void write_device_data(std::string &out, uint64_t seq, int64_t now_ms, std::span<const BatchChange> changes) {
    Builder &b = Builder::start(seq, true, now_ms);
    for (const BatchChange &c : changes) b.value(b.add({}, value_alias(c.row), datatype_of(c.row), c.value.time_ms), c.row, c.value);
    b.pack(out);
}

std::string device_data(uint64_t seq, int64_t now_ms, std::span<const BatchChange> changes) {
    std::string out;
    write_device_data(out, seq, now_ms, changes);
    return out;
}

// Has no metrics, just the timestamp and the sequence number.
std::string device_death(uint64_t seq, int64_t now_ms) {
    Builder &b = Builder::start(seq, true, now_ms);
    return b.pack();
}

// Empty when the payload does not unpack or holds no bdSeq of an integer kind; if several are
// present, the last one counts.
std::optional<uint64_t> bd_seq_of(std::span<const uint8_t> payload) {
    PbPayload *p = org__eclipse__tahu__protobuf__payload__unpack(nullptr, payload.size(), payload.data());
    if (!p) return std::nullopt;
    std::optional<uint64_t> out;
    for (std::size_t i = 0; i < p->n_metrics; ++i) {
        const PbMetric &m = *p->metrics[i];
        if (m.name && std::string_view(m.name) == "bdSeq") {
            if (m.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE) out = m.long_value;
            else if (m.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE) out = m.int_value;
        }
    }
    // protobuf-c allocated the whole tree, so it is freed here, after the number has been copied
    // out.
    org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
    return out;
}

// False only when the payload does not unpack. Otherwise each metric is judged alone: usable ones
// go to `out` in message order, the others to `refused` with a reason, and one bad metric does not
// stop the rest.
bool decode_command(std::span<const uint8_t> payload, bool device, std::vector<Request> &out,
                    std::vector<std::string> &refused) {
    out.clear();
    refused.clear();
    PbPayload *p = org__eclipse__tahu__protobuf__payload__unpack(nullptr, payload.size(), payload.data());
    if (!p) return false;
    for (std::size_t i = 0; i < p->n_metrics; ++i) {
        const PbMetric &m = *p->metrics[i];
        const std::string name = m.name ? m.name : "";
        // An absent alias becomes 0, which no alias range below accepts.
        const uint64_t alias = m.has_alias ? m.alias : 0;
        const std::string shown = name.empty() ? "alias " + std::to_string(alias) : name;
        auto row_named = [](std::string_view n) { return find_variable(n); };
        Request r{};
        if (!device) {
            if (name == rebirth_name || alias == rebirth_alias) {
                // A false value is neither a request nor an error, since false is what the birth
                // itself shows.
                if (truthy(m)) out.push_back({Request::Kind::rebirth, 0, {}});
            } else {
                refused.push_back(shown + ": not a metric of this edge node (Node Control/Rebirth)");
            }
            continue;
        }
        std::optional<uint32_t> row;
        // A device metric's name wins over its alias here and below; the alias is used only when
        // the name is missing.
        if (name == release_all_name || (name.empty() && alias == release_all_alias)) {
            if (truthy(m)) out.push_back({Request::Kind::release_all, 0, {}});
            continue;
        }
        // The folders are tested before the bare name: "Control/Force/FLIP" forces FLIP, while
        // "FLIP" alone is a write.
        if (name.rfind(force_folder, 0) == 0) {
            r.kind = Request::Kind::force;
            row = row_named(std::string_view(name).substr(force_folder.size()));
        } else if (name.rfind(release_folder, 0) == 0) {
            r.kind = Request::Kind::release;
            row = row_named(std::string_view(name).substr(release_folder.size()));
        } else if (!name.empty()) {
            r.kind = Request::Kind::write;
            row = row_named(name);
        } else if (alias >= 1 && alias <= variable_count) {
            r.kind = Request::Kind::write;
            // Value aliases start at 1: alias 3 is row 2, and likewise 1003 forces row 2 and 2003
            // releases it. The ranges stay apart as long as there are at most 1000 variables.
            row = static_cast<uint32_t>(alias - 1);
        } else if (alias >= 1001 && alias < 1001 + variable_count) {
            r.kind = Request::Kind::force;
            row = static_cast<uint32_t>(alias - 1001);
        } else if (alias >= 2001 && alias < 2001 + variable_count) {
            r.kind = Request::Kind::release;
            row = static_cast<uint32_t>(alias - 2001);
        }
        // Reached with no row for an unknown variable name, an alias outside the ranges, or a
        // metric with neither.
        if (!row) {
            refused.push_back(shown + ": no such metric");
            continue;
        }
        r.row = *row;
        // A release needs no literal, so it is settled before the value is converted.
        if (r.kind == Request::Kind::release) {
            if (truthy(m)) out.push_back(r);
            continue;
        }
        r.literal = literal_of(m, r.row);
        if (r.literal.empty()) {
            refused.push_back(shown + ": the value is not of the metric's datatype");
            continue;
        }
        out.push_back(std::move(r));
    }
    // Names and literals were copied into strings of their own, so the requests outlive the
    // unpacked message.
    org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
    return true;
}

}  // namespace host::mqtt::sparkplug
