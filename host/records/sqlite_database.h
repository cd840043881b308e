// sqlite_database.h - the one small wrapper every record of plc-host uses for
// SQLite: open, exec, prepared statements, a transaction guard.
//
// Threads: a SqliteDatabase and its statements belong to one thread at a
// time (the record's writer thread, or the command that reads it). The
// caller chooses the journal mode and the synchronous setting (exec).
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
    ~SqliteStatement();
    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    explicit operator bool() const { return statement_ != nullptr; }
    // Parameters count from 1, as in SQL.
    void bind(int index, int64_t value);
    void bind(int index, std::string_view text);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    int64_t column_int64(int column) const;
    std::string column_text(int column) const;
    bool column_is_null(int column) const;
    // Ready for the next step with new bindings.
    void reset();

private:
    friend class SqliteDatabase;
    explicit SqliteStatement(sqlite3_stmt *statement) : statement_(statement) {}
    sqlite3_stmt *statement_ = nullptr;
};

class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // Opens (creating it unless `read_only`); empty on success, else why not.
    std::string open(const std::string &path, bool read_only = false);
    void close();
    bool is_open() const { return db_ != nullptr; }
    // Runs one or more statements; empty on success, else the error text.
    std::string exec(const char *sql);
    // An empty statement (false) when the SQL does not compile: see error().
    SqliteStatement prepare(const char *sql);
    // The text of the last error on this connection.
    std::string error() const;

private:
    sqlite3 *db_ = nullptr;
};

// BEGIN on construction (IMMEDIATE takes the write lock at once, so that a
// second process writing the same file waits rather than forks a chain);
// ROLLBACK on destruction unless committed.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase &db, const char *begin = "BEGIN IMMEDIATE");
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;
    // Empty when BEGIN worked.
    const std::string &begin_error() const { return begin_error_; }
    // Empty on success.
    std::string commit();

private:
    SqliteDatabase &db_;
    std::string begin_error_;
    bool open_ = false;
};

}  // namespace host::records
