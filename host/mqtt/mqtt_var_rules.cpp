// mqtt_var_rules.cpp - per-variable publishing rules.
#include "mqtt_var_rules.h"

#include <cstring>

#include "iec_values.h"

namespace host::mqtt {

namespace {

// The modulo maps a reference type to its base type. The two types here must stay those
// deadband_measure can turn into a number.
bool has_deadband(uint32_t type_code) {
    const uint32_t t = type_code % TYPE_REFERENCE_OFFSET;
    return t == TYPE_TIME || t == TYPE_SINT;
}

// Calls `apply` for each row the pattern matches, in row order, and stops at the first false;
// `apply` must then have set `error` itself.
template <class Apply>
bool for_matching(const std::string &pattern, const char *what, std::string &error, Apply apply) {
    bool any = false;
    for (uint32_t row = 0; row < variable_count; ++row)
        if (name_matches(pattern, variables[row].name)) {
            any = true;
            if (!apply(row)) return false;
        }
    if (!any) {
        error = std::string("mqtt.vars ") + what + ": '" + pattern + "' matches no variable (plc-host vars lists them)";
        return false;
    }
    return true;
}

}  // namespace

// Exclusion, rate and deadband are separate fields, so a rate given to an excluded row does not
// publish it again. On false, `out` may be filled in part.
bool resolve_rules(const VarSettings &settings, RowRules &out, std::string &error) {
    out.fill(RowRule{});
    for (const std::string &pattern : settings.exclude)
        if (!for_matching(pattern, "exclude", error, [&](uint32_t row) {
                out[row].published = false;
                return true;
            }))
            return false;
    for (const auto &[pattern, hz] : settings.rate) {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(hz >= 0.1 && hz <= 1000)) {
            error = "mqtt.vars rate for '" + pattern + "': expected messages per second from 0.1 to 1000";
            return false;
        }
        if (!for_matching(pattern, "rate", error, [&, hz = hz](uint32_t row) {
                out[row].rate_hz = hz;
                return true;
            }))
            return false;
    }
    for (const auto &[pattern, band] : settings.deadband) {
        if (band < 0) {
            error = "mqtt.vars deadband for '" + pattern + "': expected 0 or more";
            return false;
        }
        if (!for_matching(pattern, "deadband", error, [&, band = band](uint32_t row) {
                // One matching row without a deadband refuses the whole pattern, so a glob that
                // also catches a BOOL is an error.
                if (!has_deadband(variables[row].type_code)) {
                    error = "mqtt.vars deadband for '" + pattern + "': " + std::string(variables[row].name) + " is " +
                            std::string(type_name(variables[row].type_code)) +
                            ", which has no deadband (only TIME in ms and SINT in counts)";
                    return false;
                }
                out[row].deadband = band;
                return true;
            }))
            return false;
    }
    return true;
}

bool deadband_measure(uint32_t row, const uint8_t *bytes, int64_t &out) {
    switch (variables[row].type_code % TYPE_REFERENCE_OFFSET) {
    // The division drops part milliseconds: 1,999,999 ns counts as 1 ms.
    case TYPE_TIME: out = time_value_ns(bytes) / 1'000'000; return true;
    case TYPE_SINT: out = static_cast<int8_t>(bytes[0]); return true;
    default: return false;
    }
}

// With no earlier valid value to compare with, the row passes, so a first value is not held back.
bool past_deadband(uint32_t row, const RowRule &rule, const RowValue &last, const RowValue &now) {
    int64_t a = 0, b = 0;
    if (rule.deadband == 0 || !last.valid || !deadband_measure(row, last.bytes.data(), a) ||
        !deadband_measure(row, now.bytes.data(), b))
        return true;
    // With a deadband of 5 and 100 published last, 104 is held back and 105 passes. As `last`
    // stays the published value, a slow drift adds up until it passes.
    return (a > b ? a - b : b - a) >= rule.deadband;
}

}  // namespace host::mqtt
