// The configuration's [[alarm]] tables and [history] table: a good file
// gives the definitions; every kind of bad one is refused with its line and
// column, as every other key.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "options.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

// Builds an argv the way main gets it, with the program name in front. The pointers lead into
// args, which is a copy of the caller's list and lives until the parser returns.
bool parse(std::vector<std::string> args, host::Options &o, std::string &error) {
    // Must come before the pointers are taken, since inserting moves the strings.
    args.insert(args.begin(), "plc-host");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    return host::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the parser
// finds the whole file. Binary mode keeps line ends as written.
void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Covers an alarm on a BOOL, one on a TIME and one on the log, then a history table that mixes a
// plain name with an entry that has its own settings.
TEST(RecordsConfig, AlarmsAndHistoryAreRead) {
    plc_test::TempWorkdir dir;
    write("plc.toml", R"([[alarm]]
name = "OUT_A_ON"
variable = "OUT_A"
severity = "high"
message = "OUT_A is {value}"
on_delay = "100ms"

[[alarm]]
name = "slow"
variable = "TOF1.ET"
condition = ">="
limit = "T#2s"
deadband = "250ms"
off_delay = "1s"
severity = 950
ack_required = false

[[alarm]]
name = "critical_log"
log = "CRITICAL"

[history]
vars = ["OUT_A", { name = "TOF1.PHASE", deadband = 2, min_interval = "500ms" }]
heartbeat = "30s"
retention = "7d"
max_size_mb = 100
)");
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"run", "--config", "plc.toml"}, o, error)) << error;
    const auto &a = o.records.alarms;
    ASSERT_EQ(a.size(), 3u);
    // The file gives no condition for this BOOL, so it defaults to TRUE; likewise an
    // acknowledgement is required unless the file says otherwise. The word "high" stands for
    // severity 700.
    EXPECT_EQ(a[0].condition, host::AlarmCondition::is_true);
    EXPECT_EQ(a[0].severity, 700);
    EXPECT_EQ(a[0].on_delay_ms, 100);
    EXPECT_TRUE(a[0].ack_required);
    EXPECT_EQ(a[1].condition, host::AlarmCondition::greater_equal);
    // Limit and deadband are converted to the variable's raw unit, nanoseconds for a TIME: T#2s is
    // 2'000'000'000 and 250ms is 250'000'000. Delays stay in milliseconds, so off_delay = "1s" is
    // 1000.
    EXPECT_EQ(a[1].limit, 2'000'000'000);
    EXPECT_EQ(a[1].deadband, 250'000'000);
    EXPECT_EQ(a[1].off_delay_ms, 1000);
    EXPECT_FALSE(a[1].ack_required);
    EXPECT_EQ(a[2].condition, host::AlarmCondition::log_critical);
    // An alarm on the log watches no variable, so its row stays empty.
    EXPECT_FALSE(a[2].row);
    const auto &h = o.records.history;
    EXPECT_TRUE(h.on);
    ASSERT_EQ(h.vars.size(), 2u);
    EXPECT_EQ(h.vars[1].deadband, 2);
    EXPECT_EQ(h.vars[1].min_interval_ms, 500);
    EXPECT_EQ(h.heartbeat_ms, 30'000);
    EXPECT_EQ(h.retention_ms, 7LL * 24 * 3600 * 1000);
    // A megabyte here is 1024 * 1024 bytes, so 100 of them are 104'857'600.
    EXPECT_EQ(h.max_bytes, 100LL * 1024 * 1024);

    // The star is a string in place of the list and selects every variable of the program.
    write("all.toml", "[history]\nvars = \"*\"\n");
    host::Options all;
    ASSERT_TRUE(parse({"run", "--config", "all.toml"}, all, error)) << error;
    EXPECT_EQ(all.records.history.vars.size(), host::variable_count);
}

struct BadFile {
    // Used twice: printed with a failure, and stripped to letters and digits as the test's name.
    const char *what;
    const char *text;
    const char *message;  // after "FILE:"
};

// gtest finds this by the argument's namespace; without it a failing case would be shown as raw
// bytes.
void PrintTo(const BadFile &b, std::ostream *os) { *os << b.what; }

class RecordsConfigRefused : public ::testing::TestWithParam<BadFile> {};

// The whole message is compared, starting with the file name as given on the command line, so any
// change of wording or position shows.
TEST_P(RecordsConfigRefused, WithTheLineAndColumn) {
    plc_test::TempWorkdir dir;
    write("bad.toml", GetParam().text);
    host::Options o;
    std::string error;
    EXPECT_FALSE(parse({"run", "--config", "bad.toml"}, o, error));
    EXPECT_EQ(error, std::string("bad.toml:") + GetParam().message);
}

// Lines and columns count from 1, and a bad value is reported at its first character: in variable
// = "NOPE" the opening quote is column 12. A missing key has no place of its own and is reported
// at the table's header, as is a second alarm of the same name. Names that differ only in case
// count as the same.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordsConfigRefused,
    ::testing::Values(
        BadFile{"unknown variable", "[[alarm]]\nname = \"a\"\nvariable = \"NOPE\"\n",
                "3:12: alarm.variable: unknown variable 'NOPE' (plc-host vars lists them)"},
        BadFile{"no name", "[[alarm]]\nvariable = \"OUT_A\"\n", "1:1: alarm: expected name = \"...\""},
        BadFile{"two of a name", "[[alarm]]\nname = \"a\"\nlog = \"CRITICAL\"\n[[alarm]]\nname = \"A\"\nlog = \"CRITICAL\"\n",
                "4:1: alarm: a second alarm named 'A'"},
        BadFile{"a name with a slash", "[[alarm]]\nname = \"a/b\"\n",
                "2:8: alarm.name: expected at most 128 characters without spaces, '/', '+' or '#'"},
        BadFile{"BOOL with a limit", "[[alarm]]\nname = \"a\"\nvariable = \"OUT_A\"\nlimit = 3\n",
                "4:9: alarm a: a BOOL alarm takes no limit or deadband"},
        BadFile{"bad operator", "[[alarm]]\nname = \"a\"\nvariable = \"TOF1.PHASE\"\ncondition = \"=>\"\nlimit = 3\n",
                "4:13: alarm.condition: expected one of >, >=, <, <=, ==, != for TOF1.PHASE"},
        BadFile{"SINT limit out of range", "[[alarm]]\nname = \"a\"\nvariable = \"TOF1.PHASE\"\ncondition = \">\"\nlimit = 300\n",
                "5:9: alarm.limit: expected an integer from -128 to 127"},
        BadFile{"TIME limit not a duration", "[[alarm]]\nname = \"a\"\nvariable = \"TOF1.ET\"\ncondition = \">\"\nlimit = 3\n",
                "5:9: alarm.limit: expected a duration string, such as \"T#5s\" or \"250ms\""},
        BadFile{"deadband on ==", "[[alarm]]\nname = \"a\"\nvariable = \"TOF1.PHASE\"\ncondition = \"==\"\nlimit = 3\ndeadband = 1\n",
                "6:12: alarm.deadband: only for >, >=, < and <="},
        BadFile{"severity out of range", "[[alarm]]\nname = \"a\"\nlog = \"CRITICAL\"\nseverity = 0\n",
                "4:12: alarm.severity: expected 1 to 1000"},
        BadFile{"bad delay", "[[alarm]]\nname = \"a\"\nlog = \"CRITICAL\"\non_delay = \"soon\"\n",
                "4:12: alarm.on_delay: expected a string holding a duration, such as \"500ms\" or \"1h\""},
        BadFile{"unknown alarm key", "[[alarm]]\nname = \"a\"\ncolour = 1\n",
                "3:1: unknown key 'colour' in [[alarm]] (expected name, variable, log, condition, limit, deadband, "
                "on_delay, off_delay, severity, message, ack_required)"},
        BadFile{"history without vars", "[history]\nheartbeat = \"1s\"\n",
                "1:1: history: expected vars = [\"NAME\", ...] or vars = \"*\""},
        BadFile{"history unknown variable", "[history]\nvars = [\"OUT_A\", \"NOPE\"]\n",
                "2:18: history.vars: unknown variable 'NOPE' (plc-host vars lists them)"},
        BadFile{"history unknown key", "[history]\nvars = \"*\"\nspeed = 1\n",
                "3:1: unknown key 'speed' in [history] (expected vars, deadband, time_deadband, min_interval, "
                "heartbeat, batch_interval, batch_rows, queue_rows, retention, max_size_mb, database)"}),
    [](const auto &info) {
        // gtest wants parameter names that are unique and free of spaces and punctuation: "BOOL
        // with a limit" becomes BOOLwithalimit. Two descriptions that differ only in what is
        // dropped would clash.
        std::string out;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can have.
        for (char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        return out;
    });

}  // namespace
