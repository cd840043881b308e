// plc-host's configuration file: the example file loads, every kind of bad
// file is refused with its line and column, flags override the file, and
// relative paths count from the file's directory; the [[alarm]] and
// [history] tables, which stand for no flag, are read and checked alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iec_values.h"
#include "options.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

bool parse(std::vector<std::string> args, host::Options &o, std::string &error) {
    args.insert(args.begin(), "plc-host");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    return host::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

// Binary: the same bytes, so the same columns, on every system.
void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string names(const std::vector<uint32_t> &rows) {
    std::string s;
    for (uint32_t r : rows) s.append(s.empty() ? "" : ",").append(host::variables[r].name);
    return s;
}

// The example file is installed as the package's configuration: as shipped
// it changes nothing (the service runs with the defaults), and every setting
// it shows, once uncommented, loads.
TEST(HostConfigFile, TheExampleFileLoadsAndChangesNothingAsShipped) {
    const std::string example = std::string(PLC_TEST_DATA_DIR) + "/../../docs/plc-host.example.toml";
    host::Options o, defaults;
    std::string error;
    ASSERT_TRUE(parse({"run", "--config", example}, o, error)) << error;
    ASSERT_TRUE(parse({"run"}, defaults, error)) << error;
    EXPECT_EQ(o.config_file, example);
    o.config_file.clear();
    EXPECT_EQ(host::effective_config(o), host::effective_config(defaults));
    EXPECT_TRUE(o.force.empty());
    EXPECT_EQ(o.trace, defaults.trace);
    EXPECT_EQ(o.plc_id, defaults.plc_id);
    EXPECT_EQ(o.lib, "");
}

// "# key = value", "# \"NAME\" = value", "# [section]" and "# [[array]]";
// prose is left. (By hand: GCC 12 reports a false maybe-uninitialized inside
// std::regex under the sanitizers' -O2.)
bool commented_setting(const std::string &line) {
    if (line.rfind("# ", 0) != 0) return false;
    const std::string rest = line.substr(2);
    auto lower = [](const std::string &s, const char *also) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
            return (c >= 'a' && c <= 'z') || std::strchr(also, c) != nullptr;
        });
    };
    for (const char *open : {"[[", "["}) {
        const std::string o = open, c = o == "[[" ? "]]" : "]";
        if (rest.size() > o.size() + c.size() && rest.rfind(o, 0) == 0 &&
            rest.compare(rest.size() - c.size(), c.size(), c) == 0)
            return lower(rest.substr(o.size(), rest.size() - o.size() - c.size()), "");
    }
    const auto eq = rest.find(" = ");
    if (eq == std::string::npos) return false;
    const std::string key = rest.substr(0, eq);
    if (key.size() > 2 && key.front() == '"' && key.back() == '"')
        return key.substr(1, key.size() - 2).find('"') == std::string::npos;
    return lower(key, "_");
}

TEST(HostConfigFile, EveryExampleSettingLoadsOnceUncommented) {
    const std::string example = std::string(PLC_TEST_DATA_DIR) + "/../../docs/plc-host.example.toml";
    std::ifstream in(example, std::ios::binary);
    std::string text;
    int uncommented = 0;
    for (std::string line; std::getline(in, line);) {
        if (commented_setting(line)) {
            line = line.substr(2);
            ++uncommented;
        }
        text += line + "\n";
    }
    plc_test::TempWorkdir dir;
    const std::string all = (dir.path() / "all.toml").string();
    write(all, text);
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"run", "--config", all}, o, error)) << error << "\n" << text;
    EXPECT_GE(uncommented, 15);
    // The library path it suggests is the package's.
    EXPECT_EQ(std::filesystem::path(o.lib).relative_path().generic_string(), "usr/lib/PLC_Veldra/PLC_Veldra.so");
    EXPECT_EQ(o.plc_id, "56454C445241");
    EXPECT_EQ(names(o.trace), "OUT_A,PAUSE,OUT_B,FLIP");
    ASSERT_EQ(o.force.size(), 1u);
    EXPECT_EQ(host::variables[o.force[0].first].name, "TOF1.PT");
    EXPECT_EQ(host::format_value(TYPE_TIME, o.force[0].second.data()), "T#5s");
    EXPECT_TRUE(o.modbus.on);
}

struct BadFile {
    const char *what;
    const char *text;
    const char *message;  // after "FILE:"
};

