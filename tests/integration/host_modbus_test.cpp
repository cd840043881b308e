// plc-host's Modbus TCP server with the real library, driven by real
// clients: Debian's mbpoll and pymodbus (scripts/modbus_ops.py).
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "host_fixture.h"

namespace {

using host_test::ModbusHost;
using host_test::modbus_ops;

class HostModbus : public host_test::HostFixture {};

std::vector<std::string> repeat(std::vector<std::string> ops, int times, const std::string &pause = "sleep:0.03") {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), ops.begin(), ops.end());
        all.push_back(pause);
    }
    return all;
}

std::size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (auto &l : lines) s += l + "\n";
    return s;
}

void write_map(const std::filesystem::path &file, const std::string &rows) {
    std::ofstream(file) << "name,index,type,area,address,count,access\n" << rows;
}

// "ok 1 0 55" -> {1, 0, 55}; empty when not an "ok" line.
std::vector<long> values_of(const std::string &line) {
    std::vector<long> v;
    if (line.rfind("ok", 0) != 0) return v;
    std::istringstream in(line.substr(2));
    for (long x; in >> x;) v.push_back(x);
    return v;
}

TEST_F(HostModbus, FlipReadByMbpollAsACoilChangesAndTheStatusRegistersCountCycles) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "20s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    // FLIP inverts every 20 ms cycle. Polls a fixed time apart can keep
    // meeting it in the same phase, so each pause is a few ms longer than
    // the one before (the phase walks through the cycle); the polls go on
    // until both values were seen, bounded only against a hang.
    std::set<std::string> seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int i = 0; seen.size() < 2 && std::chrono::steady_clock::now() < give_up; ++i) {
        // mbpoll: TCP, coil (-t 0), address 0 (-0 -r 0), one poll (-1).
        const std::string out = host_test::shell_output("timeout 10 mbpoll -m tcp -p " + std::to_string(host.port()) +
                                                        " -t 0 -0 -r 0 -c 1 -1 127.0.0.1 2>&1");
        const auto at = out.find("[0]: \t");
        ASSERT_NE(at, std::string::npos) << out;
        seen.insert(out.substr(at + 6, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 7 * (i % 6)));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"0", "1"})) << "FLIP inverts every cycle";

    // plc_state, plc_tick and cycle_count, twice, a few cycles apart.
    auto lines = modbus_ops(host.port(), {"ri:27:5", "sleep:0.2", "ri:27:5"});
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    auto a = values_of(lines[0]), b = values_of(lines[1]);
    ASSERT_EQ(a.size(), 5u) << lines[0];
    ASSERT_EQ(b.size(), 5u) << lines[1];
    EXPECT_EQ(a[0], 1) << "running";
    EXPECT_GT(b[1] << 16 | b[2], a[1] << 16 | a[2]) << "tick";
    EXPECT_GT(b[3] << 16 | b[4], a[3] << 16 | a[4]) << "cycles";
    const auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(HostModbus, OutputsFollowTheApplicationsOrderWhenPolledForNineSeconds) {
    SKIP_WITHOUT_MODBUS();
    // Stopped once polled (finish): on a loaded machine the client may take
    // seconds to start, and a run that ended first would close its connection.
    ModbusHost host({"--for", "60s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    // OUT_A, PAUSE, OUT_B are coils 1..3; one read every 20 ms for 9 s.
    auto lines = modbus_ops(host.port(), {"poll:rc:1:3:9:0.02"});
    ASSERT_GT(lines.size(), 100u) << joined(lines);
    std::vector<std::string> segments;  // names of the runs of the same state
    for (const std::string &line : lines) {
        if (line == "exception 4") continue;  // before the first sample
        auto v = values_of(line);
        ASSERT_EQ(v.size(), 3u) << line;
        ASSERT_LE(v[0] + v[1] + v[2], 1) << "two at once: " << line;
        if (v[0] + v[1] + v[2] == 0) continue;  // the cycle between the interlude and the next output
        const std::string name = v[0] ? "OUT_A" : v[1] ? "PAUSE" : "OUT_B";
        if (segments.empty() || segments.back() != name) segments.push_back(name);
    }
    // An output, the interlude, an output, ... from OUT_A after a fresh start.
    // Which output follows an interlude is FLIP's parity when it ends, and
    // on a real clock a half period may take one cycle more or less, so the
    // same output may come twice.
    ASSERT_GE(segments.size(), 4u) << joined(segments);
    EXPECT_EQ(segments[0], "OUT_A") << joined(segments);
    for (std::size_t i = 0; i < segments.size(); ++i)
        EXPECT_EQ(segments[i] == "PAUSE", i % 2 == 1) << joined(segments);
    const auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(HostModbus, AForceWriteHoldsFlipTrueUntilTheReleaseRegisterIsWritten) {
    SKIP_WITHOUT_MODBUS();
    write_map(dir() / "force.csv",
              "FLIP,0,BOOL,coil,0,1,force\nFLIP,0,BOOL,coil,1,1,write\nrelease_all_forces,,UINT,holding_register,5,1,write\n");
    ModbusHost host({"--for", "20s", "--modbus-map", "force.csv"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto held = modbus_ops(host.port(), repeat({"rc:0:1"}, 15, "sleep:0.025"));
    EXPECT_GT(count_of(held, "ok 0"), 0u) << "FLIP toggles before the force\n" << joined(held);
    EXPECT_GT(count_of(held, "ok 1"), 0u) << joined(held);

    std::vector<std::string> ops = {"wc:0:1", "sleep:0.1"};
    auto reads = repeat({"rc:0:1"}, 15, "sleep:0.025");
    ops.insert(ops.end(), reads.begin(), reads.end());
    ops.push_back("wc:1:0");  // a write to a forced row is refused, the force stays
    ops.push_back("rc:0:1");
    ops.push_back("wr:5:1");
    ops.push_back("sleep:0.1");
    ops.insert(ops.end(), reads.begin(), reads.end());
    auto lines = modbus_ops(host.port(), ops);
    ASSERT_EQ(lines.size(), 1u + 15 + 1 + 1 + 1 + 15) << joined(lines);
    EXPECT_EQ(lines[0], "ok");
    for (int i = 1; i <= 15; ++i) EXPECT_EQ(lines[i], "ok 1") << "read " << i << " while forced";
    EXPECT_EQ(lines[16], "exception 4") << "write to the forced row";
    EXPECT_EQ(lines[17], "ok 1");
    EXPECT_EQ(lines[18], "ok") << "release register";
    std::vector<std::string> after(lines.begin() + 19, lines.end());
    EXPECT_GT(count_of(after, "ok 0"), 0u) << "FLIP toggles again after the release\n" << joined(after);
    EXPECT_GT(count_of(after, "ok 1"), 0u) << joined(after);

    auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(" forced FLIP TRUE"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("modbus 127.0.0.1:"), std::string::npos) << run.out;
}

TEST_F(HostModbus, AWriteEntrySetsTheValueOnceAndTheProgramMayWriteItAgain) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "20s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    // AND_VAR_T1.K_FALSE (coil 65): a block constant the program never
    // assigns: the value written stays, and is not a force.
    // TOF1.PT (holding 0-1): the program sets T#3s every cycle, so the
    // written T#5s is gone by the next sample.
    auto lines = modbus_ops(host.port(), {"rc:65:1", "wc:65:1", "sleep:0.1", "rc:65:1", "sleep:0.2", "rc:65:1",
                                          "wrs:0:0,5000", "sleep:0.1", "rh:0:2", "wc:65:0", "sleep:0.1", "rc:65:1"});
    ASSERT_EQ(lines, (std::vector<std::string>{"ok 0", "ok", "ok 1", "ok 1", "ok", "ok 0 3000", "ok", "ok 0"}))
        << joined(lines);
    auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(" wrote AND_VAR_T1.K_FALSE TRUE"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" wrote TOF1.PT T#5s"), std::string::npos) << run.out;
}

TEST_F(HostModbus, ACustomMapMovesVariablesAndTheClientFindsThemThere) {
    SKIP_WITHOUT_MODBUS();
    write_map(dir() / "hmi.csv",
              "OUT_A,1,BOOL,coil,100,1,read\nTOF2.PT,27,TIME,holding_register,40,2,read\n"
              "plc_state,,UINT,holding_register,0,1,read\n");
    ModbusHost host({"--for", "20s", "--modbus-map", "hmi.csv"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto lines = modbus_ops(host.port(), {"sleep:0.1", "rc:100:1", "rh:40:2", "rh:0:1", "rc:1:1", "rh:27:1",
                                          "wc:100:1", "rd:0:1"});
    EXPECT_EQ(lines, (std::vector<std::string>{"ok 1", "ok 0 1000", "ok 1", "exception 2", "exception 2",
                                               "exception 2", "exception 2"}))
        << joined(lines);
    // plc-host modbus-map prints the file's map as it read it.
    auto printed = host_test::run_host({"modbus-map", "--modbus-map", "hmi.csv"}, dir());
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(printed.out,
              "name,index,type,area,address,count,access\nOUT_A,1,BOOL,coil,100,1,read\n"
              "plc_state,,UINT,holding_register,0,1,read\nTOF2.PT,27,TIME,holding_register,40,2,read\n");
    const auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// Whether a row is forced is the core's one answer, at once: a write request
// that reaches a row forced a moment before is refused whole (the entries
// before that row included), and one that reaches a row released a moment
// before is taken, though the sample that shows the change has not come yet.
TEST_F(HostModbus, WritesRightAfterAForceOrAReleaseSeeTheChangeAtOnce) {
    SKIP_WITHOUT_MODBUS();
    write_map(dir() / "force.csv",
              "FLIP,0,BOOL,coil,0,1,force\nPAUSE,2,BOOL,coil,1,1,write\nFLIP,0,BOOL,coil,2,1,write\n"
              "PAUSE,2,BOOL,coil,3,1,read\nrelease_all_forces,,UINT,holding_register,0,1,write\n");
    ModbusHost host({"--for", "20s", "--modbus-map", "force.csv"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    // Each round: force FLIP and at once write PAUSE and FLIP in one request;
    // then release and at once write FLIP alone. (A sleep prints nothing.)
    // The program switches PAUSE on for 1 s every 4 s by itself: a round whose
    // first or last read of PAUSE sees it on proves nothing about the refused
    // write, and is not judged on it (a round lasts well under a second).
    int judged = 0;
    for (int round = 0; round < 8 && judged < 5; ++round) {
        SCOPED_TRACE(round);
        auto lines = modbus_ops(host.port(), {"sleep:0.1", "rc:3:1", "wc:0:1", "wcs:1:1,1", "sleep:0.1", "rc:3:1",
                                              "wr:0:1", "wc:2:0", "rc:3:1"});
        ASSERT_EQ(lines.size(), 7u) << joined(lines);
        EXPECT_EQ(lines[2], "exception 4") << "FLIP is forced: " << joined(lines);
        EXPECT_EQ(lines[5], "ok") << "FLIP is released: " << joined(lines);
        if (lines[0] != "ok 0" || lines[6] != "ok 0") continue;
        ++judged;
        EXPECT_EQ(lines[3], "ok 0") << "PAUSE must not be written by a refused request: " << joined(lines);
    }
    EXPECT_GE(judged, 1) << "every round overlapped the program's own PAUSE";
    const auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(HostModbus, EachExceptionCodeFromRealClients) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "20s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    struct Case {
        const char *op, *answer, *what;
    };
    const std::vector<Case> cases = {
        {"rc:69:1", "exception 2", "unmapped coil"},
        {"ri:38:1", "exception 2", "past the status registers"},
        {"raw:07", "exception 1", "read exception status: a function we do not serve"},
        {"raw:2b0e0100", "exception 1", "encapsulated interface: one libmodbus does not know"},
        {"rh:1:2", "exception 3", "cuts TOF1.PT and TOF1.ET in half"},
        {"wr:0:7", "exception 3", "one register of a TIME"},
        {"wr:4:128", "exception 3", "SINT 128"},
        {"wr:4:65407", "exception 3", "SINT -129"},
        {"raw:0500001234", "exception 3", "coil value 0x1234"},
        {"wr:4:65535", "ok", "SINT -1 is fine"},
    };
    std::vector<std::string> ops = {"sleep:0.1"};
    for (auto &c : cases) ops.push_back(c.op);
    auto lines = modbus_ops(host.port(), ops);
    ASSERT_EQ(lines.size(), cases.size()) << joined(lines);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].answer) << cases[i].what;
    // mbpoll names what it was told.
    const std::string out = host_test::shell_output("timeout 10 mbpoll -m tcp -p " + std::to_string(host.port()) +
                                                    " -t 3 -0 -r 31 -c 1 -1 127.0.0.1 2>&1");
    EXPECT_NE(out.find("Illegal data value"), std::string::npos) << "cycle_count is two registers\n" << out;
    auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Nothing of the refused writes reached the PLC: one write, the last.
    std::size_t writes = 0;
    for (const auto &line : host_test::lines_of(run.out)) writes += line.find(" wrote ") != std::string::npos;
    EXPECT_EQ(writes, 1u) << run.out;
    EXPECT_NE(run.out.find(" wrote TOF1.PHASE -1"), std::string::npos) << run.out;
}

TEST_F(HostModbus, ReadOnlyRefusesEveryWriteWithExceptionOne) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "20s", "--modbus-read-only"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto lines = modbus_ops(host.port(), {"sleep:0.1", "wc:0:1", "wr:27:1", "wcs:0:1,1", "wrs:0:0,1", "rh:0:2"});
    EXPECT_EQ(lines, (std::vector<std::string>{"exception 1", "exception 1", "exception 1", "exception 1", "ok 0 3000"}))
        << joined(lines);
    EXPECT_NE(host.output().find("(read only)"), std::string::npos);
    const auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(HostModbus, GarbageAndHalfFramesAreClosedWhileAnotherClientKeepsGettingAnswers) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "30s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto lines = host_test::python_script("modbus_misbehave.py", host.port(), {"frames"});
    EXPECT_EQ(lines, (std::vector<std::string>{"good ok", "good ok", "garbage closed", "good ok", "oversized closed",
                                               "good ok", "inconsistent closed", "good ok", "hangup closed", "good ok",
                                               "half closed", "good ok"}))
        << joined(lines);
    auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("closed: not a Modbus TCP frame"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("closed: stopped in the middle of a frame"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("closed: malformed request"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("closed: hung up in the middle of a frame"), std::string::npos) << run.out;
}

TEST_F(HostModbus, TheClientLimitRefusesTheNextOneAndTheOthersCarryOn) {
    SKIP_WITHOUT_MODBUS();
    for (int limit : {8, 2}) {
        std::vector<std::string> args = {"--for", "30s"};
        if (limit != 8) args.insert(args.end(), {"--modbus-max-clients", std::to_string(limit)});
        ModbusHost host(args, dir());
        ASSERT_NE(host.port(), 0) << host.output();
        auto lines = host_test::python_script("modbus_misbehave.py", host.port(), {"limit", std::to_string(limit)});
        std::vector<std::string> expected;
        for (int i = 0; i < limit; ++i) expected.push_back("client" + std::to_string(i) + " answered");
        expected.push_back("extra closed");
        for (int i = 0; i < limit; ++i) expected.push_back("client" + std::to_string(i) + " answered");
        expected.push_back("again answered");
        EXPECT_EQ(lines, expected) << "limit " << limit << "\n" << joined(lines);
        auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.out.find("refused: " + std::to_string(limit) + " clients connected, the limit"), std::string::npos)
            << run.out;
    }
}

// A polling HMI that connects for every poll: its first connection is said,
// the ones after it are counted (said once a minute), and so are their
// disconnections.
TEST_F(HostModbus, RepeatedConnectionsOfOneAddressAreSaidOnceNotEachTime) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "30s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    for (int i = 0; i < 4; ++i) {
        auto lines = modbus_ops(host.port(), {"ri:27:1"});
        ASSERT_EQ(lines, (std::vector<std::string>{"ok 1"})) << joined(lines);
    }
    const auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::size_t connected = 0, disconnected = 0;
    for (const auto &line : host_test::lines_of(run.out)) {
        if (line.rfind("modbus 127.0.0.1:", 0) != 0) continue;
        if (line.size() > 10 && line.substr(line.size() - 10) == " connected") ++connected;
        if (line.find(" disconnected") != std::string::npos) ++disconnected;
    }
    EXPECT_EQ(connected, 1u) << run.out;
    EXPECT_EQ(disconnected, 1u) << run.out;
}

TEST_F(HostModbus, ASilentClientIsClosedAfterTheIdleTimeoutABusyOneIsNot) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "30s", "--modbus-idle-timeout", "700ms"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto lines = host_test::python_script("modbus_misbehave.py", host.port(), {"idle"});
    EXPECT_EQ(lines, (std::vector<std::string>{"busy answered", "silent closed"})) << joined(lines);
    const auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// Eight sockets that never send a request held every slot for the idle
// timeout, renewable: now they give way to a real client.
TEST_F(HostModbus, SilentSocketsDoNotLockOutARealClient) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "60s", "--modbus-first-request-timeout", "2s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto lines = host_test::python_script("modbus_misbehave.py", host.port(), {"lockout"});
    EXPECT_EQ(lines, (std::vector<std::string>{"client served", "silent 8 closed"})) << joined(lines);
    auto run = host.finish(std::chrono::seconds(0));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Said once, not a line per socket.
    const std::string made_room = "its slot given to a new client";
    const auto first = run.out.find(made_room);
    EXPECT_NE(first, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(made_room, first + made_room.size()), std::string::npos) << run.out;
}

TEST_F(HostModbus, UnservedFunctionCodesGetException01AndTheConnectionStays) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "30s"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto lines = host_test::python_script("modbus_misbehave.py", host.port(), {"functions"});
    EXPECT_EQ(lines, (std::vector<std::string>{"0x00 answered 0x80 exception 1", "0x80 answered 0x80 exception 1",
                                               "0xFF answered 0xFF exception 1", "0x2B answered 0xAB exception 1",
                                               "0x08 answered 0x88 exception 1", "then answered"}))
        << joined(lines);
    EXPECT_EQ(host.finish(std::chrono::seconds(0)).exit_code, 0);
}

TEST_F(HostModbus, UnitIdAndPerAddressLimit) {
    SKIP_WITHOUT_MODBUS();
    {
        ModbusHost host({"--for", "30s", "--modbus-unit-id", "5"}, dir());
        ASSERT_NE(host.port(), 0) << host.output();
        auto lines = host_test::python_script("modbus_misbehave.py", host.port(), {"unit", "5"});
        EXPECT_EQ(lines, (std::vector<std::string>{"first answer for transaction 2"})) << joined(lines);
        EXPECT_EQ(host.finish(std::chrono::seconds(0)).exit_code, 0);
    }
    ModbusHost host({"--for", "30s", "--modbus-max-per-address", "2"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    auto lines = host_test::python_script("modbus_misbehave.py", host.port(), {"per_address", "2"});
    EXPECT_EQ(lines, (std::vector<std::string>{"client0 answered", "client1 answered", "extra closed", "other address answered"}))
        << joined(lines);
    auto run = host.finish(std::chrono::seconds(0));
    EXPECT_NE(run.out.find("refused: 2 clients of 127.0.0.2 connected, the limit per address"), std::string::npos) << run.out;
}

TEST_F(HostModbus, ABadMapFileIsRefusedAtStartWithItsLineAndNothingRuns) {
    SKIP_WITHOUT_HOST();
    write_map(dir() / "bad.csv", "FLIP,0,BOOL,coil,0,1,write\nTOF1.PT,7,TIME,coil,1,2,write\n");
    auto r = host_test::run_host({"run", "--for", "5s", "--modbus", "0", "--modbus-map", "bad.csv"}, dir());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("bad.csv line 3: a TIME cannot be a coil"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir() / "retain_buffer_file")) << "the PLC was started";
    auto missing = host_test::run_host({"run", "--modbus", "0", "--modbus-map", "none.csv"}, dir());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("cannot read the Modbus map"), std::string::npos) << missing.err;
    // A port another server holds: refused before the PLC starts.
    ModbusHost first({"--for", "20s"}, dir());
    ASSERT_NE(first.port(), 0) << first.output();
    // (In a work directory of its own: one plc-host per directory.)
    std::filesystem::create_directory(dir() / "second");
    auto busy = host_test::run_host(
        {"run", "--for", "5s", "--workdir", "second", "--modbus", std::to_string(first.port())}, dir());
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_NE(busy.err.find("cannot listen for Modbus on 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
        << busy.err;
    auto unused = host_test::run_host({"run", "--modbus-map", "bad.csv"}, dir());
    EXPECT_EQ(unused.exit_code, 2);
    EXPECT_NE(unused.err.find("need --modbus"), std::string::npos) << unused.err;
}

}  // namespace

#endif
