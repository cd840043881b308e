// plc-host run end to end with the real library: the traces it writes, what
// forcing does to the outputs, and a retain file carried from run to run.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // plc-host runs as a POSIX process here

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "host_process.h"
#include "temp_workdir.h"

namespace {

using host_test::run_host;

// The value changes of a VCD, by variable name: (time in ns, whatever the
// time scale, value text).
struct Vcd {
    std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> changes;
    std::string timescale;
};

Vcd parse_vcd(const std::string &text) {
    Vcd vcd;
    std::map<std::string, std::string> names;  // id -> name
    std::istringstream in(text);
    std::string word;
    uint64_t now = 0;
    bool in_timescale = false;
    while (in >> word) {
        if (word == "$timescale") in_timescale = true;
        else if (in_timescale && word == "$end") in_timescale = false;
        else if (in_timescale) vcd.timescale += word;
        else if (word == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            names[id] = name;
        } else if (word[0] == '#') {
            const uint64_t unit_ns = vcd.timescale == "1ms" ? 1'000'000 : vcd.timescale == "1us" ? 1'000 : 1;
            now = std::stoull(word.substr(1)) * unit_ns;
        } else if (word[0] == '0' || word[0] == '1') {
            vcd.changes[names[word.substr(1)]].emplace_back(now, word.substr(0, 1));
        } else if (word[0] == 'b') {
            std::string id;
            in >> id;
            vcd.changes[names[id]].emplace_back(now, word.substr(1));
        }
    }
    return vcd;
}

// Rising and falling edges of a 1-bit signal: (time, rising).
std::vector<std::pair<uint64_t, bool>> edges(const Vcd &vcd, const std::string &name) {
    std::vector<std::pair<uint64_t, bool>> e;
    auto it = vcd.changes.find(name);
    if (it == vcd.changes.end()) return e;
    std::string last = "0";
    for (auto &[t, v] : it->second) {
        if (v != last) e.emplace_back(t, v == "1");
        last = v;
    }
    return e;
}

bool have_gtkwave_tools() { return std::system("command -v vcd2fst >/dev/null && command -v fst2vcd >/dev/null") == 0; }

TEST(HostRun, VcdOfNineSecondsShowsTheOutputsInTurnAndSurvivesARealReader) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto r = run_host({"run", "--for", "9s", "--trace", "OUT_A,PAUSE,OUT_B", "--vcd", "trace.vcd"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("summary:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cycles run:"), std::string::npos);
    std::string text = host_test::read_file(dir.path() / "trace.vcd");
    Vcd vcd = parse_vcd(text);
    EXPECT_EQ(vcd.timescale, "1ms");  // the tick period is a whole number of ms

    // Segments in turn: an output, the interlude, an output, ... The first
    // output after a fresh start is OUT_A. Which output follows an interlude
    // depends on the number of cycles the half period took, and on a real
    // clock a half period may come out one cycle longer or shorter (then the
    // same output comes twice): the rule is that an output starting in an odd
    // cycle is OUT_A, in an even one OUT_B. Times are ticks times 20 ms, so
    // the rule is checked exactly when no sample was missed.
    auto a = edges(vcd, "OUT_A"), p = edges(vcd, "PAUSE"), b = edges(vcd, "OUT_B");
    struct Segment {
        std::string name;
        uint64_t from, to;
    };
    std::vector<Segment> segments;
    for (auto [name, e] : {std::pair{"OUT_A", &a}, std::pair{"PAUSE", &p}, std::pair{"OUT_B", &b}})
        for (size_t i = 0; i + 1 < e->size(); i += 2) {
            ASSERT_TRUE((*e)[i].second && !(*e)[i + 1].second) << name << " edges out of order\n" << text;
            segments.push_back({name, (*e)[i].first, (*e)[i + 1].first});
        }
    std::sort(segments.begin(), segments.end(), [](auto &x, auto &y) { return x.from < y.from; });
    ASSERT_GE(segments.size(), 4u) << "expected at least output, interlude, output, interlude\n" << text;
    EXPECT_EQ(segments[0].name, "OUT_A");
    const bool exact = r.out.find("samples missed:    0\n") != std::string::npos;
    // Times are ticks: they follow the wall clock only while no expiry was
    // lost to a late cycle. On a loaded machine an overrun shortens a segment
    // in ticks, so durations are checked only in a run without one; order and
    // alternation are checked always.
    const bool on_time = r.out.find(" cycles, 0 overruns") != std::string::npos;
    auto seconds = [](uint64_t from, uint64_t to) { return static_cast<double>(to - from) / 1e9; };
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment &s = segments[i];
        EXPECT_EQ(s.name == "PAUSE", i % 2 == 1) << "segment " << i << " is " << s.name << "\n" << text;
        if (i + 1 < segments.size()) {
            EXPECT_LE(s.to, segments[i + 1].from) << "segments overlap";
        }
        // Durations near 3 s and 1 s; generous, as the cycles follow the wall clock.
        if (on_time) {
            EXPECT_NEAR(seconds(s.from, s.to), s.name == "PAUSE" ? 1.0 : 3.0, s.name == "PAUSE" ? 0.4 : 0.6) << i;
        }
        EXPECT_EQ(s.from % 20'000'000, 0u) << "time stamps are ticks times the period";
        if (exact && s.name != "PAUSE") {
            uint64_t cycle = s.from / 20'000'000;
            EXPECT_EQ(s.name, cycle % 2 == 1 ? "OUT_A" : "OUT_B") << "output starting in cycle " << cycle;
        }
    }

