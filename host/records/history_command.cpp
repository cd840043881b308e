// history_command.cpp - printing recorded rows (history_command.h).
#include "history_command.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "history_store.h"
#include "variable_names.h"
#include "wall_clock.h"

namespace host::records {

// Prints one variable's recorded points from the last `since_ms` milliseconds as text, CSV or
// JSON. It opens the store for reading, resolves the name, fetches the points into memory and then
// formats them, so a failed read prints nothing on `out`. Errors go to `err` with exit code 1; a
// range without points still succeeds.
int print_history(const StoreLocation &database, const std::string &name, int64_t since_ms, HistoryFormat format,
                  std::FILE *out, std::FILE *err) {
    std::error_code ec;
    const char *where = database.database.c_str();
    // A server URL is no file, so the test is skipped for it. With the error_code overload a file
    // system error counts as "no database" instead of throwing.
    if (!is_postgres_url(database.database) && !std::filesystem::is_regular_file(database.database, ec)) {
        std::fprintf(err, "plc-host: history: no database %s (is [history] configured?)\n", where);
        return 1;
    }
    std::string e;
    std::unique_ptr<HistoryStore> store = open_history_store(database, true, e);
    if (!store) {
        std::fprintf(err, "plc-host: history: cannot open %s: %s\n", where, e.c_str());
        return 1;
    }
    const int64_t now = wall_now_ms();
    std::vector<HistoryPoint> points;
    std::string error;
    // A name the program does not know is looked up as typed rather than refused.
    const std::string canonical = find_variable(name) ? std::string(variables[*find_variable(name)].name) : name;
    if (!store->rows(canonical, now - since_ms, now, SIZE_MAX, points, error)) {
        std::fprintf(err, "plc-host: history: %s\n", error.c_str());
        return 1;
    }
    if (format == HistoryFormat::json) {
        nlohmann::json rows = nlohmann::json::array();
        for (const HistoryPoint &p : points)
            rows.push_back({{"time_ms", p.time_ms}, {"tick", p.tick}, {"value", p.value}, {"number", p.number}});
        nlohmann::json doc{{"name", canonical}, {"points", rows}};
        // The replace handler puts a substitute character for invalid UTF-8 in a value, where the
        // default would throw.
        std::fprintf(out, "%s\n", doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    if (format == HistoryFormat::csv) std::fprintf(out, "time_ms,tick,%s\n", canonical.c_str());
    for (const HistoryPoint &p : points) {
        if (format == HistoryFormat::csv) {
            std::fprintf(out, "%lld,%u,%s\n", static_cast<long long>(p.time_ms), p.tick, p.value.c_str());
            continue;
        }
        // Whole seconds go through strftime and the rest is printed separately: 1500 ms becomes
        // second 1 and ".500".
        const std::time_t seconds = static_cast<std::time_t>(p.time_ms / 1000);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        std::fprintf(out, "%s.%03dZ  tick %-10u %s\n", stamp, static_cast<int>(p.time_ms % 1000), p.tick, p.value.c_str());
    }
    return 0;
}

}  // namespace host::records
