// The variable table of the program instance: rows, codes, sizes, where the
// rows point, and the retain bits the initialisation leaves in the cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "Res0.h"
#include "runtime.h"

namespace {

// The one program instance that the table's rows point into, shared by the tests here.
// Initialising it changes values and flags for whatever runs next, so each test that reads cell
// contents runs an initialisation first.
PLC_VELDRA &P = RES0__INSTANCE0;

const variable_descriptor *rows() { return plc::dbgvardsc; }

// Kept apart from the library's own type_size, so the expected sizes do not come from the code
// under test. It knows just the three types this program uses; another code fails the calling test
// without stopping it and counts as 0 bytes.
uint32_t value_size(uint32_t code) {
    switch (code) {
        case TYPE_BOOL:
        case TYPE_SINT: return 1;
        case TYPE_TIME: return 8;
        default: ADD_FAILURE() << "unexpected code " << code; return 0;
    }
}

// The flags byte of the cell a row points at.
uint8_t flags_of(const variable_descriptor &row) {
    const auto *cell = static_cast<const uint8_t *>(row.cell);
    // The flags follow the value, so their offset depends on the value's type. Taking it from the
    // matching Cell keeps this right if the layout changes.
    switch (row.type_code) {
        case TYPE_BOOL: return cell[offsetof(iec::Cell<iec::BOOL>, flags)];
        case TYPE_SINT: return cell[offsetof(iec::Cell<iec::SINT>, flags)];
        case TYPE_TIME: return cell[offsetof(iec::Cell<iec::TIME>, flags)];
        default: ADD_FAILURE() << "unexpected code " << row.type_code; return 0;
    }
}

// Each of the three timers brings 1 SINT, 4 TIME and 5 BOOL rows, which accounts for all the SINT
// and TIME rows. The values take 3 * 1 + 12 * 8 + 69 * 1 = 168 bytes, the sample buffer size that
// variable_table_access_test.cpp works with.
TEST(VariableTable, EightyFourRowsWithTheirCodes) {
    ASSERT_EQ(plc::dbgvardsc_size, 84u);
    std::map<uint32_t, int> counts;
    uint32_t total = 0;
    for (uint32_t i = 0; i < plc::dbgvardsc_size; ++i) {
        ++counts[rows()[i].type_code];
        total += value_size(rows()[i].type_code);
    }
    EXPECT_EQ(counts, (std::map<uint32_t, int>{{TYPE_SINT, 3}, {TYPE_TIME, 12}, {TYPE_BOOL, 69}}));
    EXPECT_EQ(total, 168u);
}

TEST(VariableTable, RowsAreDistinctCellsInsideTheInstance) {
    const auto *begin = reinterpret_cast<const uint8_t *>(&P);
    const auto *end = begin + sizeof P;
    std::vector<std::pair<const uint8_t *, const uint8_t *>> spans;
    for (uint32_t i = 0; i < plc::dbgvardsc_size; ++i) {
        const auto *cell = static_cast<const uint8_t *>(rows()[i].cell);
        // 2 bytes for BOOL and SINT, 9 for TIME; padding after the flags byte is not counted.
        const uint32_t extent = value_size(rows()[i].type_code) + 1;  // value and flags byte
        EXPECT_GE(cell, begin) << "row " << i;
        EXPECT_LE(cell + extent, end) << "row " << i;
        if (rows()[i].type_code == TYPE_TIME) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(cell) % 8, 0u) << "row " << i;
        }
        spans.emplace_back(cell, cell + extent);
    }
    // Rows are not in address order, so the spans are sorted by start; after that, comparing
    // neighbours is enough to find any overlap. Ends are exclusive, so touching cells pass, while
    // two rows on the same cell fail.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "overlap";
}

