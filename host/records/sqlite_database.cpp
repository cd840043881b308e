// sqlite_database.cpp - the SQLite wrapper (sqlite_database.h).
#include "sqlite_database.h"

#include <sqlite3.h>

namespace host::records {

// Finalizing a null pointer does nothing, so empty and moved-from statements need no test.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

// The old statement is released before the new one is taken, and `other` is emptied so that only
// one object finalizes it. The self test keeps an object from finalizing the statement it is about
// to keep.
SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

void SqliteStatement::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void SqliteStatement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
void SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before step(). The length
    // is passed because a view need not end in a zero byte.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void SqliteStatement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }
int SqliteStatement::step() { return sqlite3_step(stmt_); }
// sqlite3_reset alone keeps the bound values; clearing them makes a parameter left unbound next
// time NULL rather than the previous row's value.
void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}
int64_t SqliteStatement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
double SqliteStatement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }
std::string SqliteStatement::column_text(int index) const {
    const unsigned char *text = sqlite3_column_text(stmt_, index);
    // The byte count is asked for after the text, as fetching the text may convert the value. NULL
    // reads as an empty string; column_null() tells the two apart.
    return text ? std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))
                : std::string();
}
bool SqliteStatement::column_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

SqliteDatabase::~SqliteDatabase() { close(); }

std::string SqliteDatabase::open(const std::string &path, bool read_only) {
    close();
    const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // NOMUTEX leaves out SQLite's own locking, so a connection must not be used by two threads at
    // once. A failed open usually still yields a handle, which holds the message and has to be
    // closed.
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
        close();
        return e;
    }
    sqlite3_extended_result_codes(db_, 1);
    // A reader meeting the writer's checkpoint waits a little instead of failing at once.
    sqlite3_busy_timeout(db_, 2000);
    return {};
}

void SqliteDatabase::close() {
    // The v2 form accepts statements not yet finalized: the connection lingers until the last of
    // them is gone.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool SqliteDatabase::exec(const std::string &sql) {
    return db_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Failure gives an empty statement, so callers test valid() and read error() before using the
// connection again. Only the first statement in `sql` is compiled.
SqliteStatement SqliteDatabase::prepare(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return {};
    }
    return SqliteStatement(stmt);
}

std::string SqliteDatabase::error() const { return db_ ? sqlite3_errmsg(db_) : "database not open"; }
int64_t SqliteDatabase::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

// IMMEDIATE takes the write lock at the start, so another writer shows up in began(), after the
// busy timeout, and not halfway through the batch.
SqliteTransaction::SqliteTransaction(SqliteDatabase &db) : db_(db) { began_ = db_.exec("BEGIN IMMEDIATE"); }

SqliteTransaction::~SqliteTransaction() {
    if (began_ && !done_) db_.exec("ROLLBACK");
}

bool SqliteTransaction::commit() {
    if (!began_ || done_) return false;
    // A failed COMMIT leaves done_ false, so the destructor still rolls back.
    done_ = db_.exec("COMMIT");
    return done_;
}

}  // namespace host::records
