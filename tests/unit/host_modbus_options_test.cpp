// plc-host's --modbus options: where the server listens and what it allows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

// Every call parses into a fresh Options, so no setting carries over from one case to the next; ok
// and error report the outcome.
host::Options parse(std::vector<std::string> args, std::string &error, bool &ok) {
    args.insert(args.begin(), "plc-host");
    std::vector<char *> argv;
    // The pointers lead into the strings of args, this call's own copy. The program name has to be
    // inserted before this loop: adding an element later could move the strings and leave argv
    // dangling.
    for (auto &a : args) argv.push_back(a.data());
    host::Options o;
    ok = host::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
    return o;
}

TEST(ModbusOptions, EndpointsAndCompanions) {
    struct Case {
        std::vector<std::string> args;
        std::string address, port;
    };
    for (const Case &c : std::vector<Case>{
             {{"run", "--modbus", "5020"}, "127.0.0.1", "5020"},
             {{"run", "--modbus=0"}, "127.0.0.1", "0"},
             {{"run", "--modbus", "0.0.0.0:502"}, "0.0.0.0", "502"},
             {{"run", "--modbus", "[::1]:5020"}, "::1", "5020"},
             {{"run", "--modbus", "localhost:00502"}, "localhost", "502"},
         }) {
        std::string error;
        bool ok = false;
        host::Options o = parse(c.args, error, ok);
        ASSERT_TRUE(ok) << c.args.back() << ": " << error;
        EXPECT_TRUE(o.modbus.on);
        EXPECT_EQ(o.modbus.address, c.address) << c.args.back();
        EXPECT_EQ(o.modbus.port, c.port) << c.args.back();
    }
    std::string error;
    bool ok = false;
    host::Options o = parse({"run", "--modbus", "5020", "--modbus-read-only", "--modbus-max-clients", "3",
                             "--modbus-idle-timeout", "1m30s", "--modbus-map", "hmi.csv"},
                            error, ok);
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(o.modbus.read_only);
    EXPECT_EQ(o.modbus.max_clients, 3u);
    // 1m30s is 60 s + 30 s = 90 s, kept in milliseconds.
    EXPECT_EQ(o.modbus.idle_timeout_ms, 90'000);
    EXPECT_EQ(o.modbus.map_file, "hmi.csv");
    o = parse({"run"}, error, ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(o.modbus.on) << "off unless asked for";
    o = parse({"modbus-map", "--modbus-map", "hmi.csv"}, error, ok);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(o.command, host::Command::modbus_map);
    // 65536 is one above the highest port, signs are refused, and neither side of the colon may be
    // empty. The last two fail through their company: a client limit without --modbus, and a map
    // file with the vars command.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"run", "--modbus", "65536"}, {"run", "--modbus", "-1"}, {"run", "--modbus", ":5020"},
             {"run", "--modbus", "1.2.3.4:"}, {"run", "--modbus", "+5"}, {"run", "--modbus-max-clients", "2"},
             {"vars", "--modbus-map", "x.csv"}}) {
        parse(bad, error, ok);
        EXPECT_FALSE(ok) << bad.back();
    }
}

}  // namespace
