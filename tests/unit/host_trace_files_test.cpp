// plc-host's trace files when a row of the file stops being sampled (untraced
// at the prompt) and comes back: the VCD says unknown for the gap, the CSV
// leaves the cells empty; neither repeats the last value as if sampled.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug_session.h"
#include "gtkwave_save.h"
#include "temp_workdir.h"
#include "trace_files.h"
#include "variable_names.h"

namespace {

std::string read_text(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Feeds `writer` three samples of FLIP and TOF1.PHASE; the second lacks PHASE.
void feed(host::TraceFile &writer) {
    const uint32_t flip = *host::find_variable("FLIP"), phase = *host::find_variable("TOF1.PHASE");
    const uint8_t on = 1, off = 0, three = 3;
    const std::vector<uint32_t> both{flip, phase}, only_flip{flip};
    const std::vector<const uint8_t *> v1{&on, &three}, v2{&off}, v3{&on, &three};
    writer.sample(host::Sample{1, both, v1});
    writer.sample(host::Sample{2, only_flip, v2});
    writer.sample(host::Sample{3, both, v3});
    writer.close();
}

TEST(HostTraceFiles, ARowNotSampledIsUnknownInTheVcdAndEmptyInTheCsv) {
    plc_test::TempWorkdir dir;
    const std::vector<uint32_t> rows{*host::find_variable("FLIP"), *host::find_variable("TOF1.PHASE")};
    std::string error;

    host::VcdWriter vcd;
    ASSERT_TRUE(vcd.open((dir.path() / "t.vcd").string(), rows, 0, 20'000'000, error)) << error;
    feed(vcd);
    const std::string text = read_text(dir.path() / "t.vcd");
    // PHASE has the identifier of the second row.
    const auto body = text.substr(text.find("$enddefinitions"));
    EXPECT_NE(body.find("#20\n$dumpvars\n1!\nb11 \"\n$end\n"), std::string::npos) << text;
    EXPECT_NE(body.find("#40\n0!\nbx \"\n"), std::string::npos) << text;
    EXPECT_NE(body.find("#60\n1!\nb11 \"\n"), std::string::npos) << text;

    host::CsvWriter csv;
    ASSERT_TRUE(csv.open((dir.path() / "t.csv").string(), rows, 0, 20'000'000, error)) << error;
    feed(csv);
    EXPECT_EQ(read_text(dir.path() / "t.csv"),
              "tick,time_ms,FLIP,TOF1.PHASE\n1,20.000,1,3\n2,40.000,0,\n3,60.000,1,3\n");
}

// The time scale is the tick period's own unit where it divides the period,
// so that time stamps are small and GTKWave's axis reads in ms; the times
// themselves stay exact. The last stamp gives the final stretch its length.
TEST(HostTraceFiles, TheVcdTimeScaleIsTheLargestUnitThatDividesThePeriod) {
    struct Case {
        uint64_t period_ns;
        const char *timescale, *third_sample, *end;
    };
    const Case cases[] = {
        {20'000'000, "$timescale 1 ms $end", "#60\n", "#80\n"},
        {2'500'000, "$timescale 1 us $end", "#7500\n", "#10000\n"},
        {1'000'500, "$timescale 1 ns $end", "#3001500\n", "#4002000\n"},
    };
    plc_test::TempWorkdir dir;
    const std::vector<uint32_t> rows{*host::find_variable("FLIP"), *host::find_variable("TOF1.PHASE")};
    for (const auto &c : cases) {
        std::string error;
        host::VcdWriter vcd;
        ASSERT_TRUE(vcd.open((dir.path() / "t.vcd").string(), rows, 0, c.period_ns, error)) << error;
        feed(vcd);
        const std::string text = read_text(dir.path() / "t.vcd");
        EXPECT_NE(text.find(c.timescale), std::string::npos) << c.period_ns << "\n" << text;
        EXPECT_NE(text.find(c.third_sample), std::string::npos) << c.period_ns << "\n" << text;
        EXPECT_EQ(text.substr(text.rfind('#')), c.end) << c.period_ns;
    }
}

// The save file lies beside the dump, under the name GTKWave's -A looks for,
// and is zoomed to the dump's times once it is closed.
TEST(HostTraceFiles, TheVcdHasAGtkwaveSaveFileBesideIt) {
    const std::pair<const char *, const char *> names[] = {
        {"/tmp/run.vcd", "/tmp/run.gtkw"},
        {"/tmp/run", "/tmp/run.gtkw"},
        {"/tmp/run.trace", "/tmp/run.trace.gtkw"},
        {"/tmp/a.vcd/run.vcd", "/tmp/a.vcd/run.gtkw"},
    };
    for (auto [vcd, save] : names) EXPECT_EQ(host::gtkwave_save_path(vcd), save);

    plc_test::TempWorkdir dir;
    const std::vector<uint32_t> rows{*host::find_variable("FLIP"), *host::find_variable("TOF1.PHASE")};
    std::string error;
    host::VcdWriter vcd;
    const std::string path = (dir.path() / "t.vcd").string();
    ASSERT_TRUE(vcd.open(path, rows, 0, 20'000'000, error)) << error;
    const std::string before = read_text(dir.path() / "t.gtkw");
    EXPECT_NE(before.find("[dumpfile] \"" + path + "\"\n"), std::string::npos) << before;
    feed(vcd);
    const std::string after = read_text(dir.path() / "t.gtkw");
    EXPECT_EQ(after, host::gtkwave_save_text(path, rows, 20, 80));
    EXPECT_NE(after, before);  // zoomed to 20..80 ms now
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.gtkw.part"));
}

// A VCD whose save file cannot be written is refused whole: no dump without it.
TEST(HostTraceFiles, NoDumpIsLeftWhenItsSaveFileCannotBeWritten) {
    plc_test::TempWorkdir dir;
    std::filesystem::create_directory(dir.path() / "t.gtkw.part");  // in the way of the save file
    std::string error;
    host::VcdWriter vcd;
    EXPECT_FALSE(vcd.open((dir.path() / "t.vcd").string(), {*host::find_variable("FLIP")}, 0, 20'000'000, error));
    EXPECT_NE(error.find("t.gtkw"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.vcd"));
}

}  // namespace
