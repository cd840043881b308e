// A fleet's history on one PostgreSQL server, with the real library as users
// run plc-host: two hosts write into one database and each history is
// queried (CLI and web API); the server stopped for 10 s loses nothing the
// queue held; alarm transitions and the state after a restart come from the
// server; a URL with a password in it is refused before anything starts.
#include <gtest/gtest.h>

#if !defined(_WIN32) && __has_include(<nlohmann/json.hpp>)

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "polling.h"
#include "postgres_server.h"

namespace {

using namespace std::chrono_literals;
using host_test::Process;

class HostHistoryPostgres : public host_test::HostFixture {
protected:
    // A work directory of one plc-host of the fleet, below the test's own.
    std::filesystem::path host_dir(const std::string &name) const {
        std::filesystem::create_directories(dir() / name);
        return dir() / name;
    }
};

#define START_POSTGRES(server)                                                                  \
    SKIP_WITHOUT_HOST();                                                                        \
    if (!PLC_HOST_HAS_RECORDS) GTEST_SKIP() << "plc-host is built without SQLite (libsqlite3-dev)"; \
    pg_test::Server server;                                                                     \
    if (!server.skipped().empty()) GTEST_SKIP() << server.skipped();                            \
    ASSERT_EQ(server.failure(), "")

// A work directory of one plc-host of the fleet, its configuration written.
void configure(const std::filesystem::path &dir, const pg_test::Server &server, const std::string &plc_id,
               const std::string &more = {}) {
    std::ofstream(dir / "plc.toml") << "plc_id = \"" << plc_id << "\"\n"
                                    << more << "[history]\nvars = [\"OUT_A\", \"FLIP\"]\nheartbeat = \"1s\"\n"
                                    << "batch_interval = \"100ms\"\ndatabase = \"" << server.url() << "\"\n"
                                    << "password_file = \"" << pg_test::Server::password_file(dir) << "\"\n";
}

// "records: history: N rows stored, M dropped" of a run's summary.
std::pair<long long, long long> stored_and_dropped(const std::string &out) {
    const auto at = out.find("history: ");
    if (at == std::string::npos) return {-1, -1};
    long long stored = -1, dropped = -1;
    std::sscanf(out.c_str() + at, "history: %lld rows stored, %lld dropped", &stored, &dropped);
    return {stored, dropped};
}

std::vector<std::string> csv_rows(const host_test::HostRun &r) {
    auto lines = host_test::lines_of(r.out);
    if (!lines.empty()) lines.erase(lines.begin());  // the header
    return lines;
}

std::string http_get(int port, const std::string &path, const std::string &token) {
    return host_test::shell_output("curl -s --max-time 10 -H 'Authorization: Bearer " + token + "' 'http://127.0.0.1:" +
                                   std::to_string(port) + path + "'");
}

TEST_F(HostHistoryPostgres, TwoHostsWriteIntoOneDatabaseAndEachHistoryIsQueried) {
    START_POSTGRES(server);
    const auto a = host_dir("a"), b = host_dir("b");
    configure(a, server, "0A01");
    configure(b, server, "0B02");
    const std::vector<std::string> run = {"run", "--config", "plc.toml", "--plain", "--trace", "", "--for", "2s"};
    Process first = start_host(run, "a", a), second = start_host(run, "b", b);
    ASSERT_TRUE(first.wait_for(60s) && second.wait_for(60s));
    const std::string out_a = host_test::read_file(dir() / "a.out"), out_b = host_test::read_file(dir() / "b.out");
    ASSERT_EQ(first.exit_code(), 0) << output_of("a");
    ASSERT_EQ(second.exit_code(), 0) << output_of("b");

    // Each host's rows are its own in the shared tables, none dropped.
    const auto [stored_a, dropped_a] = stored_and_dropped(out_a);
    const auto [stored_b, dropped_b] = stored_and_dropped(out_b);
    EXPECT_GT(stored_a, 50) << out_a;
    EXPECT_GT(stored_b, 50) << out_b;
    EXPECT_EQ(dropped_a, 0);
    EXPECT_EQ(dropped_b, 0);
    EXPECT_EQ(server.number("SELECT count(*) FROM history WHERE plc_id = '0A01'"), stored_a);
    EXPECT_EQ(server.number("SELECT count(*) FROM history WHERE plc_id = '0B02'"), stored_b);
    EXPECT_EQ(server.number("SELECT count(DISTINCT plc_id) FROM history_variable"), 2);

    // The CLI answers from the server, each host its own history; another
    // PLC's history is one --plc-id away.
    const std::vector<std::string> cli = {"history", "FLIP", "--since", "1h", "--csv", "--config", "plc.toml"};
    const auto flip_a = host_test::run_host(cli, a), flip_b = host_test::run_host(cli, b);
    ASSERT_EQ(flip_a.exit_code, 0) << flip_a.err;
    ASSERT_EQ(flip_b.exit_code, 0) << flip_b.err;
    const long long in_a = server.number(
        "SELECT count(*) FROM history WHERE plc_id = '0A01' AND name = 'FLIP'");
    EXPECT_EQ(static_cast<long long>(csv_rows(flip_a).size()), in_a);
    EXPECT_EQ(static_cast<long long>(csv_rows(flip_b).size()),
              server.number("SELECT count(*) FROM history WHERE plc_id = '0B02' AND name = 'FLIP'"));
    auto other = cli;
    other.insert(other.end(), {"--plc-id", "0B02"});
    const auto b_from_a = host_test::run_host(other, a);
    ASSERT_EQ(b_from_a.exit_code, 0) << b_from_a.err;
    EXPECT_EQ(csv_rows(b_from_a), csv_rows(flip_b));

    // The web API of host A, started again: its reduced trend and its rows.
    const int web = plc_test::free_port();
    const std::string token = "fleet-history-token-0123456789";
    Process again = start_host({"run", "--config", "plc.toml", "--plain", "--trace", "", "--web", std::to_string(web),
                                "--web-token", token},
                               "web", a);
    nlohmann::json all, reduced;
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            all = nlohmann::json::parse(http_get(web, "/api/history?name=FLIP&from=0&points=10000", token), nullptr, false);
            return all.is_object() && all.contains("series");
        },
        30s))
        << all.dump() << output_of("web");
    reduced = nlohmann::json::parse(http_get(web, "/api/history?name=FLIP,OUT_A&from=0&points=20", token), nullptr, false);
    again.stop(SIGTERM);
    ASSERT_TRUE(reduced.is_object()) << reduced.dump();
    ASSERT_EQ(all["series"].size(), 1u) << all.dump();
    EXPECT_GE(static_cast<long long>(all["series"][0]["points"].size()), in_a) << "the first run's rows at least";
    ASSERT_EQ(reduced["series"].size(), 2u) << reduced.dump();
    for (const auto &s : reduced["series"]) {
        EXPECT_LE(s["points"].size(), 20u) << s.dump();
        EXPECT_GE(s["points"].size(), 2u) << s.dump();
    }
}

