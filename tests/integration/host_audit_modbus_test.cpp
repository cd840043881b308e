// Modbus clients as a plant's would be: the role the configuration gives them
// bounds what they may write (a refusal is exception 01, recorded), and a
// client not on the allow-list is closed at accept and recorded once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "audit_database.h"
#include "host_fixture.h"

namespace {

using namespace host_test;

// Drives a ModbusHost over its port and compares two views of each request: the answer modbus_ops
// brings back and the rows left in audit.db. Both tests call finish() before they read the rows,
// and take the log text from what it returns. The two hosts of the first test work in the same
// fixture directory, so the second appends to the trail of the first and the rows are checked as
// one sequence.
class HostAuditModbus : public HostFixture {};

// A failed open or query is only an EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The vector may then be empty, so callers assert its size before
// they index it.
std::vector<host::records::AuditRecord> records_in(const std::filesystem::path &dir) {
    host::records::SqliteDatabase db;
    EXPECT_EQ(db.open((dir / "audit.db").string(), true), "");
    std::vector<host::records::AuditRecord> out;
    std::string error;
    EXPECT_TRUE(host::records::query_audit(db, {}, out, error)) << error;
    return out;
}

TEST_F(HostAuditModbus, AViewersWriteIsExceptionOneAndAnOperatorsReachesOnlyOperableVariables) {
    SKIP_WITHOUT_MODBUS();
    // Both variables are mapped with force access, so a refusal below comes from the role or the
    // operable list, not from the map.
    std::ofstream(dir() / "map.csv") << "name,index,type,area,address,count,access\n"
                                          << "FLIP,0,BOOL,coil,0,1,force\nOUT_B,3,BOOL,coil,1,1,force\n";
    {
        ModbusHost host({"--for", "20s", "--modbus-map", "map.csv", "--modbus-role", "viewer"}, dir());
        ASSERT_NE(host.port(), 0) << host.output();
        auto lines = modbus_ops(host.port(), {"rc:0:1", "wc:0:1"});
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("ok", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "exception 1");
        host.finish(std::chrono::seconds(0));
    }
    {
        // No role is given here: the log and the rows below show the client acting as operator.
        ModbusHost host({"--for", "20s", "--modbus-map", "map.csv", "--operable", "OUT_B"}, dir());
        ASSERT_NE(host.port(), 0) << host.output();
        auto lines = modbus_ops(host.port(), {"wc:0:1", "wc:1:1"});
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "exception 1") << "FLIP is not operable";
        EXPECT_EQ(lines[1], "ok") << "OUT_B is";
        const auto run = host.finish(std::chrono::seconds(0));
        EXPECT_NE(run.out.find("(operator) may not force FLIP: not an operable variable"), std::string::npos) << run.out;
    }
    const auto rows = records_in(dir());
    // One row for each write attempt, the viewer's and then the operator's two; the viewer's
    // successful read leaves none.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].event.result, "refused: role viewer");
    EXPECT_EQ(rows[0].event.front_end, "modbus");
    EXPECT_EQ(rows[0].event.who.rfind("modbus 127.0.0.1:", 0), 0u) << rows[0].event.who;
    EXPECT_EQ(rows[1].event.variable, "FLIP");
    EXPECT_EQ(rows[1].event.result, "refused: role operator");
    EXPECT_EQ(rows[2].event.variable, "OUT_B");
    EXPECT_EQ(rows[2].event.new_value, "TRUE");
    EXPECT_EQ(rows[2].event.result, "ok");
}

TEST_F(HostAuditModbus, AClientNotOnTheAllowListIsClosedAtAcceptAndRecordedOnce) {
    SKIP_WITHOUT_MODBUS();
    ModbusHost host({"--for", "20s", "--modbus-allow", "192.0.2.0/24"}, dir());
    ASSERT_NE(host.port(), 0) << host.output();
    for (int i = 0; i < 3; ++i) {
        auto lines = modbus_ops(host.port(), {"rc:0:1"});
        // The message may index lines[0] because it is evaluated only when the check fails, which
        // takes a non-empty list.
        EXPECT_TRUE(lines.empty() || lines[0].rfind("ok", 0) != 0) << "served: " << lines[0];
    }
    const auto run = host.finish(std::chrono::seconds(0));
    std::size_t refusals = 0;
    for (const std::string &l : lines_of(run.out + run.err))
        if (l.find("refused: not on the allow-list") != std::string::npos) ++refusals;
    EXPECT_EQ(refusals, 1u) << "one line per address and minute\n" << run.out << run.err;
    const auto rows = records_in(dir());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event.who, "modbus 127.0.0.1");
    EXPECT_EQ(rows[0].event.action, "connect");
    EXPECT_EQ(rows[0].event.result, "refused: not on the allow-list");
}

}  // namespace
