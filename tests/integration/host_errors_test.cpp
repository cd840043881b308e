// plc-host refuses bad input with one clear line and a non-zero exit code,
// before anything is loaded, started or forced.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include "host_process.h"
#include "temp_workdir.h"

namespace {

struct BadInput {
    const char *what;
    std::vector<std::string> args;
    const char *expected;  // part of the one line
};

TEST(HostErrors, BadInputGetsOneLineAndNothingStarts) {
    SKIP_WITHOUT_HOST();
    const BadInput cases[] = {
        {"missing library", {"run", "--lib", "/nonexistent/PLC_Veldra.so", "--for", "1s"}, "cannot load library"},
        {"unknown variable in --trace", {"run", "--trace", "OUT_A,NO_SUCH", "--for", "1s"}, "unknown variable 'NO_SUCH'"},
        {"unknown variable in --force", {"run", "--force", "NOPE=TRUE", "--for", "1s"}, "unknown variable 'NOPE'"},
        {"malformed BOOL", {"run", "--force", "FLIP=maybe", "--for", "1s"}, "expected TRUE, FALSE, 1 or 0"},
        {"malformed TIME", {"run", "--force", "TOF1.PT=3s", "--for", "1s"}, "expected a literal like T#3s"},
        {"integer out of range", {"run", "--force", "TOF1.PHASE=200", "--for", "1s"}, "out of range: expected -128 to 127"},
        {"--for that does not parse", {"run", "--for", "soon"}, "bad --for 'soon'"},
        {"--force without a value", {"run", "--force", "FLIP"}, "expected NAME=VALUE"},
        {"bad --plc-id", {"run", "--plc-id", "XYZ", "--for", "1s"}, "bad --plc-id"},
        {"unknown option", {"run", "--fast"}, "unknown argument '--fast'"},
        {"--modbus port out of range", {"run", "--modbus", "70000", "--for", "1s"}, "bad --modbus '70000'"},
        {"--modbus without a port", {"run", "--modbus", "127.0.0.1:", "--for", "1s"}, "expected [ADDRESS:]PORT"},
        {"--modbus port not a number", {"run", "--modbus", "http", "--for", "1s"}, "bad --modbus 'http'"},
        {"--modbus-max-clients 0", {"run", "--modbus", "0", "--modbus-max-clients", "0"}, "bad --modbus-max-clients"},
        {"--modbus-idle-timeout", {"run", "--modbus", "0", "--modbus-idle-timeout", "soon"}, "bad --modbus-idle-timeout"},
        {"--modbus-read-only alone", {"run", "--modbus-read-only", "--for", "1s"}, "need --modbus"},
        {"--modbus on an address not of this machine", {"run", "--modbus", "192.0.2.1:5020", "--for", "1s"},
         "cannot listen for Modbus on 192.0.2.1:5020"},
        {"--web port out of range", {"run", "--web", "127.0.0.1:70000", "--for", "1s"}, "bad --web '127.0.0.1:70000'"},
        {"--web without a port", {"run", "--web", "localhost:", "--for", "1s"}, "expected [ADDRESS:]PORT"},
        {"short web token", {"run", "--web", "0", "--web-token", "guessable", "--for", "1s"}, "bad web token"},
        {"retain of a directory", {"retain", "."}, "is not a regular file"},
        {"retain of a device", {"retain", "/dev/zero"}, "is not a regular file"},
        {"bad --mqtt URL", {"run", "--mqtt", "tcp://ann:hunter2@host", "--for", "1s"}, "bad --mqtt URL"},
        {"bad --mqtt port", {"run", "--mqtt", "mqtt://host:99999", "--for", "1s"}, "the port must be"},
        {"--mqtt-ca without TLS", {"run", "--mqtt", "mqtt://host", "--mqtt-ca", "ca.pem", "--for", "1s"},
         "--mqtt-ca needs an mqtts:// URL"},
        {"bad --mqtt-prefix", {"run", "--mqtt", "mqtt://host", "--mqtt-prefix", "a/#", "--for", "1s"},
         "bad --mqtt-prefix"},
        {"bad --mqtt-rate", {"run", "--mqtt", "mqtt://host", "--mqtt-rate", "0", "--for", "1s"}, "bad --mqtt-rate '0'"},
        {"--mqtt-commands without --mqtt", {"run", "--mqtt-commands", "--for", "1s"}, "need --mqtt URL"},
        {"fleet without --mqtt", {"fleet", "--json"}, "plc-host fleet needs --mqtt URL"},
    };
    for (const auto &c : cases) {
        plc_test::TempWorkdir dir;
        auto r = host_test::run_host(c.args, dir.path());
        EXPECT_NE(r.exit_code, 0) << c.what;
        auto lines = host_test::lines_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << c.what << ":\n" << r.err;
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << c.what << ": " << lines[0];
        EXPECT_TRUE(r.out.empty()) << c.what << ": " << r.out;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << c.what << ": the password was shown";
        // Nothing ran: a started PLC writes its retain file at the first cycle.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "retain_buffer_file")) << c.what;
    }
}

}  // namespace

#endif
