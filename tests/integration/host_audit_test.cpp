// Who may do what, and the record of it, with the real library: every role
// against every action from every front end's origin, refused or done and
// recorded either way; a full audit database refuses forces while the PLC
// cycles on; plc-host killed during a burst of forces loses no force it
// reported done; `plc-host audit verify` names a record changed with sqlite3.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audit_database.h"
#include "audit_records.h"
#include "audit_trail.h"
#include "host_process.h"
#include "host_runtime.h"
#include "login.h"
#include "polling.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

using host::Action;
using host::Role;
using host::Status;
using namespace std::chrono;

using host_test::audit_records_in;

// Checks access control and its audit records at two levels. The HostAudit tests run a HostRuntime
// in this process with a real AuditTrail in a temporary directory, issue commands under chosen
// origins, and read audit.db back through a connection of their own. The HostAuditProcess tests
// run the plc-host executable instead, feed it through pipes or a shell, and inspect its output,
// exit codes and files. In the fixture the trail is opened and handed to the runtime before the
// start, and outlives it; log lines and notices from both meet in one list under a mutex.
class HostAudit : public ::testing::Test {
protected:
    void SetUp() override {
        // Both callbacks of the trail feed the same list as the runtime's notice sink, so a test
        // can count a message without caring which of them delivered it.
        trail = std::make_unique<host::records::AuditTrail>(host::records::AuditSettings{
            dir.path().string(), 0, [this](const std::string &l) { note(l); }, [this](const std::string &l) { note(l); },
            0});
        std::string error;
        ASSERT_TRUE(trail->open(error)) << error;
        host::RuntimeOptions o;
        o.lib = PLC_LIBRARY_PATH;
        o.plc_id = "56454C445241";
        o.trace_all = true;
        rt = std::make_unique<host::HostRuntime>(o);
        rt->set_notice_sink([this](const std::string &l) { note(l); });
        // OUT_B alone is operable.
        rt->set_access(host::AccessPolicy{{*host::find_variable("OUT_B")}});
        // The runtime gets a plain pointer and the fixture keeps the ownership, so the trail must
        // stay alive until the runtime is gone.
        rt->set_audit(trail.get());
        ASSERT_TRUE(rt->start(error)) << error;
    }
    // Runs even when an ASSERT in SetUp failed, hence the null check. The runtime stops and goes
    // first because it holds a pointer to the trail. Both are reset here rather than left to the
    // destructor: m and notices are declared after them and would be destroyed earlier, while a
    // callback could still call note().
    void TearDown() override {
        if (rt) rt->stop();
        rt.reset();
        trail.reset();
    }
    // Called from the callbacks of the trail and the runtime, which need not run on the test's
    // thread; a test that reads notices takes the same lock.
    void note(const std::string &line) {
        std::lock_guard lock(m);
        notices.push_back(line);
    }
    // Declared first and so destroyed last: the directory is still there while the trail and the
    // runtime shut down.
    plc_test::TempWorkdir dir;
    std::unique_ptr<host::records::AuditTrail> trail;
    std::unique_ptr<host::HostRuntime> rt;
    std::mutex m;
    std::vector<std::string> notices;
};

// One action as a front end asks for it.
host::CommandResult act(host::HostRuntime &rt, const host::Origin &who, Action a, const char *name) {
    // An action without a case here comes back as failed, which is neither ok nor forbidden, so a
    // table row using it fails whichever outcome it expects.
    switch (a) {
    case Action::force: return rt.force(who, name, "TRUE");
    case Action::write: return rt.write(who, name, "TRUE", false);
    case Action::release: return rt.release(who, name);
    case Action::release_all: return rt.release_all(who);
    case Action::save: return rt.save_retain(who);
    case Action::trace: return rt.trace(who, name);
    case Action::stop: return rt.stop_plc(who);
    case Action::start: return rt.start_plc(who);
    default: return host::CommandResult::error(Status::failed, "not an action of this test");
    }
}

