// postgres_connection.cpp - the libpq wrapper (postgres_connection.h).
#include "postgres_connection.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace host::records {

namespace {

// Wraps libpq: builds the connection parameters, opens and reopens the connection with a growing
// delay, and turns results and errors into owned C++ values. ready() comes before any statement;
// it calls postgres_parameters, connects and runs the on_connect hook. exec() and exec_script()
// both pass through finish(), which closes a lost connection so that the next ready() opens
// another. The last error is kept in the connection, for calls made while there is none.
// PostgresTransaction is built on exec_script() and must not outlive its connection.
constexpr auto first_backoff = std::chrono::milliseconds(500);
constexpr auto last_backoff = std::chrono::milliseconds(8000);
// The file a systemd unit's LoadCredential= gives, when no password_file is set.
constexpr const char *credential_name = "plc-history-password";

// libpq's messages end in a newline and may run over several lines: one
// line here, as every message of plc-host.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        // Runs of blanks shrink to one, so a message of "a", a newline and two spaces before "b"
        // becomes "a b".
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

bool is_loopback(std::string_view host) {
    return host.empty() || host.front() == '/' || host == "localhost" || host.starts_with("127.") || host == "::1";
}

// Every host of a comma-separated list.
bool all_loopback(const std::string &hosts) {
    std::stringstream in(hosts);
    std::string one;
    // One remote entry makes the whole list remote, as in "localhost,db1", because libpq may end
    // up connected to any host it names.
    while (std::getline(in, one, ','))
        if (!is_loopback(one)) return false;
    return true;  // no host at all: the local socket
}

bool read_password(const std::string &path, bool check_mode, std::string &password, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read the password file " + path;
        return false;
    }
    // As libpq treats ~/.pgpass: a secret others may read is refused.
    if (check_mode && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the password file " + path + " may be read by others (chmod 600 " + path + ")";
        return false;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that did not open. An empty file sets the fail bit of text and not of in, so
    // it passes and yields an empty password, which the caller treats as none.
    if (!in) {
        error = "cannot read the password file " + path;
        return false;
    }
    password = trimmed(text.str());
    return true;
}

// A null conn means libpq could not even allocate the connection object, so there is no message to
// ask it for.
std::string connection_error(pg_conn *conn) {
    return trimmed(conn ? PQerrorMessage(conn) : "out of memory");
}

// Takes the place of libpq's default processor, which prints notices to stderr.
void ignore_notice(void *, const char *) {}

}  // namespace

bool postgres_parameters(const StoreLocation &location, std::vector<std::string> &keywords,
                         std::vector<std::string> &values, std::string &error) {
    keywords.clear();
    values.clear();
    char *why = nullptr;
    PQconninfoOption *options = PQconninfoParse(location.database.c_str(), &why);
    if (!options) {
        error = "not a PostgreSQL URL libpq takes" + (why ? ": " + trimmed(why) : std::string());
        PQfreemem(why);
        return false;
    }
    std::string hosts, hostaddrs;
    bool has_password = false;
    // libpq returns every option it knows, ended by a null keyword; val is null for those the URL
    // does not set.
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string key = o->keyword, value = o->val;
        if (key == "password" || key == "passfile") {
            has_password = has_password || (key == "password" && !value.empty());
            // Never copied, not even when empty, so a password entry in the lists can only be the
            // one added at the end.
            if (key == "password") continue;
        }
        if (key == "host") hosts = value;
        if (key == "hostaddr") hostaddrs = value;
        keywords.push_back(key);
        values.push_back(value);
    }
    // Allowed only now that the keywords and values have been copied into strings.
    PQconninfoFree(options);
    if (has_password) {
        keywords.clear();
        values.clear();
        error = "the database URL holds a password: it would be shown and logged with the URL; give it in "
                "[history] password_file, a systemd credential (" + std::string(credential_name) +
                ") or PGPASSWORD instead";
        return false;
    }
    // Adds a value only where the URL gave none, so the URL always wins over the defaults below.
    auto set_default = [&](const char *key, std::string value) {
        if (std::find(keywords.begin(), keywords.end(), key) != keywords.end()) return;
        keywords.push_back(key);
        values.push_back(std::move(value));
    };
    set_default("connect_timeout", "5");
    set_default("application_name", "plc-host");
    set_default("keepalives", "1");
    // A silent peer is probed after 10 s of idling and then every 5 s, and given up after 3 lost
    // probes, about 25 s in all. tcp_user_timeout is in milliseconds, so unacknowledged data ends
    // the connection after 30 s.
    set_default("keepalives_idle", "10");
    set_default("keepalives_interval", "5");
    set_default("keepalives_count", "3");
    set_default("tcp_user_timeout", "30000");
    // Rows and credentials going over a network: the server's certificate is
    // checked unless the URL chooses otherwise (loopback keeps libpq's default).
    if (!all_loopback(hosts) || (!hostaddrs.empty() && !all_loopback(hostaddrs))) set_default("sslmode", "verify-full");
    std::string password;
    // The configured file comes before the systemd credential. When neither gives a password no
    // keyword is added, which leaves libpq to its own sources.
    if (!location.password_file.empty()) {
        if (!read_password(location.password_file, true, password, error)) return false;
    } else if (const char *dir = std::getenv("CREDENTIALS_DIRECTORY"); dir && *dir) {
        const std::string path = (std::filesystem::path(dir) / credential_name).string();
        std::error_code ec;
        // systemd owns that directory and its modes.
        if (std::filesystem::exists(path, ec) && !read_password(path, false, password, error)) return false;
    }
    if (!password.empty()) {
        keywords.push_back("password");
        values.push_back(password);
    }
    return true;
}

