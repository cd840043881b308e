// The historian: what is recorded (on change beyond a deadband, at most once
// per minimum interval, at least every heartbeat), what survives a restart,
// retention by age and size, and the reduced query keeping a one-cycle spike
// that was recorded, from the rows and from the per-minute aggregates.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "history_recorder.h"
#include "sqlite_history_store.h"
#include "host_runtime.h"
#include "polling.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

using namespace host;
using namespace host::records;

const uint32_t out_a = *find_variable("OUT_A");
const uint32_t phase = *find_variable("TOF1.PHASE");

HistorySettings settings(std::vector<HistoryVariable> vars) {
    HistorySettings h;
    h.on = true;
    h.vars = std::move(vars);
    h.heartbeat_ms = 1000;
    h.batch_ms = 20;
    h.retention_ms = 0;
    return h;
}

std::vector<HistoryPoint> stored(const std::string &db, const char *name) {
    SqliteHistoryStore s;
    EXPECT_EQ(s.open(db, true), "");
    std::vector<HistoryPoint> out;
    std::string error;
    s.rows(name, 0, INT64_MAX, SIZE_MAX, out, error);
    return out;
}

TEST(HistoryRecorder, RecordsChangesBeyondTheDeadbandWithinTheIntervalAndAHeartbeat) {
    plc_test::TempWorkdir dir;
    const std::string db = (dir.path() / "history.db").string();
    HostRuntime runtime(RuntimeOptions{});
    HistoryRecorder h(runtime, settings({{out_a, 0, 0}, {phase, 2, 100}}), db, {});
    std::string error;
    ASSERT_TRUE(h.start(error)) << error;
    std::array<int64_t, variable_count> v{};
    // (ms, OUT_A, PHASE)
    const int64_t steps[][3] = {
        {0, 0, 0},    // first: both recorded
        {20, 1, 1},   // OUT_A changed; PHASE within the deadband
        {40, 0, 3},   // OUT_A changed; PHASE beyond it, but within 100 ms
        {60, 1, 4},
        {120, 1, 4},  // PHASE's held change goes out now, with the newest value
        {1200, 1, 4}, // heartbeat for both
    };
    uint32_t tick = 1;
    for (auto &s : steps) {
        v[out_a] = s[1];
        v[phase] = s[2];
        h.feed(tick++, 1'000'000 + s[0], v);
    }
    h.stop();
    std::vector<std::string> a, p;
    for (auto &x : stored(db, "OUT_A")) a.push_back(std::to_string(x.time_ms - 1'000'000) + "=" + x.value);
    for (auto &x : stored(db, "TOF1.PHASE")) p.push_back(std::to_string(x.time_ms - 1'000'000) + "=" + x.value);
    EXPECT_EQ(a, (std::vector<std::string>{"0=FALSE", "20=TRUE", "40=FALSE", "60=TRUE", "1200=TRUE"}));
    EXPECT_EQ(p, (std::vector<std::string>{"0=0", "120=4", "1200=4"}));
    EXPECT_EQ(h.rows_dropped(), 0u);
}

TEST(HistoryRecorder, AFullQueueDropsTheOldestAndSaysSo) {
    plc_test::TempWorkdir dir;
    HostRuntime runtime(RuntimeOptions{});
    HistorySettings s = settings({{out_a, 0, 0}});
    s.queue_rows = 4;
    s.batch_ms = 60'000;  // no write while the test feeds
    s.batch_rows = 1'000;
    std::vector<std::string> said;
    std::mutex m;
    HistoryRecorder h(runtime, s, (dir.path() / "history.db").string(), [&](const std::string &line) {
        std::lock_guard lock(m);
        said.push_back(line);
    });
    std::string error;
    ASSERT_TRUE(h.start(error)) << error;
    std::array<int64_t, variable_count> v{};
    for (uint32_t tick = 1; tick <= 10; ++tick) {
        v[out_a] = tick % 2;
        h.feed(tick, 1'000'000 + tick * 20, v);
    }
    EXPECT_EQ(h.rows_dropped(), 6u);
    h.stop();
    const auto rows = stored((dir.path() / "history.db").string(), "OUT_A");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.front().tick, 7u) << "the newest four are kept";
    std::lock_guard lock(m);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("6 rows dropped"), std::string::npos) << said[0];
}

