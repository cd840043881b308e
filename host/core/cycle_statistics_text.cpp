// cycle_statistics_text.cpp - the task monitor's figures, written out.
#include "cycle_statistics_text.h"

#include <cstdio>

namespace host {

// Formats the counters into one fixed buffer in one or two passes and returns the joined text; it
// only reads its arguments, and the optional cost decides whether the second pass runs.
std::string cycle_statistics_text(const plc_cycle_statistics &c, const std::string &note,
                                  const std::optional<plc_cycle_cost> &cost) {
    // Dividing as double keeps the fraction that %.1f prints: 1500 ns becomes 1.5 us, where
    // integer division would give 1.
    const auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    // %llu needs exactly unsigned long long, and uint64_t is a different type on some platforms.
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    char text[512];
    std::snprintf(text, sizeof text,
                  "  task monitor:      %llu cycles, %llu overruns%s\n"
                  "  wake-up latency:   min %.1f us, mean %.1f us, max %.1f us\n"
                  "  execution time:    min %.1f us, mean %.1f us, max %.1f us",
                  ull(c.cycles), ull(c.overruns), note.c_str(), us(c.latency_min_ns), us(c.latency_mean_ns),
                  us(c.latency_max_ns), us(c.execution_min_ns), us(c.execution_mean_ns), us(c.execution_max_ns));
    // Copied out here because the second pass overwrites the same buffer.
    std::string out = text;
    if (cost) {
        // The execution time split: what the program costs, and what waking
        // the host's waiting threads costs.
        std::snprintf(text, sizeof text,
                      "\n  program time:      min %.1f us, mean %.1f us, max %.1f us\n"
                      "  hand-off:          %llu cycles, min %.1f us, mean %.1f us, max %.1f us",
                      us(cost->program_min_ns), us(cost->program_mean_ns), us(cost->program_max_ns),
                      ull(cost->hand_offs), us(cost->hand_off_min_ns), us(cost->hand_off_mean_ns),
                      us(cost->hand_off_max_ns));
        // This block begins with the newline the first one leaves off, so the result ends without
        // one either way.
        out += text;
    }
    return out;
}

}  // namespace host