    if (!have_gtkwave_tools()) GTEST_SKIP() << "vcd2fst/fst2vcd not installed (gtkwave)";
    std::string fst = (dir.path() / "trace.fst").string();
    ASSERT_EQ(std::system(("vcd2fst '" + (dir.path() / "trace.vcd").string() + "' '" + fst + "' >/dev/null 2>&1").c_str()), 0);
    Vcd back = parse_vcd(host_test::shell_output("fst2vcd '" + fst + "' 2>/dev/null"));
    for (const char *name : {"OUT_A", "PAUSE", "OUT_B"})
        EXPECT_EQ(back.changes[name], vcd.changes[name]) << name << " differs after the round trip";
}

TEST(HostRun, FlipForcedTrueGivesOnlyOutA) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto r = run_host({"run", "--for", "6s", "--trace", "OUT_A,PAUSE,OUT_B", "--force", "FLIP=TRUE", "--vcd", "f.vcd",
                       "--csv", "f.csv"},
                      dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Vcd vcd = parse_vcd(host_test::read_file(dir.path() / "f.vcd"));
    auto a = edges(vcd, "OUT_A"), p = edges(vcd, "PAUSE"), b = edges(vcd, "OUT_B");
    EXPECT_TRUE(b.empty()) << "OUT_B rose although FLIP was held TRUE";
    ASSERT_GE(p.size(), 2u);
    ASSERT_GE(a.size(), 3u) << "OUT_A did not come back after the interlude";
    EXPECT_TRUE(a[2].second);
    EXPECT_LE(p[1].first, a[2].first);
    // The forced row is traced too and shows in the plain lines and the CSV.
    EXPECT_NE(r.out.find(" FLIP TRUE"), std::string::npos);
    auto csv = host_test::lines_of(host_test::read_file(dir.path() / "f.csv"));
    ASSERT_GE(csv.size(), 2u);
    EXPECT_EQ(csv[0], "tick,time_ms,OUT_A,PAUSE,OUT_B,FLIP");
    for (std::size_t i = 1; i < csv.size(); ++i) EXPECT_EQ(csv[i].back(), '1') << csv[i];
}

