// opcua_supervisor.cpp - the gateway's child process (Linux): spawn, relay,
// restart with back-off, stop. Threads and states: opcua_supervisor.h.
#include "opcua_supervisor.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host_platform.h"

#if !defined(PLC_HOST_INSTALL_DATADIR)
#define PLC_HOST_INSTALL_DATADIR "share"
#endif

extern char **environ;

namespace host::opcua {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

constexpr milliseconds first_backoff{1000}, longest_backoff{30000}, healthy_run{60000}, stop_grace{5000};
constexpr std::size_t longest_line = 4096;  // a longer line is cut: the child cannot grow our memory

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

}  // namespace

std::string find_on_path(const std::string &name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = std::getenv("PATH");
    std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= list.size()) {
        std::size_t to = list.find(':', from);
        if (to == std::string::npos) to = list.size();
        std::string dir = list.substr(from, to - from);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        from = to + 1;
    }
    return {};
}

std::string find_gateway_script() {
    const fs::path self = platform::executable_path();
    if (self.empty()) return {};
    std::error_code ec;
    for (const fs::path &p : {self.parent_path() / "opcua" / "plc-opcua.js",
                              self.parent_path().parent_path() / PLC_HOST_INSTALL_DATADIR / "plc-host" / "opcua" / "plc-opcua.js"})
        if (fs::exists(p, ec)) return p.string();
    return {};
}

struct Supervisor::State {
    SupervisorSettings settings;
    std::function<void(const std::string &)> say;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> restarts{0};
    int wake[2] = {-1, -1};  // stop() writes a byte: the thread's waits end
    bool started = false;

    // The child's argv and envp, built once before any fork (after fork in a
    // threaded process only async-signal-safe calls are allowed).
    std::vector<std::string> argv_text, env_text;
    std::vector<char *> argv, envp;

    // Starts the child; its stdout+stderr come back on `out`. -1 on failure.
    pid_t spawn(int &out, int &in, std::string &error) {
        int out_pipe[2], in_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0) return error = std::strerror(errno), -1;
        if (pipe2(in_pipe, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            close(out_pipe[0]), close(out_pipe[1]);
            return -1;
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // The child: async-signal-safe calls only.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(0);  // plc-host went while we forked
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);  // plc-host's main blocks the stop signals
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            dup2(out_pipe[1], 2);
            setpgid(0, 0);  // a Ctrl-C at plc-host's terminal is plc-host's to handle
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(in_pipe[0]);
        if (pid < 0) {
            error = std::strerror(errno);
            close(out_pipe[0]), close(in_pipe[1]);
            return -1;
        }
        out = out_pipe[0];
        in = in_pipe[1];
        return pid;
    }

    // Waits up to `limit` for stop(); true when asked to stop.
    bool wait_for_stop(milliseconds limit) {
        pollfd p{wake[0], POLLIN, 0};
        return poll(&p, 1, static_cast<int>(limit.count())) > 0 || stopping.load();
    }

    // Stops a running child: SIGTERM, then SIGKILL after the grace time.
    void end_child(pid_t pid, int &status) {
        kill(pid, SIGTERM);
        const auto until = clock::now() + stop_grace;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (clock::now() >= until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    void run() {
        milliseconds backoff = first_backoff;
        while (!stopping.load()) {
            std::string error;
            int out = -1, in = -1;
            const auto began = clock::now();
            const pid_t pid = spawn(out, in, error);
            if (pid < 0) {
                say("opcua: cannot start plc-opcua: " + error + "; trying again in " + std::to_string(backoff.count() / 1000) + " s");
            } else {
                int status = 0;
                bool asked = false;
                relay(out, pid, status, asked);
                close(out);
                close(in);
                if (asked) return;
                if (clock::now() - began >= healthy_run) backoff = first_backoff;
                restarts.fetch_add(1);
                say("opcua: plc-opcua " + exit_text(status) + "; starting it again in " +
                    std::to_string(backoff.count() / 1000) + " s");
            }
            if (wait_for_stop(backoff)) return;
            backoff = std::min(backoff * 2, longest_backoff);
        }
    }

    // Relays the child's lines until it exits (status set) or stop() asks
    // (the child then ended here, `asked` set).
    void relay(int out, pid_t pid, int &status, bool &asked) {
        std::string line;
        bool open = true;
        for (;;) {
            pollfd p[2] = {{wake[0], POLLIN, 0}, {open ? out : -1, POLLIN, 0}};
            poll(p, 2, 200);
            if (stopping.load()) {
                end_child(pid, status);
                asked = true;
                drain(out, line);  // its last lines (the feed's figures) are said too
                return;
            }
            if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = read(out, buffer, sizeof buffer);
                if (n <= 0) {
                    open = false;
                } else {
                    for (ssize_t i = 0; i < n; ++i) {
                        if (buffer[i] == '\n') {
                            say_child(line);
                            line.clear();
                        } else if (line.size() < longest_line) {
                            line += buffer[i];
                        }
                    }
                }
            }
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid && !open) break;
            if (done == pid) {
                drain(out, line);
                return;
            }
        }
        if (!line.empty()) say_child(line);
    }

