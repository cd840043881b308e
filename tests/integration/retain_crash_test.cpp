// Crash safety of the retain store, for real: a child process (the real
// library, a real working directory, child/retain_crash_child.cpp) saves over
// and over with the retained values changing before every save and is killed
// with SIGKILL at a random moment. The next start must restore the last
// completed save, or the one under way when the kill came (it may have
// completed): never the defaults once a save completed, never a mix.
// POSIX only (fork, SIGKILL): not built for Windows.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_workdir.h"

#ifndef PLC_CRASH_ROUNDS_PER_CHAIN
#define PLC_CRASH_ROUNDS_PER_CHAIN 60
#endif

namespace fs = std::filesystem;

namespace {

using state = std::vector<int>;  // the three retained values
const state defaults = {0, 0, 0};

state pattern(long i) {
    int p = static_cast<int>(i % 7) + 1;
    return {p & 1, (p >> 1) & 1, (p >> 2) & 1};
}

struct Round {
    bool ready = false;          // the child reported its start
    int status = 0;              // waitpid status
    std::optional<state> restored;
    std::optional<long> last_started, last_done;
    std::string journal;
};

// Runs the child in `dir`; kills it `kill_after` after its go signal, or lets
// it end by itself when `kill_after` is empty.
// The journal's lines as far as they are written now.
void read_journal(const fs::path &journal, Round &r) {
    std::ifstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        r.journal += line + "\n";
        std::istringstream fields(line);
        char kind = 0;
        fields >> kind;
        if (kind == 'R') {
            state s(3);
            fields >> s[0] >> s[1] >> s[2];
            r.restored = s;
        } else if (kind == 'S') {
            long i;
            fields >> i;
            r.last_started = i;
        } else if (kind == 'D') {
            long i;
            fields >> i;
            r.last_done = i;
        }
    }
}

