// The audit trail: records chain, a change made behind its back is found and
// named, pruning keeps the chain verifiable, a full database refuses records
// and says so once, and once when it writes again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "audit_database.h"
#include "audit_trail.h"
#include "temp_workdir.h"

namespace {

using namespace host::records;

struct Lines {
    std::mutex m;
    std::vector<std::string> said, complained;
};

std::unique_ptr<AuditTrail> open_trail(const std::string &dir, Lines &lines, int64_t keep_days = 0,
                                       int64_t max_bytes = 0) {
    auto trail = std::make_unique<AuditTrail>(AuditSettings{
        dir, keep_days,
        [&lines](const std::string &l) {
            std::lock_guard lock(lines.m);
            lines.said.push_back(l);
        },
        [&lines](const std::string &l) {
            std::lock_guard lock(lines.m);
            lines.complained.push_back(l);
        },
        0, max_bytes});
    std::string error;
    EXPECT_TRUE(trail->open(error)) << error;
    return trail;
}

host::AuditEvent force_event(int i, int64_t time_ms = 0) {
    host::AuditEvent e;
    e.time_ms = time_ms;
    e.front_end = "terminal";
    e.who = "terminal alice";
    e.action = "force";
    e.variable = "FLIP";
    e.old_value = "FALSE";
    e.new_value = i % 2 ? "TRUE" : "FALSE";
    e.result = "ok";
    return e;
}

VerifyResult verify_in(const std::string &dir) {
    AuditKey key;
    std::string error;
    EXPECT_TRUE(load_audit_key(dir + "/audit.key", false, key, error)) << error;
    SqliteDatabase db;
    EXPECT_EQ(db.open(dir + "/audit.db", true), "");
    return verify_audit(db, key);
}

int sqlite3_tool(const std::string &dir, const std::string &sql) {
    return std::system(("sqlite3 " + dir + "/audit.db \"" + sql + "\"").c_str());
}

TEST(AuditTrail, AChangedRemovedOrInsertedRecordIsNamedByVerify) {
    plc_test::TempWorkdir work;
    const std::string dir = work.path().string();
    Lines lines;
    {
        auto trail = open_trail(dir, lines);
        std::string error;
        for (int i = 1; i <= 10; ++i) ASSERT_TRUE(trail->record(force_event(i), error)) << error;
    }
    VerifyResult v = verify_in(dir);
    ASSERT_TRUE(v.ok) << v.why;
    EXPECT_EQ(v.records, 10);
    EXPECT_EQ(v.head_seq, 10);
    {
        std::lock_guard lock(lines.m);
        ASSERT_FALSE(lines.said.empty());
        EXPECT_EQ(lines.said.back(), "audit: head of the chain: record 10 mac " + v.head_mac) << "said at close";
    }
    struct Case {
        const char *what, *sql;
        int64_t named;
    } cases[] = {
        {"a value changed", "UPDATE audit SET new_value='TRUE' WHERE seq=4 AND new_value='FALSE'", 4},
        {"a record removed", "DELETE FROM audit WHERE seq=6", 7},
        {"the oldest records removed", "DELETE FROM audit WHERE seq<=2", 3},
    };
    const std::string backup = dir + "/good.db";
    ASSERT_EQ(std::system(("cp " + dir + "/audit.db " + backup).c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("cp " + backup + " " + dir + "/audit.db").c_str()), 0);
        ASSERT_EQ(sqlite3_tool(dir, c.sql), 0);
        v = verify_in(dir);
        EXPECT_FALSE(v.ok);
        ASSERT_TRUE(v.bad_seq);
        EXPECT_EQ(*v.bad_seq, c.named) << v.why;
    }
}

TEST(AuditTrail, AReadBackSaysWhichRecordsDoNotVerifyAndTakesATimeRange) {
    plc_test::TempWorkdir work;
    const std::string dir = work.path().string();
    Lines lines;
    auto trail = open_trail(dir, lines);
    const int64_t t0 = 1'798'000'000'000;
    std::string error;
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(trail->record(force_event(i, t0 + i * 1000), error)) << error;
    ASSERT_EQ(sqlite3_tool(dir, "UPDATE audit SET new_value='TRUE' WHERE seq=4 AND new_value='FALSE'"), 0);
    auto read = [&](host::AuditQuery q) {
        std::vector<host::AuditEntry> out;
        const host::CommandResult r = trail->query(q, out);
        EXPECT_TRUE(r.ok()) << r.text;
        std::vector<std::pair<int64_t, std::string>> seen;
        for (const auto &e : out) seen.emplace_back(e.seq, e.broken);
        return seen;
    };
    const std::string changed = "its MAC does not match its fields (changed)";
    using Seen = std::vector<std::pair<int64_t, std::string>>;
    EXPECT_EQ(read({}), (Seen{{1, ""}, {2, ""}, {3, ""}, {4, changed}, {5, ""}, {6, ""}}));
    EXPECT_EQ(read({std::to_string(t0 + 2000), std::to_string(t0 + 4000), "", "", 0}),
              (Seen{{2, ""}, {3, ""}, {4, changed}}));
    EXPECT_EQ(read({"", "", "", "", 2}), (Seen{{5, ""}, {6, ""}})) << "the newest two, intact";
    std::vector<host::AuditEntry> out;
    EXPECT_EQ(trail->query({"", "yesterday", "", "", 0}, out).status, host::Status::bad_request);
}

