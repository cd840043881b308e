// plc-host's core with the real library, as every front end uses it: forces
// and writes from any origin go through one wanted state and are said with
// their origin; a write on a forced row is refused; a write the program
// overwrites says so; commands that did nothing say so; the PLC stops and
// starts again cold. The terminal's part is its command line, run on the
// same runtime.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // the terminal's commands print to the POSIX descriptors here

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "host_platform.h"
#include "host_process.h"
#include "host_runtime.h"
#include "polling.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

using namespace std::chrono;

uint32_t row(const char *name) { return *host::find_variable(name); }

// The terminal acts as the user who runs the tests.
std::string terminal_origin() { return "terminal " + host::platform::user_name(); }

class HostRuntimeTest : public ::testing::Test {
protected:
    void start(bool trace_all, const std::vector<const char *> &traced) {
        host::RuntimeOptions o;
        o.lib = PLC_LIBRARY_PATH;
        o.plc_id = "56454C445241";
        o.trace_all = trace_all;
        for (const char *name : traced) o.trace.push_back(row(name));
        rt = std::make_unique<host::HostRuntime>(o);
        rt->set_notice_sink([this](const std::string &line) {
            std::lock_guard lock(m);
            notices.push_back(line);
        });
        std::string error;
        ASSERT_TRUE(rt->start(error)) << error;
    }
    void TearDown() override {
        if (rt) rt->stop();
        rt.reset();
    }

    bool noticed(const std::string &line) {
        std::lock_guard lock(m);
        return std::find(notices.begin(), notices.end(), line) != notices.end();
    }
    // A command line at the terminal, and all it printed.
    std::string terminal(const std::string &line) {
        host::Console console;
        std::atomic<bool> quit{false};
        host::CommandContext ctx{*rt, console, quit};
        const std::string path = (dir.path() / "terminal.out").string();
        std::fflush(stdout);
        std::fflush(stderr);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        int out = dup(1), err = dup(2);
        dup2(fd, 1);
        dup2(fd, 2);
        host::execute_command(ctx, line);
        console.flush();  // plain output is written by the console's own thread
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        close(fd);
        return host_test::read_file(path);
    }
    // The row's value in a sample taken `cycles` cycles or more after now.
    host::RowValue later(uint32_t r, uint32_t cycles = 3) {
        const uint32_t now = rt->current_tick();
        host::RowValue v;
        EXPECT_TRUE(plc_test::eventually(
            [&] {
                v = rt->image().read(r);
                return v.valid && static_cast<int32_t>(v.tick - now) >= static_cast<int32_t>(cycles);
            },
            seconds(10)))
            << host::variables[r].name << " not sampled";
        return v;
    }

    plc_test::TempWorkdir dir;
    std::unique_ptr<host::HostRuntime> rt;
    std::mutex m;
    std::vector<std::string> notices;
};

TEST_F(HostRuntimeTest, ForcesFromEveryOriginAreOneWantedStateAndEachChangeNamesItsOrigin) {
    start(true, {"OUT_A"});
    // A subscriber finds the image holding the sample it is told of.
    std::atomic<uint64_t> events{0}, stale{0};
    auto id = rt->subscribe_samples([&](const host::SampleEvent &e) {
        ++events;
        for (uint32_t r : e.rows) stale += e.image.read(r).tick != e.tick;
    });
    const host::Origin modbus{"modbus 127.0.0.1:40312"}, web{"web 127.0.0.1:5000"};

    auto r = rt->force(modbus, "FLIP", "TRUE");
    EXPECT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(r.text, "FLIP forced to TRUE");
    EXPECT_TRUE(noticed("modbus 127.0.0.1:40312 forced FLIP TRUE"));
    EXPECT_EQ(rt->forced(), (std::map<uint32_t, std::vector<uint8_t>>{{row("FLIP"), {1}}}));
    EXPECT_NE(terminal("forces").find("forced FLIP = TRUE"), std::string::npos);
    const uint8_t on = 1;
    EXPECT_TRUE(rt->force_row(web, row("OUT_B"), {&on, 1}).ok());
    EXPECT_TRUE(noticed("web 127.0.0.1:5000 forced OUT_B TRUE"));
    // FLIP turns every cycle unless forced: it stays TRUE over several samples.
    for (int i = 0; i < 3; ++i) {
        auto v = later(row("FLIP"), 2);
        EXPECT_TRUE(v.forced);
        EXPECT_EQ(v.bytes[0], 1) << "sample of tick " << v.tick;
    }

    EXPECT_NE(terminal("release all").find("all forces released"), std::string::npos);
    EXPECT_TRUE(noticed(terminal_origin() + " released all forces (FLIP, OUT_B)"));
    EXPECT_TRUE(rt->forced().empty());
    EXPECT_NE(terminal("forces").find("no forced variables"), std::string::npos);
    auto a = later(row("FLIP"), 2), b = later(row("FLIP"), 1);
    EXPECT_FALSE(a.forced);
    EXPECT_NE(a.bytes[0] == b.bytes[0], (b.tick - a.tick) % 2 == 1) << "FLIP turns every cycle again";

    rt->unsubscribe(id);
    const uint64_t at_leave = events.load();
    later(row("FLIP"), 3);
    EXPECT_EQ(events.load(), at_leave);
    EXPECT_GT(at_leave, 0u);
    EXPECT_EQ(stale.load(), 0u);
}

