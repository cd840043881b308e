// audit_records.h - what a test reads back of a work directory's audit
// trail: every record of DIR/audit.db, oldest first (opened read-only, so
// plc-host may still be writing it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audit_database.h"

namespace host_test {

inline std::vector<host::records::AuditRecord> audit_records_in(const std::filesystem::path &dir) {
    host::records::SqliteDatabase db;
    EXPECT_EQ(db.open((dir / "audit.db").string(), true), "");
    std::vector<host::records::AuditRecord> out;
    std::string error;
    EXPECT_TRUE(host::records::query_audit(db, {}, out, error)) << error;
    return out;
}

}  // namespace host_test