void PrintTo(const BadFile &b, std::ostream *os) { *os << b.what; }

class HostConfigFileRefused : public ::testing::TestWithParam<BadFile> {};

TEST_P(HostConfigFileRefused, WithTheLineAndColumnAndWhatWasExpected) {
    plc_test::TempWorkdir dir;
    write("bad.toml", GetParam().text);
    host::Options o;
    std::string error;
    EXPECT_FALSE(parse({"run", "--config", "bad.toml"}, o, error));
    EXPECT_EQ(error, std::string("bad.toml:") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostConfigFileRefused,
    ::testing::Values(
        BadFile{"syntax", "plc_id = \"0A\"\ntrace = [\n", "2:11: Error while parsing array: encountered end-of-file"},
        BadFile{"unknown key", "plc_id = \"0A\"\n  colour = \"red\"\n",
                "2:3: unknown key 'colour' (expected lib, plc_id, workdir, for, trace, force, clock_times, vcd, csv, rt_priority, plc_cpu, "
                "plain, [log], [python], [modbus], [web], [opcua], [mqtt], [access], [users], [audit], [[alarm]], [history])"},
        BadFile{"unknown key in a table", "[log]\nformat = \"json\"\nlevel = 2\n",
                "3:1: unknown key 'level' in [log] (expected format)"},
        BadFile{"wrong type", "rt_priority = \"high\"\n", "1:15: rt_priority: expected an integer"},
        BadFile{"wrong type in an array", "trace = [\"FLIP\", 3]\n",
                "1:18: trace: expected an array of variable names, such as [\"OUT_A\", \"FLIP\"]"},
        BadFile{"bad value", "plc_id = \"XYZ\"\n",
                "1:10: plc_id: bad --plc-id 'XYZ': expected an even number of hex digits, 2 to 32, e.g. 0A1B2C3D"},
        BadFile{"plc_id too long", "plc_id = \"0123456789ABCDEF0123456789ABCDEF01\"\n",
                "1:10: plc_id: bad --plc-id '0123456789ABCDEF0123456789ABCDEF01': expected an even number of hex digits, 2 to 32, e.g. 0A1B2C3D"},
        BadFile{"plc_id empty", "plc_id = \"\"\n",
                "1:10: plc_id: bad --plc-id '': expected an even number of hex digits, 2 to 32, e.g. 0A1B2C3D"},
        BadFile{"one variable forced twice", "[force]\nFLIP = true\nflip = false\n",
                "3:1: force.flip: names the variable of bad.toml:2:1 again (names compare without case)"},
        BadFile{"a key of many dotted parts", "plc_id = \"0A\"\n[web]\n a.b.c.d.e.f.g.h.i = 1\n",
                "3:2: a key of 9 dotted parts (at most 8 parts and 256 bytes)"},
        BadFile{"a header of many dotted parts", "[a.b.c.d.e.f.g.h.i.j]\n",
                "1:2: a key of 10 dotted parts (at most 8 parts and 256 bytes)"},
        BadFile{"dots in values and strings are no key", "trace = [\"A.B.C.D.E.F.G.H.I.J\"] # x.x.x.x.x.x.x.x.x\n[mqtt]\nrate = 1.5\nnope = 1\n",
                "4:1: unknown key 'nope' in [mqtt] (expected url, ca, prefix, rate, commands, format, qos, batch, group, edge_node, role, require_credentials, [mqtt.vars])"},
        BadFile{"out of range", "rt_priority = 100\n",
                "1:15: rt_priority: bad --rt-priority '100': expected a priority from 1 to 99"},
        BadFile{"unknown variable", "[force]\nNOPE = true\n",
                "2:8: force.NOPE: unknown variable 'NOPE' in --force (plc-host vars lists them)"},
        BadFile{"a clock that is no TIME", "clock_times = [\"TOF1.NOW\", \"FLIP\"]\n",
                "1:15: clock_times: --clock-time FLIP: not a TIME (BOOL)"},
        BadFile{"bad literal", "[force]\nFLIP = \"maybe\"\n", "2:8: force.FLIP: --force FLIP: bad BOOL value 'maybe': expected TRUE, FALSE, 1 or 0"}),
    [](const auto &info) {
        std::string out;
        for (char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        return out;
    });

// What crashed the parser (a key of 50,000 dotted parts overflows its stack)
// and what would take unbounded memory are refused before parsing.
TEST(HostConfigFile, HugeKeysAndFilesAreRefusedBeforeParsing) {
    plc_test::TempWorkdir dir;
    host::Options o;
    std::string error;
    std::string dotted = "x";
    for (int i = 0; i < 50000; ++i) dotted += ".x";
    write("dotted.toml", dotted + " = 1\n");
    EXPECT_FALSE(parse({"run", "--config", "dotted.toml"}, o, error));
    EXPECT_EQ(error, "dotted.toml:1:1: a key of 50001 dotted parts (at most 8 parts and 256 bytes)");
    write("long.toml", "[web]\n" + std::string(300, 'k') + " = 1\n");
    EXPECT_FALSE(parse({"run", "--config", "long.toml"}, o, error));
    EXPECT_EQ(error, "long.toml:2:1: a key of 300 bytes (at most 8 parts and 256 bytes)");
    write("big.toml", "plc_id = \"0A\"\n" + std::string(1024 * 1024, '#') + "\n");
    EXPECT_FALSE(parse({"run", "--config", "big.toml"}, o, error));
    EXPECT_EQ(error, "big.toml: too large (1048591 bytes; at most 1048576)");
    // A long value is no long key.
    write("value.toml", "plc_id = \"0A\"\ncsv = \"" + std::string(1000, 'v') + ".csv\"\n");
    EXPECT_TRUE(parse({"run", "--config", "value.toml"}, o, error)) << error;
}

TEST(HostConfigFile, FlagsOverrideTheFile) {
    plc_test::TempWorkdir dir;
    write("c.toml", "plc_id = \"0A0B\"\ntrace = [\"FLIP\"]\nrt_priority = 5\n[force]\nFLIP = true\nOUT_A = false\n");
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"run", "--plc-id", "0C0D", "--config", "c.toml", "--force", "FLIP=FALSE"}, o, error)) << error;
    EXPECT_EQ(o.plc_id, "0C0D");
    EXPECT_EQ(names(o.trace), "FLIP");
    EXPECT_EQ(o.rt_priority, 5);
    ASSERT_EQ(o.force.size(), 2u);
    for (auto &[row, value] : o.force)
        EXPECT_EQ(value[0], 0) << host::variables[row].name << ": the flag's FALSE wins for FLIP, the file's for OUT_A";
}

