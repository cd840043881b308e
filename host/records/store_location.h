// store_location.h - where the records keep their rows: a SQLite file (the
// embedded default) or a PostgreSQL server named by a URL, shared by a fleet
// of plc-hosts, each telling its rows by its PLC identifier.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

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

// Opens the backend `where` names, as Base: Postgres (open()) for a URL,
// else Sqlite (open(path, read_only)). Postgres is void in a build without
// libpq. Null with `error` when the backend does not open.
template <class Base, class Sqlite, class Postgres>
std::unique_ptr<Base> open_backend(const StoreLocation &where, bool read_only, std::string &error) {
    std::unique_ptr<Base> store;
    std::string why;
    if (is_postgres_url(where.database)) {
        if constexpr (std::is_void_v<Postgres>) {
            why = "this plc-host is built without PostgreSQL (apt-get install libpq-dev and build again)";
        } else {
            auto p = std::make_unique<Postgres>(where);
            why = p->open();
            store = std::move(p);
        }
    } else {
        auto s = std::make_unique<Sqlite>();
        why = s->open(where.database, read_only);
        store = std::move(s);
    }
    if (why.empty()) return store;
    error = why;
    return nullptr;
}

}  // namespace host::records