TEST_F(HostRuntimeTest, AWriteOnAForcedRowIsRefusedOnEveryPathAndChangesNothing) {
    start(false, {"FLIP"});
    ASSERT_TRUE(rt->force({"terminal"}, "FLIP", "TRUE").ok());
    const std::string refused = "FLIP is forced to TRUE: force a new value or release it first";
    auto by_name = rt->write({"web 127.0.0.1:5000"}, "FLIP", "FALSE");
    EXPECT_EQ(by_name.status, host::Status::refused);
    EXPECT_EQ(by_name.text, refused);
    const uint8_t off = 0;
    auto by_row = rt->write_row({"modbus 127.0.0.1:40312"}, row("FLIP"), {&off, 1});
    EXPECT_EQ(by_row.status, host::Status::refused);
    EXPECT_EQ(by_row.text, refused);
    EXPECT_NE(terminal("write FLIP FALSE").find(refused), std::string::npos);

    EXPECT_EQ(rt->forced().at(row("FLIP")), std::vector<uint8_t>{1});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(later(row("FLIP"), 2).bytes[0], 1) << "the value stays forced";
    std::lock_guard lock(m);
    for (const auto &n : notices) EXPECT_EQ(n.find(" wrote "), std::string::npos) << n;
}

TEST_F(HostRuntimeTest, AWriteSaysWhetherTheProgramKeptTheValue) {
    start(false, {});
    // After a fresh start OUT_A is on for three seconds: the program assigns
    // it TRUE in every cycle, so the written FALSE never shows.
    auto overwritten = rt->write({"terminal"}, "OUT_A", "FALSE");
    EXPECT_TRUE(overwritten.ok());
    EXPECT_EQ(overwritten.text, "OUT_A written FALSE, but the program set it to TRUE in the same cycle");
    EXPECT_TRUE(noticed("terminal wrote OUT_A FALSE"));
    // A constant no statement assigns keeps what is written.
    auto kept = rt->write({"mqtt"}, "AND_VAR_F1.K_TRUE", "FALSE");
    EXPECT_EQ(kept.text, "AND_VAR_F1.K_TRUE written FALSE");
    EXPECT_EQ(rt->image().read(row("AND_VAR_F1.K_TRUE")).bytes[0], 0);
    EXPECT_TRUE(rt->traced().empty()) << "rows sampled to confirm a write are not shown as traced";
    EXPECT_TRUE(rt->forced().empty()) << "a write is not a force";
}

TEST_F(HostRuntimeTest, CommandsThatChangeNothingSaySo) {
    start(false, {"OUT_A"});
    auto r = rt->untrace({"web 127.0.0.1:5000"}, "FLIP");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.text, "FLIP was not traced");
    EXPECT_NE(terminal("untrace FLIP").find("FLIP was not traced"), std::string::npos);
    EXPECT_NE(terminal("vars zzz").find("no variable matches 'zzz'"), std::string::npos);
    EXPECT_EQ(rt->release({"terminal"}, "FLIP").text, "FLIP was not forced");
    // Value bytes the library would not make of its type are refused, and nothing is forced.
    const uint8_t two = 2, late_nsec[8] = {1, 0, 0, 0, 0x00, 0xCA, 0x9A, 0x3B};  // 1 s + 1,000,000,000 ns
    for (auto [r, bytes] : {std::pair{row("FLIP"), std::span<const uint8_t>(&two, 1)},
                            std::pair{row("TOF1.PT"), std::span<const uint8_t>(late_nsec, 8)},
                            std::pair{row("TOF1.PT"), std::span<const uint8_t>(late_nsec, 4)}}) {
        auto bad = rt->force_row({"modbus 127.0.0.1:40312"}, r, bytes);
        EXPECT_EQ(bad.status, host::Status::bad_request) << bad.text;
    }
    EXPECT_EQ(rt->force_row({"terminal"}, row("FLIP"), std::span<const uint8_t>(&two, 1)).text,
              "FLIP: not a value of type BOOL");
    EXPECT_EQ(rt->release_row({"terminal"}, host::variable_count).status, host::Status::not_found);
    EXPECT_TRUE(rt->forced().empty());
    auto unknown = rt->force({"terminal"}, "NO_SUCH", "TRUE");
    EXPECT_EQ(unknown.status, host::Status::not_found);
    EXPECT_EQ(unknown.text, "unknown variable 'NO_SUCH' (vars lists them)");
}

