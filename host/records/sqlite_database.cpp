// sqlite_database.cpp - the SQLite wrapper of sqlite_database.h.
#include "sqlite_database.h"

#include <sqlite3.h>

#include <utility>

namespace host::records {

SqliteStatement::~SqliteStatement() {
    if (statement_) sqlite3_finalize(statement_);
}

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept {
    if (this != &other) {
        if (statement_) sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

void SqliteStatement::bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

void SqliteStatement::bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int SqliteStatement::step() { return sqlite3_step(statement_); }

int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::string SqliteStatement::column_text(int column) const {
    const unsigned char *text = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return text ? std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size)) : std::string();
}

bool SqliteStatement::column_is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

void SqliteStatement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

SqliteDatabase::~SqliteDatabase() { close(); }

std::string SqliteDatabase::open(const std::string &path, bool read_only) {
    close();
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        close();
        return path + ": " + why;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process (the CLI, a second reader) may hold the lock briefly.
    sqlite3_busy_timeout(db_, 5000);
    return {};
}

void SqliteDatabase::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::string SqliteDatabase::exec(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return why;
}

SqliteStatement SqliteDatabase::prepare(const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return SqliteStatement();
    return SqliteStatement(statement);
}

std::string SqliteDatabase::error() const { return db_ ? sqlite3_errmsg(db_) : "the database is not open"; }

SqliteTransaction::SqliteTransaction(SqliteDatabase &db, const char *begin) : db_(db) {
    begin_error_ = db_.exec(begin);
    open_ = begin_error_.empty();
}

SqliteTransaction::~SqliteTransaction() {
    if (open_) db_.exec("ROLLBACK");
}

std::string SqliteTransaction::commit() {
    if (!open_) return begin_error_.empty() ? "no transaction" : begin_error_;
    std::string why = db_.exec("COMMIT");
    if (why.empty()) open_ = false;
    return why;
}

}  // namespace host::records
