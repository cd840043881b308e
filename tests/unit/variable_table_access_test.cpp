// Variable table access: the value sizes of the type codes, UnpackVar on
// value, reference and output reference cells, the walk, and the sizing of
// the retained data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "iec.h"
#include "runtime.h"
#include "sim_plc.h"

namespace {

uint8_t flags_byte(uint8_t &f, uint8_t value) {
    std::atomic_ref<uint8_t>(f).store(value);
    return value;
}

TEST(TypeSizes, EveryCodeOfASizeClassAndItsReferenceForms) {
    struct size_class {
        uint32_t size;
        std::vector<uint32_t> codes;
    };
    const std::vector<size_class> classes = {
        {1, {2, 6, 11, 15}}, {2, {3, 7, 12}}, {4, {0, 4, 8, 13}}, {8, {1, 5, 9, 10, 14, 17, 18, 19}}, {127, {16}}};
    uint32_t covered = 0;
    for (const auto &c : classes)
        for (uint32_t code : c.codes)
            for (uint32_t group : {0u, 20u, 40u}) {
                EXPECT_EQ(plc::type_size(code + group), c.size) << "code " << code + group;
                ++covered;
            }
    EXPECT_EQ(covered, 60u);
    for (uint32_t code : {60u, 61u, 255u, 0xFFFFFFFFu}) EXPECT_EQ(plc::type_size(code), 0u) << "code " << code;
}

// A small table with one cell of each shape, plus a skipped row.
struct UnpackTable : ::testing::Test {
    iec::Cell<iec::BOOL> value{1, 0};
    iec::BOOL value_target = 1;
    iec::RefCell<iec::BOOL> reference{&value_target, 0, 0};
    iec::BOOL output_target = 0;
    iec::RefCell<iec::BOOL> output{&output_target, 0, 1};
    iec::Cell<iec::TIME> time{{3, 0}, 0};
    iec::RefCell<iec::TIME> time_reference{&time.value, 0, {5, 0}};
    variable_descriptor rows[6] = {
        {&value, TYPE_BOOL},
        {&reference, TYPE_BOOL + TYPE_REFERENCE_OFFSET},
        {&output, TYPE_BOOL + TYPE_OUTPUT_REFERENCE_OFFSET},
        {nullptr, TYPE_NONE},
        {&time, TYPE_TIME},
        {&time_reference, TYPE_TIME + TYPE_REFERENCE_OFFSET},
    };
    void SetUp() override { plc::use_variable_table(rows); }
    void TearDown() override { plc::use_variable_table({}); }
};

TEST_F(UnpackTable, UnpackVarGivesFlagsRealAndVisibleValue) {
    struct Case {
        const char *what;
        int row;
        uint8_t stored_flags;
        uint8_t expected_flags;
        const void *expected_real;
        const void *expected_visible;
    };
    const Case cases[] = {
        {"value cell", 0, 0, 0, &value.value, &value.value},
        {"value cell forced: the forced value is the value", 0, VAR_FLAG_FORCE | VAR_FLAG_DEBUG, 0x03, &value.value,
         &value.value},
        {"reference", 1, 0x01, 0x01, &value_target, &value_target},
        {"reference forced", 1, 0x03, 0x03, &value_target, &reference.forced},
        {"output reference", 2, 0x01, 0x09, &output_target, &output_target},
        {"output reference forced", 2, 0x03, 0x0B, &output_target, &output.forced},
        {"output reference, retain only", 2, 0x04, 0x0C, &output_target, &output_target},
        {"time value", 4, 0x05, 0x05, &time.value, &time.value},
        {"time reference forced", 5, 0x02, 0x02, &time.value, &time_reference.forced},
    };
    for (const Case &c : cases) {
        uint8_t *flags_field = c.row == 0   ? &value.flags
                               : c.row == 1 ? &reference.flags
                               : c.row == 2 ? &output.flags
                               : c.row == 4 ? &time.flags
                                            : &time_reference.flags;
        uint8_t before = flags_byte(*flags_field, c.stored_flags);
        void *real = nullptr;
        char flags = 0x7F;
        void *visible = UnpackVar(&rows[c.row], &real, &flags);
        EXPECT_EQ(static_cast<uint8_t>(flags), c.expected_flags) << c.what;
        EXPECT_EQ(real, c.expected_real) << c.what;
        EXPECT_EQ(visible, c.expected_visible) << c.what;
        EXPECT_EQ(*flags_field, before) << c.what << ": UnpackVar only reads";
    }
}

TEST_F(UnpackTable, SkippedRowUnpacksToNothing) {
    void *real = nullptr;
    char flags = 0x7F;
    EXPECT_EQ(UnpackVar(&rows[3], &real, &flags), nullptr);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(real, nullptr);
}

std::vector<const variable_descriptor *> visited;
void record_row(const variable_descriptor *row) { visited.push_back(row); }

TEST_F(UnpackTable, WalkVisitsRowsInOrderAndNeverTheSkippedOne) {
    visited.clear();
    __for_each_variable_do(record_row);
    EXPECT_EQ(visited, (std::vector<const variable_descriptor *>{&rows[0], &rows[1], &rows[2], &rows[4], &rows[5]}));
}

// Codes above the catalogue: the walk skips only the skip code itself and
// hands every other row to the per-row function, and every per-row function
// of the library finds nothing in such a row (UnpackVar gives flags 0), so it
// never reads the row's cell, here a null pointer.
TEST(CodesAboveTheCatalogue, ReachThePerRowFunctionsWhichTouchNothing) {
    const variable_descriptor rows[] = {
        {nullptr, TYPE_NONE}, {nullptr, TYPE_NONE + 1}, {nullptr, 255}, {nullptr, 0xFFFFFFFFu}};
    plc::use_variable_table(rows);
    visited.clear();
    __for_each_variable_do(record_row);
    EXPECT_EQ(visited, (std::vector<const variable_descriptor *>{&rows[1], &rows[2], &rows[3]}));

    for (const variable_descriptor &row : rows) {
        DebugIterator(&row);
        RetainIterator(&row);
        RemindIterator(&row);
        ResetDebugVariablesIterator(&row);
        RegisterDebugVariable(static_cast<uint32_t>(&row - rows), nullptr);
    }
    ResetDebugVariables();
    EXPECT_EQ(GetRetainSize(), 0u);
    plc::use_variable_table({});
}

// DebugIterator is exported: a host calling it more often than one pass
// would runs the sample cursor towards the end of debug_buffer. Values that
// no longer fit are not sampled, and nothing is written past the buffer
// (a write there shows under AddressSanitizer, and in the guard row here).
TEST(DebugIteratorBounds, ValuesBeyondTheSampleBufferAreNotWrittenPastIt) {
    iec::Cell<iec::TIME> time{{0x01020304, 0x05060708}, VAR_FLAG_DEBUG};
    iec::Cell<iec::BOOL> last{1, VAR_FLAG_DEBUG};
    const variable_descriptor rows[] = {{&time, TYPE_TIME}, {&last, TYPE_BOOL}};
    plc::use_variable_table(rows);
    constexpr size_t buffer_bytes = 168;                 // the sample buffer: the table's values
    constexpr size_t whole_values = buffer_bytes / 8;    // 21 TIME values fill it exactly
    for (size_t i = 0; i < whole_values + 10; ++i) DebugIterator(&rows[0]);
    DebugIterator(&rows[1]);  // no room left for one byte either
    uint8_t expected[8];
    std::memcpy(expected, &time.value, 8);
    for (size_t i = 0; i < whole_values; ++i)
        EXPECT_EQ(std::memcmp(debug_buffer + 8 * i, expected, 8), 0) << "value " << i;
    plc::use_variable_table({});
}

TEST(RetainSize, CountsFullValueSizesOfRetainedRowsOnly) {
    iec::Cell<iec::STRING> text{};
    text.value.len = 5;
    text.flags = VAR_FLAG_RETAIN;
    iec::Cell<iec::BOOL> kept{1, VAR_FLAG_RETAIN | VAR_FLAG_DEBUG};
    iec::Cell<iec::BOOL> not_kept{1, VAR_FLAG_DEBUG | VAR_FLAG_FORCE};
    iec::Cell<iec::TIME> time{{1, 0}, VAR_FLAG_RETAIN};
    iec::BOOL target = 0;
    iec::RefCell<iec::BOOL> output{&target, VAR_FLAG_RETAIN, 0};
    // A skipped row whose "cell" would look retained if it were unpacked.
    iec::Cell<iec::BOOL> decoy{0, VAR_FLAG_RETAIN};
    const variable_descriptor rows[] = {
        {&text, TYPE_STRING}, {&kept, TYPE_BOOL}, {&not_kept, TYPE_BOOL}, {&decoy, TYPE_NONE},
        {&time, TYPE_TIME},   {&output, TYPE_BOOL + TYPE_OUTPUT_REFERENCE_OFFSET},
    };
    plc::use_variable_table(rows);
    EXPECT_EQ(GetRetainSize(), 127u + 1 + 8 + 1);
    EXPECT_EQ(retain_size, 127u + 1 + 8 + 1);
    plc::use_variable_table({});
}

TEST(RetainSize, ThreeForThisProgramAtEveryStart) {
    for (int start = 0; start < 2; ++start) {
        plc_test::SimPlc plc;
        EXPECT_EQ(retain_size, 3u) << "start " << start;
        EXPECT_EQ(retain_info.retain_size, 3u) << "start " << start;
        plc.cycles(2);
    }
    EXPECT_EQ(GetRetainSize(), 3u);
}

}  // namespace