TEST_F(HostHistoryPostgres, AServerStoppedForTenSecondsLosesNothingTheQueueHeld) {
    START_POSTGRES(server);
    const auto work = host_dir("kept");
    configure(work, server, "0C03");
    // Beside it, a host whose queue holds less than the outage: it drops the
    // oldest rows, and says so once, and the total once it keeps up again.
    const auto small = host_dir("small");
    configure(small, server, "0E05");
    std::ofstream(small / "plc.toml", std::ios::app) << "queue_rows = 50\n";
    const std::vector<std::string> run = {"run", "--config", "plc.toml", "--plain", "--trace", ""};
    Process host = start_host(run, "kept", work);
    Process dropping = start_host(run, "small", small);
    const std::string rows = "SELECT count(*) FROM history WHERE plc_id = '0C03' AND name = 'FLIP'";
    ASSERT_TRUE(plc_test::eventually([&] { return server.number(rows) > 20; }, 30s))
        << output_of("kept");
    const auto wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    ASSERT_TRUE(server.stop());
    const long long down_from = wall_ms();
    std::this_thread::sleep_for(10s);  // the outage itself
    const long long down_to = wall_ms();
    ASSERT_TRUE(server.start()) << server.failure();
    const auto said = [&] { return host_test::read_file(dir() / "kept.err"); };
    ASSERT_TRUE(plc_test::eventually([&] { return said().find("is written again") != std::string::npos; }, 60s))
        << said();
    const auto small_said = [&] { return host_test::read_file(dir() / "small.err"); };
    ASSERT_TRUE(plc_test::eventually([&] { return small_said().find("keeps up again") != std::string::npos; }, 60s))
        << small_said();
    EXPECT_EQ(host.stop(SIGTERM), 0);
    EXPECT_EQ(dropping.stop(SIGTERM), 0);
    {
        const std::string err = small_said();
        std::size_t first = 0, total = 0;
        for (const std::string &line : host_test::lines_of(err)) {
            first += line.find(" rows dropped: the database did not keep up") != std::string::npos;
            total += line.find(" rows dropped in all: the database keeps up again") != std::string::npos;
        }
        EXPECT_EQ(first, 1u) << err;
        EXPECT_EQ(total, 1u) << err;
        const auto [kept, lost] = stored_and_dropped(host_test::read_file(dir() / "small.out"));
        // 10 s of FLIP at 20 ms through a queue of 50: some hundreds on time,
        // fewer where a loaded machine ran fewer cycles: some are dropped.
        EXPECT_GT(lost, 0) << "10 s of FLIP through a queue of 50";
        EXPECT_EQ(server.number("SELECT count(*) FROM history WHERE plc_id = '0E05'"), kept);
    }
    const std::string out = host_test::read_file(dir() / "kept.out");
    // The failure said once (one line), the recovery once.
    const std::string err = said();
    std::size_t failures = 0;
    for (auto at = err.find("history: cannot write"); at != std::string::npos; at = err.find("history: cannot write", at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << err;
    for (const std::string &line : host_test::lines_of(err)) {
        if (line.find("history: cannot write") != std::string::npos) {
            EXPECT_NE(line.find("(rows wait in the queue"), std::string::npos) << "one line: " << err;
        }
    }
    const auto [stored, dropped] = stored_and_dropped(out);
    EXPECT_EQ(dropped, 0) << out;
    EXPECT_EQ(server.number("SELECT count(*) FROM history WHERE plc_id = '0C03'"), stored) << out;
    // FLIP changes every cycle: the rows of the outage are there, about one
    // per cycle of it (20 ms; samples the core missed are the only gaps).
    const long long during = server.number("SELECT count(*) FROM history WHERE plc_id = '0C03' AND name = 'FLIP' AND "
                                           "time_ms BETWEEN " + std::to_string(down_from) + " AND " +
                                           std::to_string(down_to));
    EXPECT_GT(during, (down_to - down_from) / 20 / 2) << out;
    const long long missed = [&] {
        const auto at = out.find("samples missed:");
        return at == std::string::npos ? -1 : std::stoll(out.substr(at + 15));
    }();
    const long long collected = [&] {
        const auto at = out.find("samples collected:");
        return at == std::string::npos ? -1 : std::stoll(out.substr(at + 18));
    }();
    // One FLIP row per sample, but for where a sample the core missed left
    // two in a row with the same value (at most one row per missed sample).
    const long long flips = server.number(rows);
    EXPECT_LE(flips, collected) << out;
    EXPECT_GE(flips, collected - missed) << out;
}

TEST_F(HostHistoryPostgres, AlarmTransitionsAndTheStateAfterARestartComeFromTheServer) {
    START_POSTGRES(server);
    configure(dir(), server, "0D04",
              "[[alarm]]\nname = \"OUT_A_ON\"\nvariable = \"OUT_A\"\nseverity = \"high\"\nmessage = \"OUT_A is {value}\"\n\n");
    // OUT_A goes on about 1 s after a fresh start and off 3 s later: the
    // first run ends once the server holds its clearing.
    const std::string transitions =
        "SELECT event || ' ' || state FROM alarm_transition WHERE plc_id = '0D04' ORDER BY id";
    {
        Process first = start_host({"run", "--config", "plc.toml", "--plain", "--trace", ""}, "first");
        ASSERT_TRUE(plc_test::eventually(
            [&] { return server.psql("plant", transitions).find("cleared") != std::string::npos; }, 30s))
            << output_of("first");
        ASSERT_EQ(first.stop(SIGTERM), 0) << output_of("first");
    }
    const auto stored = host_test::lines_of(server.psql("plant", transitions));
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored[0], "raised active-unacknowledged");
    EXPECT_EQ(stored[1], "cleared cleared-unacknowledged");
    // The state it was left in: that of the last transition.
    const std::string left = stored.back().substr(stored.back().find(' ') + 1);
    EXPECT_EQ(server.psql("plant", "SELECT state FROM alarm_state WHERE plc_id = '0D04' AND name = 'OUT_A_ON'"),
              left + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir() / "alarms.db")) << "the journal is on the server, not in a file";

    // Restarted with OUT_A held off: the state comes back from the server,
    // and the web API answers the journal from it.
    const int web = plc_test::free_port();
    const std::string token = "fleet-alarms-token-0123456789";
    Process host = start_host({"run", "--config", "plc.toml", "--plain", "--trace", "", "--force", "OUT_A=FALSE", "--web",
                               std::to_string(web), "--web-token", token});
    nlohmann::json alarms;
    ASSERT_TRUE(plc_test::eventually(
        [&] {
            alarms = nlohmann::json::parse(http_get(web, "/api/alarms", token), nullptr, false);
            return alarms.is_object() && alarms.contains("alarms");
        },
        30s))
        << output_of();
    const auto history =
        nlohmann::json::parse(http_get(web, "/api/alarms/history?from=0&limit=10", token), nullptr, false);
    host.stop(SIGTERM);
    ASSERT_EQ(alarms["alarms"].size(), 1u) << alarms.dump();
    EXPECT_EQ(alarms["alarms"][0]["state"], left) << alarms.dump();
    ASSERT_TRUE(history.is_object()) << history.dump();
    // Newest first: the stored transitions in reverse (OUT_A held off adds none
    // while the alarm waits for its acknowledgement).
    std::vector<std::string> events;
    for (const auto &t : history["transitions"])
        events.push_back(t["event"].get<std::string>() + " " + t["state"].get<std::string>());
    EXPECT_EQ(events, std::vector<std::string>(stored.rbegin(), stored.rend())) << history.dump();

    // The schema is versioned: one newer than this plc-host knows is not
    // written into (nor read as if it were the old one).
    EXPECT_EQ(server.number("SELECT version FROM plc_records_schema"), 1);
    server.psql("plant", "UPDATE plc_records_schema SET version = 2");
    const auto newer = host_test::run_host({"history", "OUT_A", "--config", "plc.toml"}, dir());
    EXPECT_EQ(newer.exit_code, 1);
    EXPECT_NE(newer.err.find("the database's schema is version 2, newer than this plc-host's (1)"), std::string::npos)
        << newer.err;
}

