// The live view's waveform: a column stands for several ticks and shows all
// that happened in them, so short pulses are never dropped between columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_view.h"

namespace {

// Waveforms written with one letter per column: H high, L low, E edge (both
// in the column), '.' unknown.
std::string glyphs(const std::string &letters) {
    std::string s;
    for (char c : letters) s += c == 'H' ? "\u2594" : c == 'L' ? "\u2581" : c == 'E' ? "\u2502" : " ";
    return s;
}

struct Case {
    const char *what;
    host::BoolChanges changes;
    uint32_t tick, ticks_per_column;
    int columns;
    const char *expected;
};

// Columns of 5 ticks ending at tick 50: column 0 holds ticks 1..5, column 2
// holds 11..15, column 9 holds 46..50.
const std::vector<Case> cases = {
    {"a one-tick pulse inside a column", {{0, false}, {12, true}, {13, false}}, 50, 5, 10, "LLELLLLLLL"},
    {"a one-tick pulse that no fifth tick samples", {{0, false}, {14, true}, {15, false}}, 50, 5, 10, "LLELLLLLLL"},
    {"a two-tick pulse across a column boundary", {{0, false}, {15, true}, {17, false}}, 50, 5, 10, "LLEELLLLLL"},
    {"a one-tick low pulse of a high signal", {{0, true}, {47, false}, {48, true}}, 50, 5, 10, "HHHHHHHHHE"},
    {"a value toggling every tick is edges only", {{0, false}, {1, true},  {2, false}, {3, true},  {4, false},
                                                   {5, true},  {6, false}, {7, true},  {8, false}, {9, true},
                                                   {10, false}},
     10, 5, 2, "EE"},
    {"a change at a column's first tick is no edge", {{0, false}, {6, true}}, 10, 5, 2, "LH"},
    {"nothing known before the first change", {{23, true}}, 50, 5, 10, "....HHHHHH"},
    {"a single tick per column follows every tick", {{0, false}, {3, true}, {4, false}}, 5, 1, 5, "LLHLL"},
    {"ticks that wrap around", {{0xFFFFFFF0u, false}, {0xFFFFFFFEu, true}, {1, false}}, 5, 5, 2, "EL"},
};

TEST(HostLiveView, AColumnShowsEverythingThatHappenedInItsTicks) {
    for (const auto &c : cases)
        EXPECT_EQ(host::render_waveform(c.changes, c.tick, c.ticks_per_column, c.columns), glyphs(c.expected))
            << c.what;
}

}  // namespace