    // What the child left in the pipe once it exited, line by line (bounded:
    // the pipe holds at most what it held when the child ended).
    void drain(int out, std::string &line) {
        char buffer[4096];
        ssize_t n;
        fcntl(out, F_SETFL, O_NONBLOCK);
        while ((n = read(out, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t from = 0; from < line.size();) {
            std::size_t to = line.find('\n', from);
            if (to == std::string::npos) to = line.size();
            say_child(line.substr(from, std::min(to - from, longest_line)));
            from = to + 1;
        }
        line.clear();
    }

    void say_child(const std::string &line) {
        // node-opcua's warning about Node's RSA PKCS#1 v1.5 policy concerns
        // a security policy the gateway does not offer (Basic128Rsa15).
        if (line.find("NODE-OPCUA-W27") != std::string::npos || line.find("security-revert=CVE-2023-46809") != std::string::npos)
            return;
        if (line.empty()) return;
        say(line.rfind("opcua:", 0) == 0 || line.rfind("plc-opcua:", 0) == 0 ? line : "plc-opcua: " + line);
    }
};

Supervisor::Supervisor(SupervisorSettings settings, std::function<void(const std::string &)> say)
    : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
    state_->say = std::move(say);
}

Supervisor::~Supervisor() { stop(); }

bool Supervisor::start(std::string &error) {
    State &s = *state_;
    const std::string node = find_on_path(s.settings.node.empty() ? "node" : s.settings.node);
    if (node.empty()) {
        error = "--opcua: Node.js (node, version 20 or newer) is not on PATH (apt-get install nodejs)";
        return false;
    }
    const std::string script = s.settings.script.empty() ? find_gateway_script() : s.settings.script;
    if (script.empty() || access(script.c_str(), R_OK) != 0) {
        error = "--opcua: plc-opcua.js is not there (looked beside plc-host, in opcua/ and share/plc-host/opcua/)";
        return false;
    }
    s.argv_text = {node, script, "serve"};
    // The child's environment: ours, less anything of the gateway's own, plus the settings.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "PLC_OPCUA_", 10) != 0 && std::strncmp(*e, "PLC_HOST_WEB_TOKEN=", 19) != 0) s.env_text.emplace_back(*e);
    for (const auto &[k, v] : s.settings.environment) s.env_text.push_back(k + "=" + v);
    s.env_text.emplace_back("PLC_OPCUA_PARENT_PIPE=1");
    for (std::string &a : s.argv_text) s.argv.push_back(a.data());
    s.argv.push_back(nullptr);
    for (std::string &e : s.env_text) s.envp.push_back(e.data());
    s.envp.push_back(nullptr);
    if (pipe2(s.wake, O_CLOEXEC) != 0) {
        error = std::string("--opcua: ") + std::strerror(errno);
        return false;
    }
    s.thread = std::thread([&s] {
        pthread_setname_np(pthread_self(), "opcua");
        s.run();
    });
    s.started = true;
    return true;
}

void Supervisor::stop() {
    State &s = *state_;
    if (!s.started) return;
    s.started = false;
    s.stopping.store(true);
    const char byte = 1;
    [[maybe_unused]] auto n = write(s.wake[1], &byte, 1);
    if (s.thread.joinable()) s.thread.join();
    close(s.wake[0]);
    close(s.wake[1]);
}

int Supervisor::restarts() const { return state_->restarts.load(); }

}  // namespace host::opcua