TEST_F(HostAudit, EveryRoleAgainstEveryActionFromEveryFrontEndIsAllowedOrRefusedAndRecorded) {
    // The origins as the front ends make them: the terminal and the web (its
    // single token) act as engineer; Modbus and MQTT with the configured role.
    const std::vector<std::string> origins = {"terminal alice", "web 127.0.0.1:5000", "modbus 127.0.0.1:40312",
                                              "mqtt"};
    struct Case {
        Action action;
        const char *name;  // the variable acted on
        // The expected outcome for each role: true means done, false means refused as forbidden.
        bool viewer, operator_role, engineer;
    } cases[] = {
        {Action::force, "OUT_B", false, true, true},    // operable
        {Action::force, "FLIP", false, false, true},    // not operable
        {Action::release, "OUT_B", false, true, true},
        {Action::release, "FLIP", false, false, true},
        {Action::write, "OUT_B", false, true, true},
        {Action::write, "FLIP", false, false, true},
        {Action::release_all, "", false, false, true},  // a row is marked operable: engineers only
        {Action::trace, "FLIP", false, false, true},
        {Action::save, "", false, false, true},
        {Action::stop, "", false, false, true},
        {Action::start, "", false, false, true},
    };
    std::size_t expected_records = 0;
    for (const std::string &from : origins)
        for (Role role : {Role::viewer, Role::operator_role, Role::engineer})
            for (const Case &c : cases) {
                // Picks the column of the table that belongs to the role under test.
                const bool allowed = role == Role::viewer ? c.viewer : role == Role::operator_role ? c.operator_role
                                                                                                   : c.engineer;
                SCOPED_TRACE(from + " as " + std::string(host::role_name(role)) + ": " +
                             std::string(host::action_name(c.action)) + " " + c.name);
                // These four preparations act as "host" and come before the count in `before`, so
                // the records they make are not taken for the one under test. They run for refused
                // roles too, so that a refusal is due to the role and not to there being nothing
                // to act on.
                if (c.action == Action::release) rt->force({"host"}, c.name, "TRUE");  // something to release
                if (c.action == Action::release_all) rt->force({"host"}, "FLIP", "TRUE");
                if (c.action == Action::write) rt->release({"host"}, c.name);          // writes need no force
                if (c.action == Action::start) rt->stop_plc({"host"});                 // something to start
                // The trail grows through the whole test, so each case compares sizes and looks at
                // the last record only.
                const std::size_t before = audit_records_in(dir.path()).size();
                const host::CommandResult r = act(*rt, {from, role}, c.action, c.name);
                const auto after = audit_records_in(dir.path());
                if (allowed) {
                    EXPECT_TRUE(r.ok()) << r.text;
                } else {
                    EXPECT_EQ(r.status, Status::forbidden) << r.text;
                    EXPECT_NE(r.text.find(from + " (" + std::string(host::role_name(role)) + ") may not"),
                              std::string::npos)
                        << "a refusal says who was refused: " << r.text;
                }
                // Traces are recorded when refused only; everything else either way.
                const bool recorded = !(allowed && c.action == Action::trace);
                // ASSERT rather than EXPECT: without a new record, after.back() would be the
                // record of an earlier step, or there would be none at all.
                ASSERT_EQ(after.size(), before + (recorded ? 1 : 0));
                if (recorded) {
                    const host::AuditEvent &e = after.back().event;
                    EXPECT_EQ(e.who, from);
                    EXPECT_EQ(e.front_end, from.substr(0, from.find(' ')));
                    EXPECT_EQ(e.action, host::action_name(c.action));
                    EXPECT_EQ(e.variable, c.action == Action::release_all ? "" : c.name);
                    // Only the start is compared, since a refusal goes on with the name of the
                    // role.
                    EXPECT_EQ(e.result.rfind(allowed ? "ok" : "refused: role", 0), 0u) << e.result;
                    ++expected_records;
                }
                // True in the two cases that leave the PLC stopped: a stop that was allowed, and a
                // start that was refused after the preparation had stopped it. After a refused
                // stop or an allowed start it is running already, and nothing is done.
                if ((c.action == Action::stop) == allowed && (c.action == Action::stop || c.action == Action::start)) {
                    ASSERT_TRUE(rt->start_plc({"host"}).ok());  // running again for the next case
                }
            }
    // Guards against loops that silently skip work: 4 origins x 3 roles x 11 cases make 132 runs,
    // less the 4 allowed traces of the engineer, so 128 records are expected.
    EXPECT_GT(expected_records, 100u);
}