TEST(AuditTrail, PruningLeavesACheckpointAndTheChainVerifies) {
    plc_test::TempWorkdir work;
    const std::string dir = work.path().string();
    Lines lines;
    const int64_t day = 86'400'000, old = 1'700'000'000'000;  // 2023: older than any keep_days below
    {
        auto trail = open_trail(dir, lines);
        std::string error;
        for (int i = 1; i <= 5; ++i) ASSERT_TRUE(trail->record(force_event(i, old + i * day), error));
        for (int i = 6; i <= 8; ++i) ASSERT_TRUE(trail->record(force_event(i), error));
    }
    {
        auto trail = open_trail(dir, lines, 30);  // prunes at open
        std::string error;
        ASSERT_TRUE(trail->record(force_event(9), error)) << error;
    }
    VerifyResult v = verify_in(dir);
    ASSERT_TRUE(v.ok) << v.why << " at " << v.bad_seq.value_or(0);
    EXPECT_EQ(v.records, 5) << "the checkpoint and records 6 to 9";
    EXPECT_EQ(v.head_seq, 9);
    SqliteDatabase db;
    ASSERT_EQ(db.open(dir + "/audit.db", true), "");
    std::vector<AuditRecord> rows;
    std::string error;
    ASSERT_TRUE(query_audit(db, {}, rows, error)) << error;
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].seq, 5);
    EXPECT_EQ(rows[0].event.action, "checkpoint");
    EXPECT_NE(rows[0].event.result.find("records 1 to 5 pruned"), std::string::npos) << rows[0].event.result;
    // A checkpoint is sealed: its text cannot be changed either.
    ASSERT_EQ(sqlite3_tool(dir, "UPDATE audit SET result='nothing pruned' WHERE seq=5"), 0);
    v = verify_in(dir);
    EXPECT_EQ(v.bad_seq.value_or(0), 5);
}

TEST(AuditTrail, PruningBySizeKeepsTheTrailWithinItsLimitAndTheChainVerifies) {
    plc_test::TempWorkdir work;
    const std::string dir = work.path().string();
    Lines lines;
    constexpr int64_t limit = 96 * 1024;
    constexpr int written = 400;  // about 400 KB of records: four times the limit
    {
        auto trail = open_trail(dir, lines, 0, limit);
        std::string error;
        for (int i = 1; i <= written; ++i) {
            host::AuditEvent e = force_event(i);
            e.new_value = "'" + std::string(1000, static_cast<char>('a' + i % 26)) + "'";
            ASSERT_TRUE(trail->record(e, error)) << error;
        }
    }
    {
        // Opened again with the same limit: nothing more to prune, the chain goes on.
        auto trail = open_trail(dir, lines, 0, limit);
        std::string error;
        ASSERT_TRUE(trail->record(force_event(written + 1), error)) << error;
    }
    const VerifyResult v = verify_in(dir);
    ASSERT_TRUE(v.ok) << v.why << " at " << v.bad_seq.value_or(0);
    EXPECT_EQ(v.head_seq, written + 1);
    EXPECT_LT(v.records, written / 2) << "the oldest records went";
    SqliteDatabase db;
    ASSERT_EQ(db.open(dir + "/audit.db", true), "");
    EXPECT_LE(audit_bytes(db), limit + 64 * 1100) << "within the limit and what came in since the last look";
    std::vector<AuditRecord> rows;
    std::string error;
    ASSERT_TRUE(query_audit(db, {}, rows, error)) << error;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].event.action, "checkpoint");
    EXPECT_NE(rows[0].event.result.find("to keep the trail within"), std::string::npos) << rows[0].event.result;
    EXPECT_EQ(rows.back().seq, written + 1) << "the newest records stay";
    std::lock_guard lock(lines.m);
    EXPECT_TRUE(lines.complained.empty());
}

TEST(AuditTrail, AFullDatabaseFailsRecordsSaysSoOnceAndOnceWhenItWritesAgain) {
    plc_test::TempWorkdir work;
    const std::string dir = work.path().string();
    Lines lines;
    auto trail = open_trail(dir, lines);
    std::string error;
    ASSERT_TRUE(trail->record(force_event(1), error)) << error;
    trail->set_max_pages(1);  // no more pages than it has now: SQLITE_FULL, as a full disk gives it
    int written = 1, i = 2;
    while (i < 5000 && trail->record(force_event(i), error)) ++i, ++written;  // what still fits in its pages
    ASSERT_LT(i, 5000) << "the database never filled up";
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    int failed = 1;
    for (int k = 0; k < 5; ++k) failed += trail->record(force_event(i), error) ? 0 : 1;
    EXPECT_EQ(failed, 6) << "full stays full";
    trail->set_max_pages(0);
    ASSERT_TRUE(trail->record(force_event(12), error)) << error;
    ASSERT_TRUE(trail->record(force_event(13), error)) << error;
    trail->close();
    {
        std::lock_guard lock(lines.m);
        EXPECT_EQ(lines.complained.size(), 1u);
        EXPECT_EQ(std::count(lines.said.begin(), lines.said.end(), "audit: the audit trail writes again"), 1);
    }
    VerifyResult v = verify_in(dir);
    ASSERT_TRUE(v.ok) << v.why;
    EXPECT_EQ(v.records, written + 2) << "the failed records left nothing behind";
}

TEST(AuditTrail, TheKeyFileIsMadePrivateAndALooseOneIsRefused) {
    plc_test::TempWorkdir work;
    const std::string path = (work.path() / "audit.key").string();
    AuditKey made, again;
    std::string error;
    ASSERT_TRUE(load_audit_key(path, true, made, error)) << error;
    ASSERT_TRUE(load_audit_key(path, false, again, error)) << error;
    EXPECT_EQ(made, again);
    chmod(path.c_str(), 0644);
    EXPECT_FALSE(load_audit_key(path, false, again, error));
    EXPECT_NE(error.find("readable or writable by others"), std::string::npos) << error;
}

}  // namespace