// A password in the URL is refused before anything starts, and the refusal
// never repeats it (the server is not needed: nothing connects).
TEST_F(HostHistoryPostgres, AUrlWithAPasswordIsRefusedAndThePasswordNeverShown) {
    SKIP_WITHOUT_HOST();
    if (!PLC_HOST_HAS_RECORDS) GTEST_SKIP() << "plc-host is built without SQLite (libsqlite3-dev)";
    for (const char *url : {"postgresql://plc:s3cret@127.0.0.1:1/plant", "postgres://plc@127.0.0.1:1/plant?password=s3cret"}) {
        SCOPED_TRACE(url);
        std::ofstream(dir() / "plc.toml") << "[history]\nvars = [\"FLIP\"]\ndatabase = \"" << url << "\"\n";
        for (const char *command : {"run", "history"}) {
            std::vector<std::string> args = {command, "--config", "plc.toml"};
            if (std::string(command) == "history") args.insert(args.begin() + 1, "FLIP");
            else args.insert(args.end(), {"--plain", "--for", "1s"});
            const auto r = host_test::run_host(args, dir());
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("plc.toml:3:12: history.database: the URL holds a password"), std::string::npos) << r.err;
            EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out << r.err;
        }
    }
    // A password file others may read is refused at the start too.
    std::ofstream(dir() / "pw") << "s3cret\n";
    ::chmod((dir() / "pw").c_str(), 0644);
    std::ofstream(dir() / "plc.toml") << "[history]\nvars = [\"FLIP\"]\ndatabase = \"postgresql://plc@127.0.0.1:1/plant\"\n"
                                           << "password_file = \"pw\"\n";
    const auto r = host_test::run_host({"run", "--config", "plc.toml", "--plain", "--for", "1s"}, dir());
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE((r.out + r.err).find("may be read by others"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out << r.err;
}

}  // namespace

#endif