TEST_F(HostRuntimeTest, VarsSizesItsNameColumnToTheLongestName) {
    start(false, {});
    // B_TO_W_ON_OFF1.SEL_RESULT1 has 26 characters; B_TO_W_ON_OFF1.EN 17.
    auto lines = host_test::lines_of(terminal("vars B_TO_W_ON_OFF1"));
    ASSERT_EQ(lines.size(), 12u);
    for (const auto &line : lines) EXPECT_EQ(line.find(" BOOL"), lines[0].find(" BOOL")) << line;
    EXPECT_EQ(lines[0].find(" BOOL"), std::string(" 60 B_TO_W_ON_OFF1.SEL_RESULT1").size()) << lines[0];
}

TEST_F(HostRuntimeTest, StopAndStartRestartThePlcColdWithItsRetainedValues) {
    start(false, {"OUT_A", "PAUSE", "FLIP"});
    EXPECT_EQ(rt->status().retain_restored, "none");
    EXPECT_EQ(rt->status().retain_reason, "missing");
    // A fresh start begins with OUT_A; stopped during it, the edge memories
    // saved then bring the next start into the interlude first.
    ASSERT_EQ(later(row("OUT_A")).bytes[0], 1);
    EXPECT_NE(terminal("stop").find("PLC stopped"), std::string::npos);
    EXPECT_TRUE(noticed(terminal_origin() + " stopped the PLC"));
    EXPECT_EQ(rt->status().state, host::PlcState::stopped);
    auto refused = rt->force({"web 127.0.0.1:5000"}, "FLIP", "TRUE");
    EXPECT_EQ(refused.status, host::Status::refused);
    EXPECT_EQ(refused.text, "the PLC is stopped (start runs it)");
    EXPECT_NE(terminal("write FLIP TRUE").find("the PLC is stopped (start runs it)"), std::string::npos);
    EXPECT_EQ(rt->stop_plc({"terminal"}).status, host::Status::refused);
    const uint32_t stopped_at = rt->current_tick();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(rt->current_tick(), stopped_at) << "no cycle runs while stopped";

    std::mutex seen_mutex;
    std::vector<std::pair<uint32_t, std::string>> rising;  // (tick, name) of rows that came on
    rt->subscribe_samples([&](const host::SampleEvent &e) {
        std::lock_guard lock(seen_mutex);
        for (uint32_t r : e.changed)
            if (e.image.read(r).bytes[0] == 1) rising.emplace_back(e.tick, std::string(host::variables[r].name));
    });
    EXPECT_NE(terminal("start").find("PLC started"), std::string::npos);
    EXPECT_EQ(rt->status().state, host::PlcState::running);
    EXPECT_EQ(rt->status().retain_restored, "main");
    EXPECT_TRUE(rt->status().retain_last_save_ms.has_value());
    auto first_on = [&](const std::string &name) {
        std::lock_guard lock(seen_mutex);
        for (auto &[tick, n] : rising)
            if (n == name) return std::optional<uint32_t>(tick);
        return std::optional<uint32_t>();
    };
    ASSERT_TRUE(plc_test::eventually([&] { return first_on("PAUSE") || first_on("OUT_A"); }, seconds(10)));
    EXPECT_TRUE(first_on("PAUSE")) << "the restart did not begin with the interlude";
    EXPECT_FALSE(first_on("OUT_A")) << "OUT_A came first: the retained memories were not restored";
    ASSERT_TRUE(plc_test::eventually([&] { return first_on("FLIP").has_value(); }, seconds(10)))
        << "values do not move after the start";
    EXPECT_GT(*first_on("FLIP"), stopped_at);
    EXPECT_TRUE(rt->force({"terminal"}, "FLIP", "TRUE").ok()) << "commands are taken again";
}

}  // namespace

#endif