TEST(HostRun, ARetainFileIsDecodedAndRestoredByTheNextRun) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    std::string work = dir.path().string();
    // First run: no file yet, so the library warns. Its edge memories are
    // held as they stand while OUT_A is on (TRUE, FALSE, TRUE), so that the
    // saved file holds them whatever the machine's load did to the schedule.
    auto first = run_host({"run", "--for", "2s", "--workdir", work, "--force", "F_TRIG1.WAS_LOW=TRUE", "--force",
                           "F_TRIG2.WAS_LOW=FALSE", "--force", "F_TRIG3.WAS_LOW=TRUE"},
                          "/");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("log WARNING"), std::string::npos);
    EXPECT_NE(first.out.find("RETAIN memory invalid - defaults used"), std::string::npos);

    auto decoded = run_host({"retain", "--workdir", work}, "/");
    ASSERT_EQ(decoded.exit_code, 0) << decoded.out << decoded.err;
    EXPECT_NE(decoded.out.find("checksum:       valid"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("identifier:     56454C445241"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("retain size:    3"), std::string::npos);
    // The edge memories as held: TRUE, FALSE, TRUE.
    EXPECT_NE(decoded.out.find("F_TRIG1.WAS_LOW    TRUE"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("F_TRIG2.WAS_LOW    FALSE"), std::string::npos);
    EXPECT_NE(decoded.out.find("F_TRIG3.WAS_LOW    TRUE"), std::string::npos);

    // Second run: the memories come back, so the start is an interlude and
    // OUT_A follows it; nothing is logged about invalid retained data. The
    // run lasts until OUT_A comes on, however late a loaded machine makes it.
    auto second = host_test::run_host_until({"run", "--for", "60s", "--workdir", work}, "/", " OUT_A TRUE");
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find("RETAIN memory invalid"), std::string::npos) << second.out;
    auto lines = host_test::lines_of(second.out);
    std::ptrdiff_t pause_on = -1, a_on = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (pause_on < 0 && lines[i].find(" PAUSE TRUE") != std::string::npos) pause_on = static_cast<std::ptrdiff_t>(i);
        if (a_on < 0 && lines[i].find(" OUT_A TRUE") != std::string::npos) a_on = static_cast<std::ptrdiff_t>(i);
    }
    ASSERT_GE(pause_on, 0) << second.out;
    ASSERT_GE(a_on, 0) << second.out;
    EXPECT_LT(pause_on, a_on);

    // A damaged file: the checksum verdict is BAD and the exit code says so.
    auto file = dir.path() / "retain_buffer_file";
    std::string bytes = host_test::read_file(file);
    ASSERT_GT(bytes.size(), 12u);
    bytes[bytes.size() - 6] ^= 0x01;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto bad = run_host({"retain", (dir.path() / "retain_buffer_file").string()}, "/");
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.out.find("checksum:       BAD"), std::string::npos) << bad.out;
    EXPECT_NE(bad.err.find("bad checksum"), std::string::npos) << bad.err;
}

TEST(HostRun, VarsListsTheEightyFourRows) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    auto r = run_host({"vars"}, dir.path());
    ASSERT_EQ(r.exit_code, 0);
    auto lines = host_test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 85u);  // a heading, then the rows
    EXPECT_NE(lines[1].find("FLIP"), std::string::npos);
    EXPECT_NE(lines[19].find("F_TRIG1.WAS_LOW"), std::string::npos);
    EXPECT_NE(lines[19].find("yes"), std::string::npos);
    EXPECT_NE(lines[84].find("OUT_ANY"), std::string::npos);
    // One column for the type, past the longest name (B_TO_W_ON_OFF1.SEL_RESULT1).
    const auto type_at = lines[0].find("type");
    ASSERT_NE(type_at, std::string::npos);
    EXPECT_GT(type_at, lines[65].find("B_TO_W_ON_OFF1.SEL_RESULT1") + 26) << lines[65];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string type = lines[i].substr(type_at, 4);
        EXPECT_TRUE(type == "BOOL" || type == "TIME" || type == "SINT") << "misaligned: " << lines[i];
    }
}

}  // namespace

#endif