// PQclear accepts null, so moved-from and failed results need no special case.
PostgresResult::~PostgresResult() { PQclear(result_); }
PostgresResult::PostgresResult(PostgresResult &&other) noexcept
    : result_(other.result_), error_(std::move(other.error_)) {
    // Ownership has moved; without this both objects would clear the same result.
    other.result_ = nullptr;
}
PostgresResult &PostgresResult::operator=(PostgresResult &&other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        error_ = std::move(other.error_);
        other.result_ = nullptr;
    }
    return *this;
}
std::string PostgresResult::command() const { return result_ ? PQcmdStatus(result_) : ""; }
// A failed result has no rows, so loops over it simply do not run.
int PostgresResult::rows() const { return result_ ? PQntuples(result_) : 0; }
bool PostgresResult::null(int row, int column) const { return !result_ || PQgetisnull(result_, row, column); }
int64_t PostgresResult::integer(int row, int column) const {
    return null(row, column) ? 0 : std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}
std::string PostgresResult::text(int row, int column) const {
    return null(row, column) ? std::string() : std::string(PQgetvalue(result_, row, column),
                                                            static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

PostgresConnection::PostgresConnection(StoreLocation location, OnConnect on_connect)
    : location_(std::move(location)), on_connect_(std::move(on_connect)) {}

PostgresConnection::~PostgresConnection() { close(); }

// Leaves next_try_ and backoff_ alone, so closing does not bring the next attempt forward.
void PostgresConnection::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

bool PostgresConnection::ready(std::string &error) {
    // PQstatus reads local state and sends nothing: a server that has gone away shows only once a
    // statement fails.
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    close();
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try_) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_try_ - now).count();
        // Rounded up to whole seconds, so 1 ms left reads as 1 s and 1200 ms as 2 s, never as 0.
        error = last_error_ + " (next attempt in " + std::to_string((wait + 999) / 1000) + " s)";
        return false;
    }
    std::vector<std::string> keywords, values;
    if (!postgres_parameters(location_, keywords, values, last_error_)) {
        error = last_error_;
        return false;
    }
    // These pointers lead into keywords and values, which must stay unchanged until the connect
    // call returns.
    std::vector<const char *> k, v;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        k.push_back(keywords[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    // The 0 keeps libpq from expanding dbname as a connection string. A failed attempt usually
    // still returns an object, which holds the message and has to be released by close().
    conn_ = PQconnectdbParams(k.data(), v.data(), 0);
    bool ok = conn_ && PQstatus(conn_) == CONNECTION_OK;
    if (!ok) last_error_ = connection_error(conn_);
    if (ok) {
        PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
        // conn_ is already set, so the hook can run statements through this object. Its failure
        // counts as a failed attempt, back-off included.
        if (on_connect_ && !on_connect_(*this, last_error_)) ok = false;
    }
    if (!ok) {
        close();
        // The delays run 500, 1000, 2000, 4000 and then 8000 ms until a connection succeeds.
        backoff_ = backoff_.count() == 0 ? first_backoff : std::min(last_backoff, backoff_ * 2);
        next_try_ = std::chrono::steady_clock::now() + backoff_;
        error = last_error_;
        return false;
    }
    backoff_ = std::chrono::milliseconds(0);
    return true;
}

// Takes ownership of result: a good one moves into the PostgresResult, any other is cleared here
// once its message has been copied.
PostgresResult PostgresConnection::finish(pg_result *result) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PostgresResult(result, {});
    std::string error = result ? trimmed(PQresultErrorMessage(result)) : connection_error(conn_);
    if (error.empty()) error = connection_error(conn_);
    if (error.empty()) error = "PostgreSQL failed";
    PQclear(result);
    // A lost server: closed here, reconnected by the next ready() (at once
    // the first time, then with the back-off).
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        // Kept for exec() calls made before the next successful ready().
        last_error_ = error;
        close();
    }
    return PostgresResult(nullptr, std::move(error));
}

PostgresResult PostgresConnection::exec(const std::string &sql, const std::vector<std::optional<std::string>> &params) {
    if (!conn_) return PostgresResult(nullptr, last_error_.empty() ? "not connected" : last_error_);
    std::vector<const char *> v;
    v.reserve(params.size());
    // A null pointer is how libpq takes SQL NULL; the others point into params, which outlives the
    // call.
    for (const auto &p : params) v.push_back(p ? p->c_str() : nullptr);
    return finish(PQexecParams(conn_, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0));
}

PostgresResult PostgresConnection::exec_script(const std::string &sql) {
    if (!conn_) return PostgresResult(nullptr, last_error_.empty() ? "not connected" : last_error_);
    // PQexec accepts several statements in one string, and returns the result of the last one run.
    return finish(PQexec(conn_, sql.c_str()));
}

PostgresTransaction::PostgresTransaction(PostgresConnection &pg) : pg_(pg) {
    PostgresResult r = pg_.exec_script("BEGIN");
    began_ = r.ok();
    if (!began_) error_ = r.error();
}

PostgresTransaction::~PostgresTransaction() {
    // The result is ignored: if the connection was lost, the server drops the open transaction
    // with the session.
    if (began_ && !done_) pg_.exec_script("ROLLBACK");
}

bool PostgresTransaction::commit() {
    if (!began_ || done_) return false;
    PostgresResult r = pg_.exec_script("COMMIT");
    // Set even if COMMIT failed, as the transaction is over either way and the destructor has
    // nothing left to roll back.
    done_ = true;
    // A transaction that had failed answers COMMIT with ROLLBACK.
    if (r.ok() && r.command() != "COMMIT") r = PostgresResult(nullptr, "the transaction was rolled back");
    if (!r.ok()) error_ = r.error();
    return r.ok();
}

}  // namespace host::records