TEST_F(HostAudit, AForceRecordsTheOldAndNewValue) {
    // The value read below is what the record is compared with, so the test first waits until the
    // image holds a valid one.
    ASSERT_TRUE(plc_test::eventually([&] { return rt->image().read(*host::find_variable("OUT_B")).valid; },
                                     seconds(10)));
    const auto old = rt->image().read(*host::find_variable("OUT_B"));
    // Forces the opposite of the current value so that old and new differ: with bytes[0] at 1 it
    // forces FALSE, and the record must say TRUE, then FALSE. With equal values, swapped fields
    // would go unnoticed.
    ASSERT_TRUE(rt->force({"terminal alice"}, "OUT_B", old.bytes[0] ? "FALSE" : "TRUE").ok());
    const auto rows = audit_records_in(dir.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event.old_value, old.bytes[0] ? "TRUE" : "FALSE");
    EXPECT_EQ(rows[0].event.new_value, old.bytes[0] ? "FALSE" : "TRUE");
    // The lower bound holds for a present-day Unix time in milliseconds; a time in seconds would
    // be about a thousand times too small.
    EXPECT_GT(rows[0].event.time_ms, 1'700'000'000'000);
}

TEST_F(HostAudit, AFullAuditDatabaseRefusesForcesWithAClearErrorWhileThePlcCyclesOn) {
    trail->set_max_pages(1);  // SQLITE_FULL, as a full disk gives it
    host::CommandResult r;
    // The limit need not bite at once, as records may still fit into pages the database already
    // has. The loop forces until one is refused, and r keeps that refusal for the checks below.
    for (int i = 0; i < 5000; ++i) {
        r = rt->force({"terminal alice"}, "OUT_B", i % 2 ? "TRUE" : "FALSE");
        if (!r.ok()) break;
    }
    ASSERT_FALSE(r.ok()) << "the database never filled up";
    EXPECT_EQ(r.status, Status::failed);
    EXPECT_NE(r.text.find("force not done: the audit trail cannot record it"), std::string::npos) << r.text;
    // Taken after the first refusal, so it holds what the successful forces left; the next refused
    // force must leave it as it is.
    const auto forced_before = rt->forced();
    // A record no smaller than the one that did not fit (a smaller one may
    // still find room in the last page).
    EXPECT_FALSE(rt->force({"terminal alice"}, "AND_VAR_F1.K_TRUE", "FALSE").ok());
    EXPECT_EQ(rt->forced(), forced_before) << "a refused force changes nothing";
    const uint32_t tick = rt->current_tick();
    EXPECT_TRUE(plc_test::eventually([&] { return rt->current_tick() > tick + 5; }, seconds(10)))
        << "the PLC cycles on";
    // Lifts the limit again; the next force is what makes the trail write and notice that it can.
    trail->set_max_pages(0);
    EXPECT_TRUE(rt->force({"terminal alice"}, "FLIP", "TRUE").ok());
    std::lock_guard lock(m);
    // At least two forces were refused, yet the failure is announced once for the whole outage.
    // The lock is needed as the runtime is still running.
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                            [](const std::string &l) { return l.find("the audit trail cannot write") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "audit: the audit trail writes again"), 1);
}