// Rows follow each block type's declaration order, not its record order; the
// rows below mark the boundaries and the places where the two orders differ.
TEST(VariableTable, RowsFollowDeclarationOrder) {
    // Addresses are compared because most rows are BOOL: two of them swapped would still pass the
    // count and overlap tests. In B_TO_W_ON_OFF1, for example, K_TRUE2 precedes K_FALSE2 but
    // K_FALSE1 precedes K_TRUE1.
    const std::vector<std::pair<uint32_t, const void *>> anchors = {
        {0, &P.FLIP},
        {3, &P.OUT_B},
        {4, &P.TOF1.EN},
        {7, &P.TOF1.PT},
        {10, &P.TOF1.PHASE},
        {13, &P.TOF1.FALL_TIME},
        {14, &P.F_TRIG1.EN},
        {18, &P.F_TRIG1.WAS_LOW},
        {23, &P.F_TRIG2.WAS_LOW},
        {24, &P.TOF2.EN},
        {33, &P.TOF2.FALL_TIME},
        {38, &P.F_TRIG3.WAS_LOW},
        {39, &P.TOF3.EN},
        {48, &P.TOF3.FALL_TIME},
        {49, &P.AND_VAR_F1.EN},
        {51, &P.AND_VAR_F1.AUX},
        {52, &P.AND_VAR_F1.SEL_RESULT},
        {53, &P.AND_VAR_F1.B_IN1},
        {54, &P.AND_VAR_F1.B_IN2},
        {55, &P.AND_VAR_F1.K_MATCH1},
        {58, &P.AND_VAR_F1.K_TRUE},
        {59, &P.AND_VAR_F1.B_OUT},
        {60, &P.B_TO_W_ON_OFF1.EN},
        {62, &P.B_TO_W_ON_OFF1.B_IN1},
        {64, &P.B_TO_W_ON_OFF1.SEL_RESULT1},
        {65, &P.B_TO_W_ON_OFF1.K_TRUE2},
        {66, &P.B_TO_W_ON_OFF1.K_FALSE2},
        {67, &P.B_TO_W_ON_OFF1.SEL_RESULT2},
        {68, &P.B_TO_W_ON_OFF1.K_FALSE1},
        {69, &P.B_TO_W_ON_OFF1.K_TRUE1},
        {70, &P.B_TO_W_ON_OFF1.B_OUT1},
        {71, &P.B_TO_W_ON_OFF1.B_OUT2},
        {72, &P.AND_VAR_T1.EN},
        {74, &P.AND_VAR_T1.AUX},
        {76, &P.AND_VAR_T1.B_IN1},
        {82, &P.AND_VAR_T1.B_OUT},
        {83, &P.OUT_ANY},
    };
    for (const auto &[row, cell] : anchors) EXPECT_EQ(rows()[row].cell, cell) << "row " << row;
}

TEST(VariableTable, TimerRowsHaveTheirCodes) {
    // The EN rows of TOF1, TOF2 and TOF3. The offsets are the same in each: for TOF1, 4 + 3 = 7 is
    // PT, 4 + 6 = 10 is PHASE and 4 + 9 = 13 is FALL_TIME.
    for (uint32_t base : {4u, 24u, 39u}) {
        const std::vector<uint32_t> codes = {TYPE_BOOL, TYPE_BOOL, TYPE_BOOL, TYPE_TIME, TYPE_BOOL,
                                             TYPE_TIME, TYPE_SINT, TYPE_BOOL, TYPE_TIME, TYPE_TIME};
        for (uint32_t k = 0; k < codes.size(); ++k)
            EXPECT_EQ(rows()[base + k].type_code, codes[k]) << "row " << base + k;
    }
}

TEST(VariableTable, OnlyTheEdgeMemoriesAreRetainedAfterInit) {
    config_init__();
    std::vector<uint32_t> retained;
    for (uint32_t i = 0; i < plc::dbgvardsc_size; ++i)
        if (flags_of(rows()[i]) & VAR_FLAG_RETAIN) retained.push_back(i);
    // The WAS_LOW cells of the three F_TRIG blocks, the same rows the host's name list must mark
    // as retained.
    EXPECT_EQ(retained, (std::vector<uint32_t>{18, 23, 38}));
}

// The second argument asks for retention of the whole instance, unlike the normal start, which
// leaves just three cells marked. The flags byte is compared as a whole, so a leftover force or
// debug bit fails as well. The marks stay in the shared instance afterwards.
TEST(VariableTable, InitWithRetainMarksEveryCell) {
    PLC_VELDRA_init__(&P, 1);
    for (uint32_t i = 0; i < plc::dbgvardsc_size; ++i)
        EXPECT_EQ(flags_of(rows()[i]), VAR_FLAG_RETAIN) << "row " << i;
}

TEST(VariableTable, InitialValuesSeenThroughTheRows) {
    config_init__();
    // Reads the cell's address as the value itself, which relies on the value being the cell's
    // first member, and fits BOOL rows only.
    const auto bool_at = [](uint32_t row) { return *static_cast<const iec::BOOL *>(rows()[row].cell); };
    EXPECT_EQ(bool_at(0), 1);   // FLIP
    EXPECT_EQ(bool_at(4), 1);   // TOF1.EN
    // Rows 55 and 56 are neighbours with opposite values, so filling every cell with one value, or
    // shifting the table by a row here, cannot pass.
    EXPECT_EQ(bool_at(55), 1);  // AND_VAR_F1.K_MATCH1
    EXPECT_EQ(bool_at(56), 0);  // AND_VAR_F1.K_MATCH2
    EXPECT_EQ(bool_at(65), 1);  // B_TO_W_ON_OFF1.K_TRUE2
    EXPECT_EQ(bool_at(83), 0);  // OUT_ANY
}

}  // namespace