// `before_kill` runs just before the kill, with the child stopped (SIGSTOP);
// the journal goes to `journal_dir` (by default `dir`).
Round run_child(const fs::path &dir, long first, const std::string &mode,
                std::optional<std::chrono::microseconds> kill_after,
                const std::function<void(const fs::path &journal)> &before_kill = {},
                const fs::path &journal_dir = {}) {
    Round r;
    fs::path journal = (journal_dir.empty() ? dir : journal_dir) / ("journal-" + std::to_string(first) + "-" + mode);
    fs::remove(journal);
    int go[2];
    if (pipe(go) != 0) return r;
    std::string first_text = std::to_string(first);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(go[1], 1);
        close(go[0]);
        execl(PLC_RETAIN_CRASH_CHILD, PLC_RETAIN_CRASH_CHILD, journal.c_str(), first_text.c_str(), mode.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(go[1]);
    pollfd p{go[0], POLLIN, 0};
    char byte = 0;
    r.ready = poll(&p, 1, 60'000) == 1 && read(go[0], &byte, 1) == 1;
    if (kill_after) {
        std::this_thread::sleep_for(*kill_after);
        if (before_kill) {
            // Held still, so that the journal read tells what had completed.
            kill(pid, SIGSTOP);
            int stopped = 0;
            waitpid(pid, &stopped, WUNTRACED);
            before_kill(journal);
        }
        kill(pid, SIGKILL);
    }
    waitpid(pid, &r.status, 0);
    close(go[0]);

    read_journal(journal, r);
    return r;
}

// What the next start may restore, as the rounds so far leave the files.
struct Expectation {
    std::optional<long> last_done;     // the last completed save
    std::optional<long> interrupted;  // started, not known to be complete

    std::set<state> allowed() const {
        std::set<state> out;
        if (last_done) out.insert(pattern(*last_done));
        else out.insert(defaults);  // nothing saved yet
        if (interrupted) out.insert(pattern(*interrupted));
        return out;
    }
    // A start shows whether the interrupted save had completed: from then on
    // the files hold exactly what was restored.
    void restored(const state &s) {
        if (interrupted && s == pattern(*interrupted)) last_done = interrupted;
        interrupted.reset();
    }
    void after(const Round &r) {
        if (r.last_done) last_done = r.last_done;
        if (r.last_started && r.last_started != r.last_done) interrupted = r.last_started;
        else if (r.last_started) interrupted.reset();
    }
    long next_index() const {
        long n = 0;
        if (last_done) n = *last_done + 1;
        if (interrupted) n = std::max(n, *interrupted + 1);
        return n;
    }
};

std::string describe(const std::set<state> &states) {
    std::string s;
    for (const state &st : states)
        s.append("(").append(std::to_string(st[0])).append(std::to_string(st[1])).append(std::to_string(st[2])).append(") ");
    return s;
}

// One chain of kill rounds in its own directory; returns the failures.
std::vector<std::string> kill_chain(const fs::path &dir, unsigned seed, int rounds, int &kills_mid_save) {
    std::vector<std::string> failures;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    Expectation expect;
    for (int round = 0; round < rounds; ++round) {
        std::set<state> allowed = expect.allowed();
        Round r = run_child(dir, expect.next_index(), "loop", std::chrono::microseconds(delay_us(rng)));
        std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
        if (!r.ready || !r.restored) {
            failures.push_back(where + ": the child did not start\n" + r.journal);
            break;
        }
        if (!allowed.count(*r.restored))
            failures.push_back(where + ": restored (" + std::to_string((*r.restored)[0]) +
                               std::to_string((*r.restored)[1]) + std::to_string((*r.restored)[2]) +
                               "), allowed " + describe(allowed));
        if (!WIFSIGNALED(r.status) || WTERMSIG(r.status) != SIGKILL)
            failures.push_back(where + ": the child ended without the kill\n" + r.journal);
        if (r.last_started && r.last_started != r.last_done) ++kills_mid_save;
        expect.restored(*r.restored);
        expect.after(r);
    }
    Round last = run_child(dir, expect.next_index(), "check", std::nullopt);
    if (!last.restored || !expect.allowed().count(*last.restored))
        failures.push_back("seed " + std::to_string(seed) + ": final start restored the wrong state\n" + last.journal);
    return failures;
}

TEST(RetainCrash, KilledAtRandomMomentsRestoresACompletedSave) {
    constexpr int chains = 4;
    std::vector<std::vector<std::string>> failures(chains);
    std::vector<int> mid_save(chains, 0);
    plc_test::TempWorkdir root;
    std::vector<std::thread> threads;
    for (int c = 0; c < chains; ++c) {
        fs::path dir = root.path() / ("chain-" + std::to_string(c));
        fs::create_directory(dir);
        threads.emplace_back([&, c, dir] {
            failures[c] = kill_chain(dir, 1000u + static_cast<unsigned>(c), PLC_CRASH_ROUNDS_PER_CHAIN, mid_save[c]);
        });
    }
    for (auto &t : threads) t.join();
    int total_mid_save = 0;
    for (int c = 0; c < chains; ++c) {
        for (const std::string &f : failures[c]) ADD_FAILURE() << f;
        total_mid_save += mid_save[c];
    }
    // Most kills land inside a save: the loop does little else.
    EXPECT_GT(total_mid_save, chains * PLC_CRASH_ROUNDS_PER_CHAIN / 4) << "kills during a save";
}

// Two faults in a row: a save cut off after the recovery from the backup must
// not cost the backup.
TEST(RetainCrash, SecondCutSaveAfterARecoveryKeepsTheBackup) {
    plc_test::TempWorkdir dir;
    Round saved = run_child(dir.path(), 10, "count:3", std::nullopt);
    ASSERT_TRUE(saved.last_done);
    ASSERT_EQ(*saved.last_done, 12);
    // Cut 1: the main file is left incomplete; the backup holds save 12.
    // Cut 2: the start restores 12 from the backup, then its first save is cut.
    for (int cut = 1; cut <= 2; ++cut) {
        Round r = run_child(dir.path(), 12 + cut, "cut", std::nullopt);
        ASSERT_TRUE(r.restored) << r.journal;
        EXPECT_EQ(*r.restored, pattern(12)) << "cut " << cut;
        EXPECT_TRUE(WIFSIGNALED(r.status)) << "cut " << cut;
    }
    Round check = run_child(dir.path(), 20, "check", std::nullopt);
    ASSERT_TRUE(check.restored) << check.journal;
    EXPECT_EQ(*check.restored, pattern(12));
}


// A real power cut, where the test runs as root and loop devices exist: the
// child saves on a small ext4 image mounted with noauto_da_alloc (no flush
// of a replaced file's data behind the application's back), and the file
// system is shut down without flushing its journal (EXT4_IOC_SHUTDOWN with
// NOLOGFLUSH), which leaves the disk as a power cut would. After a remount
// the next start must restore the last or previous save completed before
// the cut, or the one under way. Skipped, with a message, elsewhere.
#if defined(__linux__)

// Runs a program with its arguments (no shell); true when it exits 0.
bool run_program(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Ext4Image {
    fs::path image, mount_point;
    bool mounted = false;
    bool mount() { return mounted = run_program({"mount", "-o", "loop,noauto_da_alloc", image, mount_point}); }
    void unmount() {
        if (mounted) run_program({"umount", mount_point});
        mounted = false;
    }
    ~Ext4Image() { unmount(); }
};

// Shuts the file system down as a power cut would: the journal's last
// transactions are not written.
bool cut_power(const fs::path &mount_point) {
    constexpr unsigned long ext4_ioc_shutdown = _IOR('X', 125, uint32_t);
    constexpr uint32_t going_flags_nologflush = 2;
    int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    uint32_t flags = going_flags_nologflush;
    bool ok = ioctl(fd, ext4_ioc_shutdown, &flags) == 0;
    close(fd);
    return ok;
}

TEST(RetainCrash, PowerCutOnExt4RestoresALastOrPreviousCompletedSave) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts";
    plc_test::TempWorkdir root;
    Ext4Image disk{root.path() / "ext4.img", root.path() / "mnt"};
    fs::create_directory(disk.mount_point);
    { std::ofstream(disk.image).put('\0'); }
    fs::resize_file(disk.image, 32u << 20);
    if (!run_program({"mkfs.ext4", "-q", "-F", disk.image})) GTEST_SKIP() << "mkfs.ext4 failed or is missing";
    if (!disk.mount()) GTEST_SKIP() << "cannot mount a loop device here";

    std::mt19937 rng(77);
    std::uniform_int_distribution<int> delay_ms(30, 300);
    std::vector<long> completed;  // saves known complete before a cut, in order
    long under_way = -1;          // the save started and not complete at the last cut, or -1
    // What a start may restore now: the last or previous completed save, or
    // the one that was under way.
    auto allowed_now = [&] {
        std::set<state> allowed;
        if (completed.empty()) allowed.insert(defaults);
        if (!completed.empty()) allowed.insert(pattern(completed.back()));
        if (completed.size() >= 2) allowed.insert(pattern(completed[completed.size() - 2]));
        if (under_way >= 0) allowed.insert(pattern(under_way));
        return allowed;
    };
    long next = 0;
    int cuts = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Round at_cut;
        bool cut = false;
        Round r = run_child(
            disk.mount_point, next, "loop", std::chrono::milliseconds(delay_ms(rng)),
            [&](const fs::path &journal) {
                read_journal(journal, at_cut);  // what had completed when the power went
                cut = cut_power(disk.mount_point);
            },
            root.path());
        ASSERT_TRUE(r.ready && r.restored) << r.journal;
        ASSERT_TRUE(cut) << "EXT4_IOC_SHUTDOWN refused";
        ++cuts;
        // What this child restored was left by the previous cut.
        const std::set<state> allowed = allowed_now();
        EXPECT_TRUE(allowed.count(*r.restored)) << "restored " << describe({*r.restored}) << ", allowed "
                                                << describe(allowed);
        // The restored save is the newest the files hold now.
        if (under_way >= 0 && *r.restored == pattern(under_way)) completed.push_back(under_way);
        if (at_cut.last_done) completed.push_back(*at_cut.last_done);
        under_way = -1;
        if (at_cut.last_started && at_cut.last_started != at_cut.last_done) under_way = *at_cut.last_started;
        next = std::max(r.last_started.value_or(next), next) + 1;
        disk.unmount();
        ASSERT_TRUE(disk.mount()) << "remount after the cut";
    }
    Round last = run_child(disk.mount_point, next, "check", std::nullopt, {}, root.path());
    ASSERT_TRUE(last.restored) << last.journal;
    EXPECT_TRUE(allowed_now().count(*last.restored)) << "final start restored " << describe({*last.restored});
    EXPECT_FALSE(completed.empty()) << "no save completed before any cut";
    EXPECT_EQ(cuts, 8);
}

#endif  // __linux__
}  // namespace

#endif  // !_WIN32