TEST(HistoryStore, KeepsRowsOverAReopenAndPrunesByAgeAndBySize) {
    plc_test::TempWorkdir dir;
    const std::string db = (dir.path() / "history.db").string();
    {
        SqliteHistoryStore s;
        ASSERT_EQ(s.open(db), "");
        std::vector<HistoryRow> rows;
        for (uint32_t k = 0; k < 20'000; ++k) rows.push_back({phase, k, int64_t{k} * 1000, k % 100});
        std::string error;
        ASSERT_TRUE(s.write(rows, error)) << error;
    }
    SqliteHistoryStore s;
    ASSERT_EQ(s.open(db), "");
    std::vector<HistoryPoint> out;
    std::string error;
    ASSERT_TRUE(s.rows("TOF1.PHASE", 0, INT64_MAX, SIZE_MAX, out, error)) << error;
    EXPECT_EQ(out.size(), 20'000u);
    // By age: everything before 5000 s.
    EXPECT_EQ(s.prune(5'000'000, 0, error), 5000);
    ASSERT_TRUE(s.rows("TOF1.PHASE", 0, INT64_MAX, SIZE_MAX, out, error));
    EXPECT_EQ(out.front().time_ms, 5'000'000);
    // By size: the oldest go until the pages in use fit.
    const int64_t before = s.bytes_used();
    ASSERT_GT(before, 100'000);
    ASSERT_GE(s.prune(0, before / 2, error), 0) << error;
    EXPECT_LE(s.bytes_used(), before / 2);
    ASSERT_TRUE(s.rows("TOF1.PHASE", 0, INT64_MAX, SIZE_MAX, out, error));
    ASSERT_FALSE(out.empty());
    EXPECT_GT(out.front().time_ms, 5'000'000) << "the oldest went first";
    EXPECT_EQ(out.back().time_ms, 19'999'000) << "the newest stay";
}

TEST(HistoryStore, ReducedQueryKeepsAOneCycleSpike) {
    plc_test::TempWorkdir dir;
    SqliteHistoryStore s;
    ASSERT_EQ(s.open((dir.path() / "history.db").string()), "");
    // Two hours of a once-a-second SINT at 1, one 20 ms spike to 100 and one
    // dip to -50; a BOOL at FALSE with one cycle TRUE.
    std::vector<HistoryRow> rows;
    const int64_t t0 = 1'700'000'000'000;
    for (uint32_t k = 0; k < 7200; ++k) rows.push_back({phase, k * 50, t0 + int64_t{k} * 1000, 1});
    rows.push_back({phase, 100'001, t0 + 4'000'020, 100});
    rows.push_back({phase, 100'002, t0 + 4'000'040, 1});
    rows.push_back({phase, 200'001, t0 + 6'000'500, -50});
    rows.push_back({out_a, 1, t0, 0});
    rows.push_back({out_a, 2, t0 + 3'000'000, 1});
    rows.push_back({out_a, 3, t0 + 3'000'020, 0});
    rows.push_back({out_a, 4, t0 + 7'199'000, 0});
    std::string error;
    ASSERT_TRUE(s.write(rows, error)) << error;

    // 100 points over 2 h: buckets of 144 s, from the minute table; 20 over
    // 10 min around the spike: buckets of 60 s... and 20 over 100 s: from the rows.
    struct Query {
        const char *name;
        int64_t from, to;
        std::size_t points;
    };
    const Query queries[] = {{"TOF1.PHASE", t0, t0 + 7'200'000, 100},
                             {"TOF1.PHASE", t0 + 3'700'000, t0 + 4'300'000, 20},
                             {"TOF1.PHASE", t0 + 3'950'000, t0 + 4'050'000, 20},
                             {"OUT_A", t0, t0 + 7'200'000, 4}};
    for (const Query &q : queries) {
        std::vector<HistoryPoint> out;
        ASSERT_TRUE(s.reduced(q.name, q.from, q.to, q.points, out, error)) << error;
        EXPECT_LE(out.size(), q.points) << q.name << " " << q.points;
        double high = -1e9, low = 1e9;
        int64_t last_t = INT64_MIN;
        for (const HistoryPoint &p : out) {
            high = std::max(high, p.number), low = std::min(low, p.number);
            EXPECT_GE(p.time_ms, last_t) << "in time order";
            last_t = p.time_ms;
        }
        if (std::string(q.name) == "OUT_A") {
            EXPECT_EQ(high, 1) << "the one-cycle TRUE survives";
        } else {
            EXPECT_EQ(high, 100) << "the spike survives (" << q.from - t0 << " to " << q.to - t0 << ")";
            if (q.to > t0 + 6'000'500) {
                EXPECT_EQ(low, -50) << "and the dip";
            }
        }
    }
    // Few rows: returned as they are.
    std::vector<HistoryPoint> out;
    ASSERT_TRUE(s.reduced("OUT_A", t0, t0 + 7'200'000, 100, out, error));
    EXPECT_EQ(out.size(), 4u);
    EXPECT_FALSE(s.reduced("FLIP", t0, t0 + 1000, 100, out, error)) << "never recorded";
    EXPECT_NE(error.find("no history of 'FLIP'"), std::string::npos) << error;
}

}  // namespace
