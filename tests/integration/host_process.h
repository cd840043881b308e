// host_process.h - runs plc-host as a user would and collects what it said.
//
//   auto r = host_test::run_host({"run", "--for", "1s"}, dir);   // stdin /dev/null
//   r.exit_code, r.out, r.err
//   Process p({path, args...}, dir, out, err);   // one in the background (a broker, a host)
//
// Every run is bounded: a plc-host that has not ended after `limit` is
// killed and the run reports exit code -1.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace host_test {

// plc-host is built for POSIX hosts; elsewhere PLC_HOST_PATH is empty.
inline bool host_available() { return std::string(PLC_HOST_PATH).size() > 0; }

#define SKIP_WITHOUT_HOST() \
    if (!host_test::host_available()) GTEST_SKIP() << "plc-host is not built here"

struct HostRun {
    int exit_code = -1;
    std::string out, err;
};

inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a shell command prints on standard output (empty when it cannot run).
inline std::string shell_output(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// A process of our own (plc-host, a broker, a watcher), started in `dir`
// with standard input from /dev/null and its output in files; SIGKILLed at
// destruction if still running.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string> &argv, const std::filesystem::path &dir,
            const std::filesystem::path &out, const std::filesystem::path &err) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<std::string> copy = argv;
            std::vector<char *> args;
            for (auto &a : copy) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    Process(Process &&o) noexcept : pid_(o.pid_), code_(o.code_) { o.pid_ = -1; }
    Process &operator=(Process &&o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(code_, o.code_);
        return *this;
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Whether it still runs; one that ended is reaped (its PID is never used
    // again) and its exit code kept.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        reaped(status);
        return false;
    }
    // Waits up to `limit` for it to end by itself; whether it did.
    bool wait_for(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Sends `sig` and returns at once.
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Sends `sig` (0: none) and waits up to `limit`; the exit code, 128+signal, or -1 (then killed).
    int stop(int sig, std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (pid_ <= 0) return code_;
        if (sig) kill(pid_, sig);
        if (wait_for(limit)) return code_;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return code_ = -1;
    }
    // The exit code (or 128+signal) once it ended; -1 before, or when it was killed for not ending.
    int exit_code() const { return code_; }

private:
    void reaped(int status) {
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid_ = -1;
    int code_ = -1;
};

// Where one plc-host run's output goes: files of the run's own, outside its
// working directory (tests running at the same time may share one), removed
// once read.
struct HostOutputFiles {
    std::filesystem::path out, err;
    HostOutputFiles() {
        static std::atomic<int> runs{0};
        const std::string stem = "plc-host-" + std::to_string(getpid()) + "-" + std::to_string(runs++);
        out = std::filesystem::temp_directory_path() / (stem + ".out");
        err = std::filesystem::temp_directory_path() / (stem + ".err");
    }
    // PLC_HOST_PATH with `args`, in `dir`.
    Process start(const std::vector<std::string> &args, const std::filesystem::path &dir) const {
        std::vector<std::string> argv = {PLC_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process(argv, dir, out, err);
    }
    // What the run printed into `r` (before what `r.err` holds already).
    void collect(HostRun &r) const {
        r.out = read_file(out);
        r.err = read_file(err) + r.err;
        std::filesystem::remove(out);
        std::filesystem::remove(err);
    }
};

// Runs PLC_HOST_PATH with `args` in working directory `dir`. With a
// `stop_signal`, that signal is sent once `signal_after` has passed.
inline HostRun run_host(const std::vector<std::string> &args, const std::filesystem::path &dir,
                        std::chrono::seconds limit = std::chrono::seconds(40), int stop_signal = 0,
                        std::chrono::milliseconds signal_after = {}) {
    HostRun r;
    const HostOutputFiles files;
    Process host = files.start(args, dir);
    const auto started = std::chrono::steady_clock::now();
    if (stop_signal != 0 && !host.wait_for(signal_after)) host.signal(stop_signal);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + limit -
                                                                            std::chrono::steady_clock::now());
    if (!host.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
        host.stop(SIGKILL);
        r.exit_code = -1;
        r.err = "\n(killed: plc-host did not end in time)";
    } else {
        r.exit_code = host.exit_code();
    }
    files.collect(r);
    return r;
}

// Runs PLC_HOST_PATH with `args` in `dir` until its standard output holds
// `wanted` (or it ends by itself), then stops it with SIGTERM: for a test that
// waits for an event instead of a fixed run time. Bounded by `limit`, which
// only a hang exceeds; then the run is killed and reports exit code -1.
inline HostRun run_host_until(const std::vector<std::string> &args, const std::filesystem::path &dir,
                              const std::string &wanted, std::chrono::seconds limit = std::chrono::seconds(60)) {
    HostRun r;
    const HostOutputFiles files;
    Process host = files.start(args, dir);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (host.running() && std::chrono::steady_clock::now() < end &&
           read_file(files.out).find(wanted) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.exit_code = host.running() ? host.stop(SIGTERM) : host.exit_code();
    files.collect(r);
    if (r.out.find(wanted) == std::string::npos) r.err += "\n(\"" + wanted + "\" never came)";
    return r;
}

// Runs PLC_HOST_PATH with `args` in the current directory under a file-size
// limit of `bytes` (RLIMIT_FSIZE: a write beyond it fails with EFBIG, as
// plc-host ignores SIGXFSZ); `out` holds standard output and error together.
// exit_code: the exit status, or -1 when a signal ended it (named in `err`).
// Bounded: 30 s without output or end is a hang.
inline HostRun run_host_with_file_limit(const std::vector<std::string> &args, rlim_t bytes) {
    HostRun r;
    int out[2];
    if (pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        std::string path = PLC_HOST_PATH;
        std::vector<std::string> copy = args;
        std::vector<char *> argv{path.data()};
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    char buf[4096];
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 30'000) == 1) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else r.err = "ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return r;
}

}  // namespace host_test