TEST(HostConfigFile, RelativePathsCountFromTheFilesDirectory) {
    plc_test::TempWorkdir dir;
    std::filesystem::create_directory("etc");
    const std::string absolute = (dir.path() / "abs.csv").generic_string();
    write("etc/c.toml", "vcd = \"trace.vcd\"\ncsv = \"" + absolute + "\"\n");
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"config", "--config", "etc/c.toml"}, o, error)) << error;
    EXPECT_EQ(o.command, host::Command::config);
    EXPECT_EQ(o.vcd, (dir.path() / "etc" / "trace.vcd").string());
    EXPECT_EQ(o.csv, absolute);
    EXPECT_NE(host::effective_config(o).find("vcd = '" + o.vcd + "'"), std::string::npos) << host::effective_config(o);
}

TEST(HostConfigFile, TheModbusSectionStandsForItsFlags) {
    plc_test::TempWorkdir dir;
    write("m.toml", "[modbus]\nlisten = \"127.0.0.1:1502\"\nread_only = true\nmax_clients = 3\nidle_timeout = \"10s\"\n");
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"run", "--config", "m.toml"}, o, error)) << error;
    EXPECT_TRUE(o.modbus.on);
    EXPECT_EQ(o.modbus.port, "1502");
    EXPECT_TRUE(o.modbus.read_only);
    EXPECT_EQ(o.modbus.max_clients, 3u);
    EXPECT_EQ(o.modbus.idle_timeout_ms, 10'000);
    write("m.toml", "[modbus]\nread_only = true\nmax_clients = 0\n");
    EXPECT_FALSE(parse({"run", "--config", "m.toml"}, o, error));
    EXPECT_EQ(error, "m.toml:3:15: modbus.max_clients: bad --modbus-max-clients '0': expected a number from 1 to 1000");
}

