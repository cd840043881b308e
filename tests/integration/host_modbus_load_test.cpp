// plc-host's Modbus server under load: 8 clients (processes of Debian's
// pymodbus) x 2,000 requests each while the PLC cycles.
#include <gtest/gtest.h>

#if !defined(_WIN32)


#include "host_fixture.h"

namespace {

class HostModbusLoad : public host_test::HostFixture {};

TEST_F(HostModbusLoad, EightClientsTimesTwoThousandRequestsAllAnsweredCorrectly) {
    SKIP_WITHOUT_MODBUS();
    // Stopped once the clients are done (finish): a run of a fixed 60 s ended
    // before them on a loaded machine, and the requests after it went unserved.
    host_test::ModbusHost host({"--for", "600s", "--trace", ""}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    // Every row sampled once before the load starts (an answer before the
    // first sample is exception 04, which would count as wrong).
    for (int i = 0; i < 100; ++i) {
        auto first = host_test::modbus_ops(host.port(), {"rc:0:1"});
        if (first.size() == 1 && first[0].rfind("ok", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What is tested is that every request is answered, and correctly, while
    // the PLC cycles on; whether a cycle was late is the machine's load as
    // much as ours, so the overruns are recorded, not asserted
    // (bench/modbus_throughput measures them). The clients run at the
    // machine's normal priority: at nice 19 beside other busy processes they
    // got almost no CPU (on 2 busy cores 800 requests took 51 s, against
    // 16,000 in 7 s at nice 0, plc-host under ThreadSanitizer).
    auto lines = host_test::python_script("modbus_load.py", host.port(), {"8", "2000"}, 240);
    std::string all;
    for (auto &l : lines) all += l + "\n";
    EXPECT_NE(all.find("total answered 16000 wrong 0\n"), std::string::npos) << all;

    auto run = host.finish(std::chrono::seconds(0));  // stopped by SIGTERM now
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // "task monitor:      N cycles, M overruns", "modbus:            N requests (M exceptions), ..."
    const auto cycles = host_test::figure_after(run.out, "task monitor:");
    const auto overruns = host_test::figure_after(run.out, "cycles, ");
    const auto requests = host_test::figure_after(run.out, "  modbus:");
    const auto exceptions = host_test::figure_after(run.out, "requests (");
    ASSERT_TRUE(cycles && overruns && requests && exceptions) << run.out;
    EXPECT_GT(*cycles, 0u);
    RecordProperty("overruns_under_load", static_cast<int>(*overruns));
    EXPECT_GE(*requests, 16000u);
    EXPECT_EQ(*exceptions, 0u);
    // The wake-up figures of the loaded run, for the record (a figure, not a test).
    if (auto at = run.out.find("wake-up latency:"); at != std::string::npos)
        RecordProperty("wake_up_latency_under_load", run.out.substr(at, run.out.find('\n', at) - at));
}

}  // namespace

#endif