TEST_F(HostAudit, LoginsOkAndFailedAreRecordedWithTheUserAndNeverTheSecret) {
    host::UserStore users;
    std::string error;
    ASSERT_TRUE(users.add("alice", Role::operator_role, "correct horse", error)) << error;
    const auto key = users.add_key("alice", error);
    ASSERT_TRUE(key);
    const auto ok = host::login(*rt, users, "web 127.0.0.1:5000", "alice", "correct horse");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->role, Role::operator_role);
    // A wrong password for a known user and a right password for an unknown one must both fail,
    // and both are recorded under the name that was given.
    EXPECT_FALSE(host::login(*rt, users, "web 127.0.0.1:5000", "alice", "wrong horse"));
    EXPECT_FALSE(host::login(*rt, users, "web 127.0.0.1:5000", "mallory", "correct horse"));
    EXPECT_TRUE(host::login_with_key(*rt, users, "web 127.0.0.1:5001", *key));
    EXPECT_FALSE(host::login_with_key(*rt, users, "web 127.0.0.1:5001", "00000000.feed"));
    const auto rows = audit_records_in(dir.path());
    ASSERT_EQ(rows.size(), 5u);
    // In the order of the five logins above. The last has no name, because a key with an unknown
    // ID leads to no user.
    const std::pair<std::string, std::string> expected[] = {{"alice", "ok: operator"}, {"alice", "failed"},
                                                            {"mallory", "failed"}, {"alice", "ok: operator"},
                                                            {"", "failed"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].event.variable, expected[i].first) << i;
        EXPECT_EQ(rows[i].event.result, expected[i].second) << i;
        EXPECT_EQ(rows[i].event.front_end, "web");
        // "horse" is part of both the right and the wrong password, so one search covers a leak of
        // either.
        for (const std::string &field : {rows[i].event.old_value, rows[i].event.new_value, rows[i].event.result})
            EXPECT_EQ(field.find("horse"), std::string::npos);
    }
}

// ---- plc-host as users run it --------------------------------------------------

TEST(HostAuditProcess, KilledDuringABurstOfForcesItLosesNoForceItReportedDone) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child reads commands from one pipe and writes its reports to the other; standard
        // error stays that of the test.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl(PLC_HOST_PATH, PLC_HOST_PATH, "run", "--plain", "--for", "600s", nullptr);  // killed below
        _exit(127);
    }
    close(in[0]);
    // The parent must drop its copy of the write end, or read() would never report the end of the
    // output if plc-host died early.
    close(out[1]);
    std::string commands;
    for (int i = 0; i < 2000; ++i) commands += std::string("force OUT_B ") + (i % 2 ? "TRUE" : "FALSE") + "\n";
    // A blocking write could deadlock: the parent would wait for room in the input pipe while
    // plc-host waits for someone to empty its output pipe.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    std::string seen;
    int reported = 0;
    // A bound only a hang reaches: each force is recorded before it is
    // reported, which takes a loaded machine under a sanitizer a while.
    const auto deadline = steady_clock::now() + seconds(150);
    while (reported < 300 && steady_clock::now() < deadline) {
        if (sent < commands.size()) {
            const ssize_t n = write(in[1], commands.data() + sent, commands.size() - sent);
            // A partial write moves on by what was taken; when the pipe is full, write() returns
            // -1 and the same bytes are tried again in the next round.
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
            // Counted afresh over all the text, since a report may be split between two reads and
            // match only once its second half has arrived.
            reported = 0;
            for (std::size_t at = 0; (at = seen.find("OUT_B forced to", at)) != std::string::npos; ++at) ++reported;
        }
    }
    // SIGKILL cannot be caught, so plc-host gets no chance to flush or close anything; only what
    // was already stored counts.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    close(out[0]);
    ASSERT_GE(reported, 300) << "plc-host reported too few forces before the kill:\n" << seen.substr(0, 2000);
    const auto rows = audit_records_in(dir.path());
    const auto forces = std::count_if(rows.begin(), rows.end(), [](const auto &r) { return r.event.action == "force"; });
    // At least, not exactly: the kill can fall after a force was recorded but before its report
    // was written or read here.
    EXPECT_GE(forces, reported) << "every force reported done is on disk";
    const auto v = host_test::run_host({"audit", "verify"}, dir.path());
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
}