// A secret in the file is used, and never printed by `plc-host config`.
TEST(HostConfigFile, TheWebTokenIsTakenAndMaskedInTheEffectiveConfiguration) {
    plc_test::TempWorkdir dir;
    write("w.toml", "[web]\nlisten = \"8080\"\ntoken = \"abcdefghijklmnop-secret\"\nhosts = [\"plc.local\"]\n");
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"config", "--config", "w.toml"}, o, error)) << error;
    ASSERT_TRUE(o.web.has_value());
    EXPECT_EQ(o.web->second, 8080);
    EXPECT_EQ(o.web_token, "abcdefghijklmnop-secret");
    EXPECT_EQ(o.web_hosts, std::vector<std::string>{"plc.local"});
    const std::string shown = host::effective_config(o);
    EXPECT_EQ(shown.find("abcdefghijklmnop-secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("token = '********'"), std::string::npos) << shown;
    write("w.toml", "[web]\ntoken = \"short\"\n");
    EXPECT_FALSE(parse({"run", "--config", "w.toml"}, o, error));
    EXPECT_EQ(error, "w.toml:2:9: web.token: bad web token: expected at least 16 of A-Z a-z 0-9 - _ . ~");
}

TEST(HostConfigFile, TheMqttSectionAndItsPasswordMasked) {
    plc_test::TempWorkdir dir;
    write("q.toml", "[mqtt]\nurl = \"mqtt://ann:hunter2@broker:1884\"\nrate = 2.5\ncommands = true\n");
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"config", "--config", "q.toml"}, o, error)) << error;
    EXPECT_EQ(o.mqtt_url, "mqtt://ann:hunter2@broker:1884");
    EXPECT_DOUBLE_EQ(o.mqtt_rate, 2.5);
    EXPECT_TRUE(o.mqtt_commands);
    const std::string shown = host::effective_config(o);
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("url = 'mqtt://ann:********@broker:1884'"), std::string::npos) << shown;
    // The URL parser takes the last '@' as the end of the password: the mask
    // covers all of it, also the part before an '@' of its own.
    host::Options at_in_password;
    ASSERT_TRUE(parse({"config", "--mqtt", "mqtt://ann:hun@ter2@broker"}, at_in_password, error)) << error;
    const std::string with_at = host::effective_config(at_in_password);
    EXPECT_EQ(with_at.find("ter2"), std::string::npos) << with_at;
    EXPECT_NE(with_at.find("url = 'mqtt://ann:********@broker'"), std::string::npos) << with_at;
}

TEST(HostConfigFile, AMissingFileIsRefused) {
    plc_test::TempWorkdir dir;
    host::Options o;
    std::string error;
    EXPECT_FALSE(parse({"run", "--config", "none.toml"}, o, error));
    EXPECT_EQ(error, "cannot read the configuration file none.toml: no such file");
}

// ---- [[alarm]] and [history] ------------------------------------------------

TEST(HostConfigFile, AlarmsAndHistoryAreRead) {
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
    EXPECT_EQ(a[0].condition, host::AlarmCondition::is_true);
    EXPECT_EQ(a[0].severity, 700);
    EXPECT_EQ(a[0].on_delay_ms, 100);
    EXPECT_TRUE(a[0].ack_required);
    EXPECT_EQ(a[1].condition, host::AlarmCondition::greater_equal);
    EXPECT_EQ(a[1].limit, 2'000'000'000);
    EXPECT_EQ(a[1].deadband, 250'000'000);
    EXPECT_EQ(a[1].off_delay_ms, 1000);
    EXPECT_FALSE(a[1].ack_required);
    EXPECT_EQ(a[2].condition, host::AlarmCondition::log_critical);
    EXPECT_FALSE(a[2].row);
    const auto &h = o.records.history;
    EXPECT_TRUE(h.on);
    ASSERT_EQ(h.vars.size(), 2u);
    EXPECT_EQ(h.vars[1].deadband, 2);
    EXPECT_EQ(h.vars[1].min_interval_ms, 500);
    EXPECT_EQ(h.heartbeat_ms, 30'000);
    EXPECT_EQ(h.retention_ms, 7LL * 24 * 3600 * 1000);
    EXPECT_EQ(h.max_bytes, 100LL * 1024 * 1024);

    // A fleet's server: a port and a user are no password. The password
    // file's path is absolute on this platform, so it is taken as it stands.
#ifdef _WIN32
    const std::string password_file = "C:/plc/history-password";
#else
    const std::string password_file = "/etc/plc/history-password";
#endif
    write("all.toml", "[history]\nvars = \"*\"\ndatabase = \"postgresql://plc@db.plant:5433/history?sslmode=verify-full\"\n"
                      "password_file = \"" + password_file + "\"\n");
    host::Options all;
    ASSERT_TRUE(parse({"run", "--config", "all.toml"}, all, error)) << error;
    EXPECT_EQ(all.records.history.vars.size(), host::variable_count);
    EXPECT_EQ(all.records.history.database, "postgresql://plc@db.plant:5433/history?sslmode=verify-full");
    EXPECT_EQ(all.records.history.password_file, password_file);
}

INSTANTIATE_TEST_SUITE_P(
    Records, HostConfigFileRefused,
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
                "heartbeat, batch_interval, batch_rows, queue_rows, retention, max_size_mb, database, password_file)"},
        // A password in the URL would be shown and logged with it: refused,
        // and the error never repeats it.
        BadFile{"password in the URL", "[history]\nvars = \"*\"\ndatabase = \"postgresql://plc:s3cret@db.plant/history\"\n",
                "3:12: history.database: the URL holds a password, which would be shown and logged with it: give it "
                "in password_file, a systemd credential (plc-history-password) or PGPASSWORD instead"},
        BadFile{"password parameter", "[history]\nvars = \"*\"\ndatabase = \"postgres://plc@db/h?sslmode=require&password=s3cret\"\n",
                "3:12: history.database: the URL holds a password, which would be shown and logged with it: give it "
                "in password_file, a systemd credential (plc-history-password) or PGPASSWORD instead"}),
    [](const auto &info) {
        std::string out;
        for (char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        return out;
    });

}  // namespace

