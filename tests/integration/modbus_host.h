// modbus_host.h - plc-host serving Modbus TCP in the background, and the
// Python client (scripts/modbus_ops.py, Debian's pymodbus) run against it.
//
//   ModbusHost host({"--for", "5s"}, dir);     // adds run --modbus 0, waits for the port
//   auto lines = modbus_ops(host.port(), {"rc:0:4", "ri:27:1"});   // "ok 1 0 0 1", "exception 2"
//   auto run = host.finish();                  // waits for --for (bounded), then its output
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace host_test {

inline bool have_modbus_clients() {
    return std::system("/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1") == 0 &&
           std::system("command -v mbpoll >/dev/null 2>&1") == 0;
}

#define SKIP_WITHOUT_MODBUS()                                                                                     \
    SKIP_WITHOUT_HOST();                                                                                          \
    if (!host_test::have_modbus_clients())                                                                        \
    GTEST_SKIP() << "python3-pymodbus or mbpoll not installed (scripts/install-deps.sh installs them)"

class ModbusHost {
public:
    // Starts `plc-host run --modbus 0 ARGS...` in `dir` and waits (at most
    // 20 s) for its "modbus: listening on" line; port() is 0 when it did not come.
    ModbusHost(const std::vector<std::string> &args, const std::filesystem::path &dir) {
        static int runs = 0;
        const std::string stem = "plc-host-modbus-" + std::to_string(getpid()) + "-" + std::to_string(runs++);
        out_ = std::filesystem::temp_directory_path() / (stem + ".out");
        err_ = std::filesystem::temp_directory_path() / (stem + ".err");
        std::vector<std::string> all = {PLC_HOST_PATH, "run", "--plain", "--modbus", "0"};
        all.insert(all.end(), args.begin(), args.end());
        process_ = Process(all, dir, out_, err_);
        const std::string listening = "modbus: listening on 127.0.0.1:";
        for (int i = 0; i < 2000 && port_ == 0; ++i) {
            const std::string text = read_file(out_);
            if (auto at = text.find(listening); at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = std::atoi(text.c_str() + at + listening.size());
            else if (!process_.running())
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ModbusHost() { finish(std::chrono::seconds(0)); }

    int port() const { return port_; }
    std::string output() const { return read_file(out_); }

    // Waits up to `limit` for plc-host to end by itself (--for), then stops
    // it with SIGTERM (and SIGKILL after 10 s more); its exit code and output.
    HostRun finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!finished_) {
            if (!process_.wait_for(limit)) process_.stop(SIGTERM, std::chrono::seconds(10));
            run_.exit_code = process_.exit_code();
            run_.out = read_file(out_);
            run_.err = read_file(err_);
            std::filesystem::remove(out_);
            std::filesystem::remove(err_);
            finished_ = true;
        }
        return run_;
    }

private:
    Process process_;
    int port_ = 0;
    bool finished_ = false;
    std::filesystem::path out_, err_;
    HostRun run_;
};

// The number after `label` and blanks in `text` ("overruns" in "1 cycles, 0 overruns"
// is read as figure_after(text, "cycles, ")); nothing when it is not there.
inline std::optional<unsigned long> figure_after(const std::string &text, const std::string &label) {
    auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    at += label.size();
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
    return std::stoul(text.substr(at));
}

// The lines a script of tests/integration/scripts prints, run with Debian's
// Python. `seconds`: a bound only a hang reaches (clients on a small, loaded
// machine are slow, not hung).
inline std::vector<std::string> python_script(const std::string &script, int port, const std::vector<std::string> &args,
                                              int seconds = 60) {
    std::string command = "timeout " + std::to_string(seconds) + " /usr/bin/python3 " PLC_TEST_SCRIPTS_DIR "/" + script +
                          " " + std::to_string(port);
    for (const auto &a : args) command += " '" + a + "'";
    return lines_of(shell_output(command + " 2>&1"));
}

inline std::vector<std::string> modbus_ops(int port, const std::vector<std::string> &ops) {
    return python_script("modbus_ops.py", port, ops);
}

}  // namespace host_test
