// postgres_server.h - a real PostgreSQL server for the host tests, Debian's
// own binaries: initdb into a temporary directory, pg_ctl on a free loopback
// port, a superuser `plc` with a password (SCRAM), stopped by its process id.
//
// initdb and postgres refuse to run as root: as root (CI) they run as the
// `postgres` system user the package makes, which owns the directory.
// Without the binaries, skipped() says why.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "free_port.h"
#include "host_process.h"

namespace pg_test {

// The newest /usr/lib/postgresql/N/bin with initdb, pg_ctl and psql; empty when none.
inline std::filesystem::path bin_dir() {
    std::filesystem::path best;
    int best_version = -1;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const auto bin = e.path() / "bin";
        if (!std::filesystem::exists(bin / "initdb") || !std::filesystem::exists(bin / "pg_ctl") ||
            !std::filesystem::exists(bin / "psql"))
            continue;
        const int version = std::atoi(e.path().filename().c_str());
        if (version > best_version) best_version = version, best = bin;
    }
    return best;
}

class Server {
public:
    static constexpr const char *password = "plant-history-pw";

    Server() {
        bin_ = bin_dir();
        if (bin_.empty()) {
            skipped_ = "PostgreSQL's server binaries are missing (apt-get install postgresql)";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "plc-pg-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            skipped_ = "cannot make a temporary directory";
            return;
        }
        dir_ = pattern;
        if (geteuid() == 0) {
            const passwd *pg = getpwnam("postgres");
            if (!pg) {
                failure_ = "running as root, and there is no postgres user to run the server as";
                return;
            }
            as_user_ = "runuser -u postgres -- ";
            if (chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) failure_ = "cannot hand the directory to postgres";
        }
        {
            std::ofstream(dir_ / "pwfile") << password << "\n";
            ::chmod((dir_ / "pwfile").c_str(), 0644);  // initdb reads it as postgres
        }
        port_ = plc_test::free_port();
        const std::string init = run(as_user_ + (bin_ / "initdb").string() + " -D " + (dir_ / "data").string() +
                                     " -U plc --pwfile=" + (dir_ / "pwfile").string() +
                                     " -A scram-sha-256 -E UTF8 --no-sync");
        if (!std::filesystem::exists(dir_ / "data" / "PG_VERSION")) {
            failure_ = "initdb failed: " + init;
            return;
        }
        if (!start()) return;
        const std::string made = psql("postgres", "CREATE DATABASE plant");
        if (made.find("CREATE DATABASE") == std::string::npos) failure_ = "CREATE DATABASE failed: " + made;
    }
    ~Server() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Why the tests skip (no binaries), or why the server did not start.
    const std::string &skipped() const { return skipped_; }
    const std::string &failure() const { return failure_; }
    int port() const { return port_; }
    std::string url() const { return "postgresql://plc@127.0.0.1:" + std::to_string(port_) + "/plant"; }

    // pg_ctl start on the same port and directory; whether it runs.
    bool start() {
        const std::string out =
            run(as_user_ + (bin_ / "pg_ctl").string() + " -D " + (dir_ / "data").string() + " -l " +
                (dir_ / "server.log").string() + " -w -t 60 -o \"-p " + std::to_string(port_) + " -k " + dir_.string() +
                " -c listen_addresses=127.0.0.1 -c fsync=off\" start");
        pid_ = read_pid();
        if (pid_ <= 0) failure_ = "pg_ctl start failed: " + out + host_test::read_file(dir_ / "server.log");
        return pid_ > 0;
    }
    // A fast shutdown by the postmaster's process id (clients are
    // disconnected); waits until it is gone. Whether it stopped.
    bool stop() {
        if (pid_ <= 0) return true;
        kill(pid_, SIGINT);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (kill(pid_, 0) == 0 || errno != ESRCH) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return true;
    }

    // One statement through psql, unaligned and without headers: its output.
    std::string psql(const std::string &db, const std::string &sql) const {
        return run("PGPASSWORD=" + std::string(password) + " " + (bin_ / "psql").string() + " -X -At -h 127.0.0.1 -p " +
                   std::to_string(port_) + " -U plc -d " + db + " -c \"" + sql + "\"");
    }
    // A number out of `SELECT count(*) ...` and the like (-1 when none).
    long long number(const std::string &sql) const {
        const std::string out = psql("plant", sql);
        try {
            return std::stoll(out);
        } catch (...) {
            return -1;
        }
    }

    // The password in a file of `dir` that only its owner may read; its path.
    static std::string password_file(const std::filesystem::path &dir) {
        const auto path = dir / "history-password";
        std::ofstream(path) << password << "\n";
        ::chmod(path.c_str(), 0600);
        return path.string();
    }

private:
    static std::string run(const std::string &command) { return host_test::shell_output(command + " 2>&1"); }
    pid_t read_pid() const {
        std::ifstream in(dir_ / "data" / "postmaster.pid");
        long pid = -1;
        in >> pid;
        return static_cast<pid_t>(in ? pid : -1);
    }

    std::filesystem::path bin_, dir_;
    std::string as_user_, skipped_, failure_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace pg_test