// The [opcua] section: its keys stand for the --opcua flags; the password
// hash is used and never printed; settings that leave nobody able to log in
// are refused before anything starts.
TEST(HostConfigFile, TheOpcuaSectionStandsForItsFlags) {
    plc_test::TempWorkdir dir;
    write("o.toml", "[opcua]\nlisten = \"0.0.0.0:4841\"\nuser = \"scada\"\npassword_hash = \"scrypt$16384$8$1$c2FsdHNhbHQ=$aGFzaGhhc2hoYXNoaGFzaA==\"\n"
                    "hostname = \"plc-7.example\"\nallow_anonymous = true\n");
    host::Options o;
    std::string error;
    ASSERT_TRUE(parse({"run", "--config", "o.toml"}, o, error)) << error;
    EXPECT_TRUE(o.opcua.on);
    EXPECT_EQ(o.opcua.address, "0.0.0.0");
    EXPECT_EQ(o.opcua.port, 4841);
    EXPECT_EQ(o.opcua.user, "scada");
    EXPECT_EQ(o.opcua.hostname, "plc-7.example");
    EXPECT_TRUE(o.opcua.allow_anonymous);
    const std::string shown = host::effective_config(o);
    EXPECT_EQ(shown.find("c2FsdHNhbHQ"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[opcua]"), std::string::npos) << shown;

    const struct {
        const char *file;
        const char *error;
    } refused[] = {
        {"[opcua]\nlisten = \"4840\"\n",
         "--opcua: no client could log in: add users (plc-host user add), or give --opcua-user with a password, "
         "or --opcua-allow-anonymous"},
        {"[opcua]\nlisten = \"4840\"\nuser = \"scada\"\n", "--opcua-user needs --opcua-password-hash or --opcua-password-file"},
        {"[opcua]\nfeed = \"127.0.0.1:4841\"\n", "--opcua-feed and --opcua-feed-token-file go together"},
    };
    for (auto &c : refused) {
        write("o.toml", c.file);
        host::Options bad;
        ASSERT_TRUE(parse({"run", "--config", "o.toml"}, bad, error)) << c.file << error;
        EXPECT_EQ(host::opcua_settings_problem(bad.opcua), c.error) << c.file;
    }
    // With plc-host's users the gateway needs no user of its own.
    write("o.toml", refused[0].file);
    host::Options with_users;
    ASSERT_TRUE(parse({"run", "--config", "o.toml"}, with_users, error)) << error;
    EXPECT_EQ(host::opcua_settings_problem(with_users.opcua, true), "");
    write("o.toml", "[opcua]\nuser = \"scada\"\n");
    host::Options without_listen;
    EXPECT_FALSE(parse({"run", "--config", "o.toml"}, without_listen, error));
    EXPECT_NE(error.find("the --opcua-... options need --opcua [ADDR:]PORT"), std::string::npos) << error;
}
