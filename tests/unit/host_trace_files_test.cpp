// plc-host's trace files when a row of the file stops being sampled (untraced
// at the prompt) and comes back: the VCD says unknown for the gap, the CSV
// leaves the cells empty; neither repeats the last value as if sampled.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug_session.h"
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
    EXPECT_NE(body.find("#20000000\n$dumpvars\n1!\nb11 \"\n$end\n"), std::string::npos) << text;
    EXPECT_NE(body.find("#40000000\n0!\nbx \"\n"), std::string::npos) << text;
    EXPECT_NE(body.find("#60000000\n1!\nb11 \"\n"), std::string::npos) << text;

    host::CsvWriter csv;
    ASSERT_TRUE(csv.open((dir.path() / "t.csv").string(), rows, 0, 20'000'000, error)) << error;
    feed(csv);
    EXPECT_EQ(read_text(dir.path() / "t.csv"),
              "tick,time_ms,FLIP,TOF1.PHASE\n1,20.000,1,3\n2,40.000,0,\n3,60.000,1,3\n");
}

}  // namespace
