// records_settings.h - what the configuration says of alarms and history
// (the [[alarm]] tables and the [history] table of the TOML file).
//
// Plain data: read by service/config_file.cpp, checked there (errors as
// FILE:LINE:COLUMN), kept in the options and handed to records/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class AlarmCondition {
    is_true,   // BOOL TRUE
    is_false,  // BOOL FALSE
    greater, greater_equal, less, less_equal, equal, not_equal,  // SINT, TIME against `limit`
    log_critical,  // a CRITICAL message in the PLC's own log
};

// Severity as OPC UA counts it (1-1000); the named levels stand for the
// middle of their band.
struct SeverityLevel {
    const char *name;
    int value;
};
inline constexpr SeverityLevel severity_levels[] = {
    {"low", 200}, {"medium", 500}, {"high", 700}, {"critical", 900},
};

struct AlarmDefinition {
    std::string name;
    std::optional<uint32_t> row;   // the variable; none for a log alarm
    AlarmCondition condition = AlarmCondition::is_true;
    int64_t limit = 0;             // SINT value, or TIME in ns
    int64_t deadband = 0;          // same unit as limit; ordered comparisons only
    int64_t on_delay_ms = 0, off_delay_ms = 0;
    int severity = 500;
    std::string message;           // "{value}" stands for the value
    bool ack_required = true;
};

// One recorded variable: a change beyond `deadband` (SINT units, TIME ns;
// BOOL ignores it) is recorded, at most once per `min_interval_ms`.
struct HistoryVariable {
    uint32_t row = 0;
    int64_t deadband = 0;
    int64_t min_interval_ms = 0;
};

struct HistorySettings {
    bool on = false;                 // a [history] table is there
    std::vector<HistoryVariable> vars;  // vars = [...] or "*": every row
    int64_t heartbeat_ms = 60'000;   // a row at least this often
    int64_t batch_ms = 1000;         // one transaction at least this often
    std::size_t batch_rows = 5000;   // or when this many rows wait
    std::size_t queue_rows = 200'000;  // pending rows held at most; the oldest go first
    int64_t retention_ms = 30LL * 24 * 3600 * 1000;  // rows older are pruned; 0: kept
    int64_t max_bytes = 0;           // database pages in use at most; 0: no limit
    std::string database = "history.db";  // in the work directory, or "postgresql://USER@HOST[:PORT]/DB"
    std::string password_file;       // PostgreSQL: the password's file (empty: a credential or PGPASSWORD)
};

struct RecordsSettings {
    std::vector<AlarmDefinition> alarms;
    HistorySettings history;
    std::string alarm_database = "alarms.db";
};

}  // namespace host
