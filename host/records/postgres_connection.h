// postgres_connection.h - the one small wrapper over libpq that records/ uses.
//
//   PostgresConnection pg(location, on_connect);
//   if (!pg.ready(error)) ...        // connects when due (back-off after failures)
//   PostgresResult r = pg.exec("SELECT ... $1", {text});
//   if (!r.ok()) ... r.error()
//
// The URL never holds the password (postgres_parameters refuses one): it
// comes from the location's password file, a systemd credential or libpq's
// own PGPASSWORD / ~/.pgpass, and is handed to libpq only, never shown.
//
// Threads: a connection belongs to one thread at a time (each writer opens
// its own; readers open their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store_location.h"

struct pg_conn;
struct pg_result;

namespace host::records {

// libpq's keywords and values for `location`: the URL's own (parsed by
// libpq), connect_timeout 5 s unless given, TCP keepalives, sslmode
// verify-full for a host that is not loopback unless the URL says otherwise,
// and the password from the file. False with `error` for a URL libpq does
// not take, a URL that holds a password, or a password file that cannot be
// read or that others may read.
bool postgres_parameters(const StoreLocation &location, std::vector<std::string> &keywords,
                         std::vector<std::string> &values, std::string &error);

class PostgresResult {
public:
    PostgresResult() = default;
    PostgresResult(pg_result *result, std::string error) : result_(result), error_(std::move(error)) {}
    ~PostgresResult();
    PostgresResult(PostgresResult &&other) noexcept;
    PostgresResult &operator=(PostgresResult &&other) noexcept;
    PostgresResult(const PostgresResult &) = delete;
    PostgresResult &operator=(const PostgresResult &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    std::string command() const;  // "INSERT 0 3", "COMMIT", ...
    int rows() const;
    bool null(int row, int column) const;
    int64_t integer(int row, int column) const;
    std::string text(int row, int column) const;

private:
    pg_result *result_ = nullptr;
    std::string error_;
};

class PostgresConnection {
public:
    // Run after every (re)connect, before the connection is used: the
    // schema. False with `error` closes the connection again.
    using OnConnect = std::function<bool(PostgresConnection &, std::string &error)>;
    PostgresConnection(StoreLocation location, OnConnect on_connect);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection &) = delete;
    PostgresConnection &operator=(const PostgresConnection &) = delete;

    // Connected and usable. When not, connects if the back-off allows (the
    // first try at once; after a failure 0.5 s, then doubling up to 8 s);
    // false with the reason otherwise. Blocks for at most connect_timeout.
    bool ready(std::string &error);
    // One statement with text parameters (nullopt: NULL). A failure on a
    // broken connection closes it, so that the next ready() reconnects.
    PostgresResult exec(const std::string &sql, const std::vector<std::optional<std::string>> &params = {});
    // Several statements without parameters.
    PostgresResult exec_script(const std::string &sql);
    void close();
    const std::string &url() const { return location_.database; }
    const StoreLocation &location() const { return location_; }

private:
    PostgresResult finish(pg_result *result);

    StoreLocation location_;
    OnConnect on_connect_;
    pg_conn *conn_ = nullptr;
    std::chrono::steady_clock::time_point next_try_{};
    std::chrono::milliseconds backoff_{0};
    std::string last_error_;
};

// BEGIN at construction; ROLLBACK at destruction unless commit() succeeded.
class PostgresTransaction {
public:
    explicit PostgresTransaction(PostgresConnection &pg);
    ~PostgresTransaction();
    PostgresTransaction(const PostgresTransaction &) = delete;
    PostgresTransaction &operator=(const PostgresTransaction &) = delete;
    bool began() const { return began_; }
    const std::string &error() const { return error_; }
    bool commit();

private:
    PostgresConnection &pg_;
    bool began_ = false, done_ = false;
    std::string error_;
};

}  // namespace host::records
