// The audit trail on a disk that fills up: plc-host runs as users run it,
// commands on its standard input, under the full_disk shim (shim/
// full_disk.cpp), which makes every write below the work directory fail with
// ENOSPC while the test holds the disk full. A force is then refused with a
// clear error and changes nothing, the PLC cycles on, the failure is said
// once; once there is room again the next force works, that is said once
// too, and the chain verifies. Linux only (the shim works through LD_PRELOAD).
#include <gtest/gtest.h>

#if defined(__linux__)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host_fixture.h"

namespace {

using namespace std::chrono;

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

// plc-host run in `disk` (its work directory) under the shim, its standard
// input a pipe of ours, standard output and error together in `out` (off the
// disk that fills up, as a terminal or the journal would be).
class HostOnFullDisk {
public:
    HostOnFullDisk(const std::filesystem::path &disk, const std::filesystem::path &flag, const std::filesystem::path &out)
        : out_(out) {
        int in[2];
        if (pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(disk.c_str()) != 0) _exit(126);
            const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            close(in[1]);
            setenv("LD_PRELOAD", PLC_FULL_DISK_SHIM, 1);
            setenv("PLC_FULL_DISK_DIR", disk.c_str(), 1);
            setenv("PLC_FULL_DISK_WHILE", flag.c_str(), 1);
            // A preloaded library comes before the sanitizer's runtime.
            const char *asan = std::getenv("ASAN_OPTIONS");
            const std::string options = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
            execl(PLC_HOST_PATH, PLC_HOST_PATH, "run", "--plain", "--trace", "", "--for", "120s", nullptr);
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
    }
    ~HostOnFullDisk() { stop(); }

    void send(const std::string &line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string output() const { return host_test::read_file(out_); }
    // Waits (bounded: only a hang exceeds it) until the output holds `part`
    // `times` times.
    bool wait_for(const std::string &part, std::size_t times = 1) const {
        const auto end = steady_clock::now() + seconds(30);
        while (count_of(output(), part) < times) {
            if (steady_clock::now() > end) return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }
    // The task monitor's cycle count as `stats` says it now.
    long cycles() {
        const std::size_t before = count_of(output(), "task monitor:");
        send("stats");
        if (!wait_for("task monitor:", before + 1)) return -1;
        const std::string text = output();
        const std::size_t at = text.rfind("task monitor:");
        return std::atol(text.c_str() + at + std::string("task monitor:").size());
    }
    // Ends the input and waits for the run's end; its exit code (-1: killed).
    int stop() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ <= 0) return code_;
        kill(pid_, SIGTERM);
        int status = 0;
        const auto end = steady_clock::now() + seconds(30);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return code_ = -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        pid_ = -1;
        return code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    int input_ = -1, code_ = -1;
};

class HostAuditFullDisk : public host_test::HostFixture {};

TEST_F(HostAuditFullDisk, ForcesAreRefusedWhileTheDiskIsFullThePlcCyclesOnAndTheyWorkAgainWithRoom) {
    SKIP_WITHOUT_HOST();
    const std::filesystem::path disk = dir() / "work", flag = dir() / "disk-full";
    std::filesystem::create_directory(disk);
    HostOnFullDisk host(disk, flag, dir() / "run.out");
    host.send("force OUT_B TRUE");
    ASSERT_TRUE(host.wait_for("OUT_B forced to TRUE")) << host.output();

    std::ofstream(flag).put('x');
    host.send("force OUT_B FALSE");
    ASSERT_TRUE(host.wait_for("force not done: the audit trail cannot record it")) << host.output();
    host.send("force FLIP TRUE");
    ASSERT_TRUE(host.wait_for("force not done: the audit trail cannot record it", 2)) << host.output();
    const long cycles = host.cycles();
    ASSERT_GT(cycles, 0) << host.output();
    const auto end = steady_clock::now() + seconds(30);
    while (host.cycles() <= cycles + 5 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_GT(host.cycles(), cycles + 5) << "the PLC cycles on while the disk is full\n" << host.output();

    std::filesystem::remove(flag);
    host.send("force FLIP TRUE");
    ASSERT_TRUE(host.wait_for("FLIP forced to TRUE")) << host.output();
    EXPECT_EQ(host.stop(), 0) << host.output();

    const std::string said = host.output();
    EXPECT_NE(said.find("force not done: the audit trail cannot record it (database or disk is full)"), std::string::npos)
        << "the error names the cause\n" << said;
    EXPECT_EQ(count_of(said, "the audit trail cannot write"), 1u) << said;
    EXPECT_EQ(count_of(said, "audit: the audit trail writes again"), 1u) << said;
    EXPECT_EQ(count_of(said, "OUT_B forced to FALSE"), 0u) << "a refused force is not done\n" << said;
    // The refused forces left nothing; the two that were done are recorded
    // and the chain holds across the failed writes.
    const auto list = host_test::run_host({"audit", "--json"}, disk);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(count_of(list.out, "\"action\": \"force\""), 2u) << list.out;
    EXPECT_EQ(count_of(list.out, "\"new\": \"FALSE\""), 0u) << list.out;
    const auto v = host_test::run_host({"audit", "verify"}, disk);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
}

}  // namespace

#endif  // __linux__
