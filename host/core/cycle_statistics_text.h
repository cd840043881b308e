// cycle_statistics_text.h - the task monitor's figures as lines for a person,
// the same in the terminal's `stats` and in the summary at the end of a run.
#pragma once

#include <optional>
#include <string>

#include "plc_veldra.h"

namespace host {

// "  task monitor:      1234 cycles, 0 overruns<note>\n  wake-up latency: ...\n
//    execution time: ..." (three lines, no newline at the end), then, when the
// library splits it, two more: the program's time and the hand-off's.
std::string cycle_statistics_text(const plc_cycle_statistics &c, const std::string &note = {},
                                  const std::optional<plc_cycle_cost> &cost = std::nullopt);

}  // namespace host