TEST(HostAuditProcess, AuditVerifyNamesARecordChangedWithTheSqliteTool) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    // Commands on standard input: three records.
    const std::string script = dir.path().string() + "/commands";
    {
        std::ofstream(script) << "force OUT_B TRUE\nforce FLIP TRUE\nrelease FLIP\n";
    }
    // The shell's last output is the exit code of plc-host, so the string compared is that code
    // and a newline; everything plc-host prints goes to run.out.
    const std::string run = std::string("cd ") + dir.path().string() + " && " + PLC_HOST_PATH +
                            " run --plain --for 1s < commands > run.out 2>&1; echo $?";
    ASSERT_EQ(host_test::shell_output(run), "0\n");
    auto v = host_test::run_host({"audit", "verify"}, dir.path());
    ASSERT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("audit trail verified: 3 records, head record 3 mac "), std::string::npos) << v.out;
    // The head plc-host said at its stop is the one verify finds.
    const std::string head = v.out.substr(v.out.find("mac ") + 4, 64);
    // The MAC is the 64 characters after "mac " in verify's output, and must appear in the line
    // plc-host logged for record 3.
    EXPECT_NE(host_test::read_file(dir.path() / "run.out").find("audit: head of the chain: record 3 mac " + head),
              std::string::npos);
    auto list = host_test::run_host({"audit", "--name", "FLIP", "--json"}, dir.path());
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("\"action\": \"release\""), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("OUT_B"), std::string::npos) << list.out;
    // Record 2 is "force FLIP TRUE"; changing its new value behind plc-host's back leaves the
    // stored MAC as it was, which is what verify has to detect. The sqlite3 command must be
    // installed, or this ASSERT fails.
    ASSERT_EQ(std::system(("sqlite3 " + dir.path().string() + "/audit.db \"UPDATE audit SET new_value='FALSE' WHERE seq=2\"")
                              .c_str()),
              0);
    v = host_test::run_host({"audit", "verify"}, dir.path());
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_NE(v.out.find("audit trail broken at record 2: its MAC does not match its fields (changed)"),
              std::string::npos)
        << v.out << v.err;
}

TEST(HostAuditProcess, UserCommandsKeepAPrivateUsersFileAndAnUnsoundOneStopsTheRun) {
    SKIP_WITHOUT_HOST();
    plc_test::TempWorkdir dir;
    const std::string d = dir.path().string(), host = PLC_HOST_PATH;
    // A password from standard input (not a terminal): read once.
    EXPECT_EQ(host_test::shell_output("cd " + d + " && echo 'correct horse' | " + host +
                                      " user add alice --role operator >/dev/null 2>&1; echo $?"),
              "0\n");
    EXPECT_EQ(host_test::shell_output("cd " + d + " && " + host + " user key alice | wc -c"), "74\n")
        << "ID.SECRET: 8 + 1 + 64 and a newline";
    EXPECT_EQ(host_test::shell_output("cd " + d + " && " + host + " user list"), "alice operator (1 API keys)\n");
    // The order of the redirections matters: standard error is sent to the captured output first,
    // then standard output is discarded. The other way round both would be lost.
    EXPECT_EQ(host_test::shell_output("cd " + d + " && echo 'correct horse' | " + host +
                                      " user add alice --role viewer 2>&1 >/dev/null"),
              "plc-host: user 'alice' exists already (user passwd changes the password)\n");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "users.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each change is in the audit trail.
    const auto rows = audit_records_in(dir.path());
    // Only the add and the new key count as changes: the listing and the refused second add leave
    // no record.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].event.action, "user add");
    EXPECT_EQ(rows[0].event.variable, "alice");
    EXPECT_EQ(rows[1].event.action, "user key");
    // A users file others may read stops the run before anything starts.
    chmod((dir.path() / "users.toml").c_str(), 0644);
    // The mode is now 0644, so group and others can read the file; the run must end with an error
    // that names it.
    const auto run = host_test::run_host({"run", "--for", "1s"}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("users.toml:1:1: readable or writable by group or others"), std::string::npos) << run.err;
}

}  // namespace

#endif
