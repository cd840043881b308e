// The host's names of the 84 rows against the library's variable table, and
// the IEC notation plc-host reads and prints.
#include <gtest/gtest.h>

#include <set>

#include "iec_values.h"
#include "runtime.h"
#include "variable_names.h"

namespace {

// Walks the library table and the host list in step, so a row whose type code differs between them
// fails with its name and row number. A row added to one side only fails the size check first.
TEST(VariableNames, OneNamePerRowWithTheTableTypeCode) {
    auto table = plc::variable_table();
    // ASSERT, not EXPECT: the loop indexes host::variables with the table's row numbers, so
    // unequal sizes must end the test before an index runs past the shorter list.
    ASSERT_EQ(table.size(), host::variables.size());
    std::set<std::string_view> names;
    for (std::size_t row = 0; row < table.size(); ++row) {
        EXPECT_EQ(host::variables[row].type_code, table[row].type_code) << host::variables[row].name << " row " << row;
        // insert() gives second == false when the name is already in the set, so a duplicate is
        // reported at its later row. Names must be unique because find_variable answers with a
        // single row.
        EXPECT_TRUE(names.insert(host::variables[row].name).second) << "duplicate " << host::variables[row].name;
    }
}

// Pins names to absolute rows, mostly at the first or last member of a block. A row added or
// dropped shifts every landmark after it, so the first failure shows roughly where. Type codes
// alone would not notice two BOOL names swapped; variable_table_test.cpp ties many of the same
// rows to their cells.
TEST(VariableNames, RowOrderLandmarks) {
    struct Case {
        uint32_t row;
        std::string_view name;
    };
    for (auto [row, name] : {Case{0, "FLIP"}, Case{1, "OUT_A"}, Case{2, "PAUSE"}, Case{3, "OUT_B"}, Case{4, "TOF1.EN"},
                             Case{7, "TOF1.PT"}, Case{10, "TOF1.PHASE"}, Case{18, "F_TRIG1.WAS_LOW"},
                             Case{23, "F_TRIG2.WAS_LOW"}, Case{24, "TOF2.EN"}, Case{38, "F_TRIG3.WAS_LOW"},
                             Case{39, "TOF3.EN"}, Case{49, "AND_VAR_F1.EN"}, Case{60, "B_TO_W_ON_OFF1.EN"},
                             Case{71, "B_TO_W_ON_OFF1.B_OUT2"}, Case{72, "AND_VAR_T1.EN"}, Case{83, "OUT_ANY"}})
        EXPECT_EQ(host::variables[row].name, name) << "row " << row;
}

TEST(VariableNames, RetainedRowsAreTheEdgeMemoriesAndMatchTheRetainSize) {
    // After a start the library marks its retained cells; the host's list
    // must name the same rows, or `plc-host retain` would misread files.
    std::vector<uint32_t> host_rows;
    uint32_t host_size = 0;
    for (uint32_t row = 0; row < host::variables.size(); ++row)
        if (host::variables[row].retained) {
            host_rows.push_back(row);
            host_size += host::value_size(host::variables[row].type_code);
        }
    EXPECT_EQ(host_rows, (std::vector<uint32_t>{18, 23, 38}));
    // The retain marks sit in the cells' flags, so the start has to run before GetRetainSize and
    // the loop below can see them.
    config_init__();
    EXPECT_EQ(GetRetainSize(), host_size);
    auto table = plc::variable_table();
    for (uint32_t row = 0; row < table.size(); ++row) {
        void *real = nullptr;
        char flags = 0;
        UnpackVar(&table[row], &real, &flags);
        // Only the retain bit is compared, since the same byte also carries bits such as force and
        // debug.
        EXPECT_EQ((flags & VAR_FLAG_RETAIN) != 0, host::variables[row].retained) << host::variables[row].name;
    }
}

// A hit gives the row number, a miss an empty result. TOF1 is the prefix of several names but no
// row itself, so a partial name must not match.
TEST(VariableNames, LookupIgnoresCaseAndRefusesUnknownNames) {
    EXPECT_EQ(host::find_variable("tof1.pt"), 7u);
    EXPECT_EQ(host::find_variable("Out_Any"), 83u);
    EXPECT_FALSE(host::find_variable("TOF1"));
    EXPECT_FALSE(host::find_variable("OUT_C"));
}

// An empty bytes list doubles as the mark for refusal, which works because each accepted value has
// at least one byte. error_part is a fragment looked for in the message, and only when the text is
// refused.
struct ParseCase {
    uint32_t code;
    const char *text;
    std::vector<uint8_t> bytes;  // empty: refused
    const char *error_part;
};

TEST(IecValues, ParsesTheNotationOfEachType) {
    auto time = [](int32_t s, int32_t ns) {
        std::vector<uint8_t> b(8);
        // Widened before the multiplication: 62 s is already 62'000'000'000 ns, past 32 bits. For
        // a negative time both parts carry the sign, so (-2, -250'000'000) gives -2'250'000'000
        // ns.
        host::time_bytes(static_cast<int64_t>(s) * 1'000'000'000 + ns, b.data());
        return b;
    };
    // The TIME cases fix the grammar: a prefix is required, units run from large to small, only
    // the last group may have a fraction, and a leading minus covers the whole literal. T#30000d
    // is 2'592'000'000 s, too many for 32-bit seconds although its nanoseconds still fit in 64
    // bits.
    const ParseCase cases[] = {
        {TYPE_BOOL, "TRUE", {1}, ""},
        {TYPE_BOOL, "false", {0}, ""},
        {TYPE_BOOL, "1", {1}, ""},
        {TYPE_BOOL, "0", {0}, ""},
        {TYPE_BOOL, "BOOL#True", {1}, ""},
        {TYPE_BOOL, "maybe", {}, "expected TRUE, FALSE, 1 or 0"},
        {TYPE_BOOL, "2", {}, "expected TRUE, FALSE, 1 or 0"},
        {TYPE_SINT, "-128", {0x80}, ""},
        {TYPE_SINT, "127", {0x7F}, ""},
        {TYPE_SINT, "SINT#-1", {0xFF}, ""},
        {TYPE_SINT, "16#7F", {0x7F}, ""},
        {TYPE_SINT, "128", {}, "out of range: expected -128 to 127"},
        {TYPE_SINT, "-129", {}, "out of range"},
        {TYPE_SINT, "12x", {}, "expected an integer from -128 to 127"},
        {TYPE_TIME, "T#3s", time(3, 0), ""},
        {TYPE_TIME, "T#1s500ms", time(1, 500'000'000), ""},
        {TYPE_TIME, "TIME#250ms", time(0, 250'000'000), ""},
        {TYPE_TIME, "t#1m2s", time(62, 0), ""},
        {TYPE_TIME, "T#1.5s", time(1, 500'000'000), ""},
        {TYPE_TIME, "T#-2s250ms", time(-2, -250'000'000), ""},
        {TYPE_TIME, "T#0s", time(0, 0), ""},
        {TYPE_TIME, "3s", {}, "expected a literal like T#3s"},
        {TYPE_TIME, "T#5ms3s", {}, "expected a literal like T#3s"},
        {TYPE_TIME, "T#", {}, "expected a literal like T#3s"},
        {TYPE_TIME, "T#1.5s3ms", {}, "expected a literal like T#3s"},
        {TYPE_TIME, "T#30000d", {}, "out of range"},
        {TYPE_TIME, "T#200000d", {}, "out of range"},  // past 64 bits of nanoseconds too
        {TYPE_TIME, "T#1m_30s", time(90, 0), ""},  // _ between the groups
        {TYPE_TIME, "TIME#1h_2m_3s_4.5ms", time(3723, 4'500'000), ""},
        {TYPE_TIME, "T#1s_", {}, "expected a literal like T#3s"},
        {TYPE_TIME, "T#1s__5ms", {}, "expected a literal like T#3s"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> out;
        std::string error;
        bool ok = host::parse_value(c.code, c.text, out, error);
        EXPECT_EQ(ok, !c.bytes.empty()) << c.text << ": " << error;
        // Checked for refused texts too: there the expected list is empty, so a failed parse must
        // leave no bytes in out.
        EXPECT_EQ(out, c.bytes) << c.text;
        if (!ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << ": " << error;
        }
    }
}

// Holds only for texts already in the printer's own form. T#1.5s and T#1s500ms parse to the same
// bytes, so just one of them can come back, and it is T#1s500ms.
TEST(IecValues, PrintsWhatItReads) {
    for (const char *text : {"T#0s", "T#3s", "T#1s500ms", "T#250ms", "T#-20ms", "T#1h2m3s4ms", "T#1d", "T#7us"}) {
        std::vector<uint8_t> out;
        std::string error;
        // ASSERT because format_value reads out.data(), which holds no value after a failed parse.
        ASSERT_TRUE(host::parse_value(TYPE_TIME, text, out, error)) << text;
        EXPECT_EQ(host::format_value(TYPE_TIME, out.data()), text);
    }
    // SINT is one signed byte: 0xFE is 254, and 254 - 256 = -2.
    uint8_t b = 0xFE;
    EXPECT_EQ(host::format_value(TYPE_SINT, &b), "-2");
    b = 1;
    EXPECT_EQ(host::format_value(TYPE_BOOL, &b), "TRUE");
}

// Looser than the TIME notation: the prefix may be missing, and a bare number counts as seconds.
// Bad text, a blank before the unit and empty text give an empty result, which stays distinct from
// a duration of 0.
TEST(IecValues, DurationsForTheRunTime) {
    EXPECT_EQ(host::parse_duration_ns("9s"), 9'000'000'000);
    EXPECT_EQ(host::parse_duration_ns("9"), 9'000'000'000);
    EXPECT_EQ(host::parse_duration_ns("500ms"), 500'000'000);
    EXPECT_EQ(host::parse_duration_ns("T#1m30s"), 90'000'000'000);
    EXPECT_FALSE(host::parse_duration_ns("abc"));
    EXPECT_FALSE(host::parse_duration_ns("9 s"));
    EXPECT_FALSE(host::parse_duration_ns(""));
}

}  // namespace
