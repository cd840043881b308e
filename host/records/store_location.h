// store_location.h - where the records keep their rows: a SQLite file (the
// embedded default) or a PostgreSQL server named by a URL, shared by a fleet
// of plc-hosts, each telling its rows by its PLC identifier.
#pragma once

#include <string>
#include <string_view>

namespace host::records {

struct StoreLocation {
    StoreLocation() = default;
    // A file's path alone converts: the embedded default needs nothing more.
    StoreLocation(std::string database_, std::string plc_id_ = {}, std::string password_file_ = {})
        : database(std::move(database_)), plc_id(std::move(plc_id_)), password_file(std::move(password_file_)) {}

    std::string database;       // a file path, or "postgresql://USER@HOST[:PORT]/DB"
    std::string plc_id;         // this plc-host's PLC identifier (PostgreSQL rows carry it)
    std::string password_file;  // PostgreSQL: the password's file (empty: the environment's)
};

// "postgresql://..." or "postgres://...".
inline bool is_postgres_url(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

}  // namespace host::records
