// sqlite_database.h - the one small wrapper over SQLite that records/ uses.
//
//   SqliteDatabase db;
//   if (auto e = db.open(path); !e.empty()) ...           // error text, empty on success
//   db.exec("PRAGMA journal_mode=WAL");                   // WAL and synchronous: the caller's choice
//   SqliteStatement s = db.prepare("INSERT ... VALUES (?1, ?2)");
//   { SqliteTransaction t(db); s.bind(1, x); s.step(); s.reset(); t.commit(); }
//
// Threads: a database and its statements belong to one thread at a time
// (each writer opens its own; readers open their own connection).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace host::records {

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3_stmt *stmt) : stmt_(stmt) {}
    ~SqliteStatement();
    SqliteStatement(SqliteStatement &&other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    bool valid() const { return stmt_ != nullptr; }
    void bind(int index, int64_t value);
    void bind(int index, double value);
    void bind(int index, std::string_view text);
    void bind_null(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Resets for the next bind/step; the bindings are cleared too.
    void reset();
    int64_t column_int(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    bool column_null(int index) const;

private:
    sqlite3_stmt *stmt_ = nullptr;
};

class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // Opens (creates) `path`; the error text, empty on success.
    std::string open(const std::string &path, bool read_only = false);
    void close();
    bool is_open() const { return db_ != nullptr; }
    // Runs one or more statements; false with error() set.
    bool exec(const std::string &sql);
    // An invalid statement (with error() set) when `sql` does not compile.
    SqliteStatement prepare(const std::string &sql);
    // The last error's text ("database or disk is full").
    std::string error() const;
    int64_t changes() const;
    sqlite3 *handle() { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

// BEGIN at construction; ROLLBACK at destruction unless commit() succeeded.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase &db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;
    bool began() const { return began_; }
    bool commit();

private:
    SqliteDatabase &db_;
    bool began_ = false, done_ = false;
};

}  // namespace host::records
