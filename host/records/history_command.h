// history_command.h - `plc-host history NAME --since 1h [--csv|--json]`:
// the rows recorded, read from the database while plc-host may be running
// (a read-only connection: WAL lets it read beside the writer), or from the
// fleet's PostgreSQL server (the rows of the location's PLC identifier).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "store_location.h"

namespace host::records {

enum class HistoryFormat { plain, csv, json };

// The exit code: 0, or 1 with one line on `err`.
int print_history(const StoreLocation &database, const std::string &name, int64_t since_ms, HistoryFormat format,
                  std::FILE *out, std::FILE *err);

}  // namespace host::records
