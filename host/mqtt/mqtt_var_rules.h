// mqtt_var_rules.h - which variables go to the broker, how often and past
// which deadband: the `[mqtt.vars]` settings resolved to one rule per row.
//
//   exclude   glob patterns ("TOF*.NOW"): those rows are never published
//   rate      PATTERN -> most messages a second for those rows (else --mqtt-rate)
//   deadband  PATTERN -> least change that is published: TIME in ms, SINT in
//             counts (BOOL and STRING have none: every change goes)
//
// A later entry wins over an earlier one for the rows both match.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "process_image.h"
#include "variable_names.h"

namespace host::mqtt {

struct VarSettings {
    std::vector<std::string> exclude;
    std::vector<std::pair<std::string, double>> rate;       // pattern, Hz
    std::vector<std::pair<std::string, int64_t>> deadband;  // pattern, ms or counts
};

struct RowRule {
    bool published = true;
    double rate_hz = 0;     // 0: the front end's default rate
    int64_t deadband = 0;   // 0: every change
};

using RowRules = std::array<RowRule, variable_count>;

// One rule per row. False with `error` when a pattern matches no variable
// (a typo would silently publish everything), a rate is outside 0.1..1000
// or a deadband is negative or set on a row that has none (BOOL, STRING).
bool resolve_rules(const VarSettings &settings, RowRules &out, std::string &error);

// The value of a row as a number in its deadband's unit (TIME: ms, SINT:
// counts); false for rows without a deadband.
bool deadband_measure(uint32_t row, const uint8_t *bytes, int64_t &out);

// Whether `now` differs from `last` (the last value published) by at least
// the row's deadband. A row without a deadband, or a deadband of 0, passes
// any change.
bool past_deadband(uint32_t row, const RowRule &rule, const RowValue &last, const RowValue &now);

}  // namespace host::mqtt
