// Alarms: the condition, its deadband and the on/off delays over a sample
// sequence (each transition at the tick expected), the state table with
// acknowledgement, and the manager's journal: transitions stored with who
// made them, the state back after a restart, gaps in the ticks said.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "alarm_evaluator.h"
#include "alarm_manager.h"
#include "audit_sink.h"
#include "host_runtime.h"
#include "polling.h"
#include "temp_workdir.h"
#include "variable_names.h"

namespace {

using namespace host;
using namespace host::records;

// Delays are set in milliseconds and counted in cycles of this length, so 60 ms below means three
// samples and 30 ms rounds up to two.
constexpr uint64_t period_ns = 20'000'000;  // the program's 20 ms

// One sequence fed to a fresh evaluator. limit, deadband and values are in the variable's raw unit
// (plain integers for SINT, nanoseconds for TIME, 0 or 1 for BOOL), while the two delays are in
// milliseconds whatever the variable is.
struct Case {
    const char *what;
    const char *variable;
    AlarmCondition condition;
    int64_t limit, deadband, on_delay_ms, off_delay_ms;
    std::vector<int64_t> values;  // one sample per tick, from tick 1
    std::string expected;         // "R@tick C@tick ..."
};

// Turns the evaluator's transitions into one string, so that a single comparison checks their
// kind, their order, their ticks and that no further one came. A feed without a transition adds
// nothing.
std::string run(const Case &c) {
    AlarmDefinition d;
    d.name = "A";
    // The lookup is dereferenced unchecked: a case must name a variable that the program really
    // has.
    d.row = *find_variable(c.variable);
    d.condition = c.condition;
    d.limit = c.limit;
    d.deadband = c.deadband;
    d.on_delay_ms = c.on_delay_ms;
    d.off_delay_ms = c.off_delay_ms;
    AlarmEvaluator e(d, period_ns);
    std::ostringstream out;
    for (std::size_t k = 0; k < c.values.size(); ++k) {
        const uint32_t tick = static_cast<uint32_t>(k + 1);
        // tellp() is 0 while nothing is written, which keeps a space from leading the string. The
        // tick printed is the one the transition carries, not the loop's, so a change stamped with
        // the wrong tick fails the case.
        if (auto ch = e.feed(tick, c.values[k], 0))
            out << (out.tellp() > 0 ? " " : "") << (ch->event == AlarmEvent::raised ? "R@" : "C@") << ch->tick;
    }
    return out.str();
}

// For the limits, deadbands and values of TIME rows; the delay columns are in milliseconds already
// and must not be multiplied by it.
constexpr int64_t ms = 1'000'000;  // TIME values are in ns

// A delay counts from the first sample that meets the condition: with 60 ms, true from tick 1
// raises at 1 + 3 = 4. A sample against it starts the count anew: with 40 ms and 1 1 0 1 1 1, the
// count begins again at tick 4 and the raise comes at 6. The off-delay works likewise on the way
// back: gone at tick 2 with 40 ms clears at 4.
TEST(AlarmConditions, EachTransitionAtTheTickExpected) {
    // The deadband moves the clearing point away from the limit. For > 5 with deadband 2, the
    // value 6 raises at tick 2, 4 and 5 keep the alarm up, and 3 = 5 - 2 clears it at tick 6; the
    // 4 after that is not above 5, so the next raise waits for the 6 at tick 8. For < -3 with
    // deadband 1 the point lies above the limit, at -2.
    const Case cases[] = {
        {"BOOL TRUE, no delay", "OUT_A", AlarmCondition::is_true, 0, 0, 0, 0, {0, 1, 1, 0, 1}, "R@2 C@4 R@5"},
        {"BOOL FALSE", "OUT_A", AlarmCondition::is_false, 0, 0, 0, 0, {1, 0, 1}, "R@2 C@3"},
        {"on-delay of 3 cycles (60 ms)", "OUT_A", AlarmCondition::is_true, 0, 0, 60, 0, {1, 1, 1, 1, 1, 0}, "R@4 C@6"},
        {"on-delay restarts after a sample against it", "OUT_A", AlarmCondition::is_true, 0, 0, 40, 0,
         {1, 1, 0, 1, 1, 1}, "R@6"},
        {"on-delay rounded up to whole cycles (30 ms: 2)", "OUT_A", AlarmCondition::is_true, 0, 0, 30, 0,
         {1, 1, 1, 0}, "R@3 C@4"},
        {"off-delay of 2 cycles", "OUT_A", AlarmCondition::is_true, 0, 0, 0, 40, {1, 0, 0, 0, 1}, "R@1 C@4 R@5"},
        {"off-delay: a blip back keeps it raised", "OUT_A", AlarmCondition::is_true, 0, 0, 0, 40, {1, 0, 1, 0, 0, 0},
         "R@1 C@6"},
        {"SINT > 5 with deadband 2: clears at 3, not at 4", "TOF1.PHASE", AlarmCondition::greater, 5, 2, 0, 0,
         {5, 6, 4, 5, 6, 3, 4, 6}, "R@2 C@6 R@8"},
        {"SINT >= 5 without deadband", "TOF1.PHASE", AlarmCondition::greater_equal, 5, 0, 0, 0, {4, 5, 4}, "R@2 C@3"},
        {"SINT < -3 with deadband 1", "TOF1.PHASE", AlarmCondition::less, -3, 1, 0, 0, {-3, -4, -3, -2}, "R@2 C@4"},
        {"SINT <= 0", "TOF1.PHASE", AlarmCondition::less_equal, 0, 0, 0, 0, {1, 0, -1, 1}, "R@2 C@4"},
        {"SINT == 2", "TOF1.PHASE", AlarmCondition::equal, 2, 0, 0, 0, {1, 2, 2, 3}, "R@2 C@4"},
        {"SINT != 0", "TOF1.PHASE", AlarmCondition::not_equal, 0, 0, 0, 0, {0, 1, 0}, "R@2 C@3"},
        {"TIME > T#2s, deadband 500 ms, on-delay 1 cycle", "TOF1.ET", AlarmCondition::greater, 2000 * ms, 500 * ms, 20,
         0, {2000 * ms, 2001 * ms, 2100 * ms, 1600 * ms, 1500 * ms}, "R@3 C@5"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c), c.expected) << c.what;
}

// Walks one evaluator through both orders of leaving an alarm, acknowledged then cleared and
// cleared then acknowledged. The definition's defaults do the rest: raised by TRUE, no delays,
// acknowledgement required. Each feed is asserted to give a transition, since a missed one would
// make the later state checks meaningless.
TEST(AlarmStates, FollowTheTableWithAcknowledgement) {
    AlarmDefinition d;
    d.name = "A";
    d.row = *find_variable("OUT_A");
    AlarmEvaluator e(d, period_ns);
    EXPECT_FALSE(e.acknowledge()) << "normal: nothing to acknowledge";
    ASSERT_TRUE(e.feed(1, 1, 0));
    EXPECT_EQ(e.state(), AlarmState::active_unacknowledged);
    ASSERT_TRUE(e.feed(2, 0, 0));
    EXPECT_EQ(e.state(), AlarmState::cleared_unacknowledged);
    // A new raise from the cleared state goes back to active and still waits for an
    // acknowledgement; the earlier raise is not counted as seen.
    ASSERT_TRUE(e.feed(3, 1, 0));
    EXPECT_EQ(e.state(), AlarmState::active_unacknowledged) << "raised again before anyone acknowledged";
    EXPECT_TRUE(e.acknowledge());
    EXPECT_EQ(e.state(), AlarmState::active_acknowledged);
    // Already acknowledged, so clearing ends it at once without passing through the cleared state.
    ASSERT_TRUE(e.feed(4, 0, 0));
    EXPECT_EQ(e.state(), AlarmState::normal);
    ASSERT_TRUE(e.feed(5, 1, 0));
    ASSERT_TRUE(e.feed(6, 0, 0));
    EXPECT_TRUE(e.acknowledge());
    EXPECT_EQ(e.state(), AlarmState::normal) << "cleared, then acknowledged";

    // Without a required acknowledgement a raise lands directly in the acknowledged state, so
    // nothing waits for an operator and the clear returns to normal.
    d.ack_required = false;
    AlarmEvaluator quiet(d, period_ns);
    ASSERT_TRUE(quiet.feed(1, 1, 0));
    EXPECT_EQ(quiet.state(), AlarmState::active_acknowledged);
    ASSERT_TRUE(quiet.feed(2, 0, 0));
    EXPECT_EQ(quiet.state(), AlarmState::normal);
}

TEST(AlarmStates, RestoredStateClearsWhenTheConditionIsGone) {
    AlarmDefinition d;
    d.name = "A";
    d.row = *find_variable("OUT_A");
    AlarmEvaluator e(d, period_ns);
    // The state is put back before the first sample. The evaluator then takes the alarm as raised
    // already: a sample that still meets the condition is no transition, and the first one that
    // does not is a clear, with the acknowledgement still owed.
    e.restore(AlarmState::active_unacknowledged);
    EXPECT_FALSE(e.feed(1, 1, 0)) << "still raised: no second raise after a restart";
    auto change = e.feed(2, 0, 0);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->state, AlarmState::cleared_unacknowledged);
}

// Every {value} in the text is replaced, not just the first, and a text without one comes back
// unchanged.
TEST(AlarmMessages, CarryTheValue) {
    EXPECT_EQ(alarm_message("pump 3 overtemperature ({value})", "T#5s"), "pump 3 overtemperature (T#5s)");
    EXPECT_EQ(alarm_message("{value} and {value}", "TRUE"), "TRUE and TRUE");
    EXPECT_EQ(alarm_message("no value", "TRUE"), "no value");
}

// ---- the manager: journal, commands, restart --------------------------------

AlarmManager::Sample sample(uint32_t tick, int64_t wall_ms, bool out_a) {
    AlarmManager::Sample s;
    s.tick = tick;
    s.wall_ms = wall_ms;
    // bytes is indexed by row, and a BOOL is read from the first byte of its row. The callers pass
    // tick and wall time separately; in the journal test they advance together, 20 ms per tick.
    s.bytes[*find_variable("OUT_A")][0] = out_a ? 1 : 0;
    return s;
}

// The single alarm is alarms()[0] in the tests below. It relies on the default condition, so it is
// raised while OUT_A is TRUE.
std::vector<AlarmDefinition> one_alarm() {
    AlarmDefinition d;
    d.name = "OUT_A_ON";
    d.row = *find_variable("OUT_A");
    d.severity = 700;
    d.message = "OUT_A is {value}";
    return {d};
}

TEST(AlarmManager, StoresTransitionsWithWhoAndBringsTheStateBackAfterARestart) {
    // Declared first and so destroyed last, after the managers that keep their database in it.
    plc_test::TempWorkdir dir;
    const std::string db = (dir.path() / "alarms.db").string();
    HostRuntime runtime(RuntimeOptions{});  // not started: samples are fed
    {
        // Lives in its own block, so that it is gone before a second manager opens the same
        // database.
        AlarmManager m(runtime, one_alarm(), db, {});
        std::string error;
        ASSERT_TRUE(m.start(error)) << error;
        m.feed(sample(10, 1000, false));
        m.feed(sample(11, 1020, true));
        // Ticks 12 to 14 are missing, but the alarm stays raised and no transition is stored. The
        // next sample, 16, directly follows 15, which is why the clear has a gap of 0: gaps are
        // counted from the previous sample, not from the previous transition.
        m.feed(sample(15, 1100, true));  // three cycles unseen
        m.feed(sample(16, 1120, false));
        // A fed sample need not have taken effect when feed returns, hence the polling. The clear
        // must be in before the acknowledgement, or the journal would hold the two in the other
        // order.
        ASSERT_TRUE(plc_test::eventually([&] { return m.alarms()[0].state == AlarmState::cleared_unacknowledged; }));
        EXPECT_EQ(m.alarms()[0].message, "OUT_A is FALSE");
        // Alarm names are matched without regard to case. This acknowledgement brings the cleared
        // alarm to normal, so the next one finds nothing waiting and is refused, which differs
        // from a name that does not exist.
        const CommandResult r = m.ack(Origin{"web 127.0.0.1:5000"}, "out_a_on");
        EXPECT_TRUE(r.ok()) << r.text;
        EXPECT_EQ(m.ack(Origin{"terminal"}, "OUT_A_ON").status, Status::refused);
        EXPECT_EQ(m.ack(Origin{"terminal"}, "NO_SUCH").status, Status::not_found);
        m.feed(sample(17, 1140, true));
        m.feed(sample(20, 1200, false));
        // Five records: raised at 11, cleared at 16, acknowledged, raised at 17, cleared at 20.
        // The last clear follows sample 17 directly, so its gap is 20 - 17 - 1 = 2.
        ASSERT_TRUE(plc_test::eventually([&] { return m.history(0, INT64_MAX, 100).size() == 5; }));
        m.stop();
        const auto h = m.history(0, INT64_MAX, 100);  // newest first
        ASSERT_EQ(h.size(), 5u);
        EXPECT_EQ(h[4].event, "raised");
        EXPECT_EQ(h[4].tick, 11u);
        EXPECT_EQ(h[3].event, "cleared");
        EXPECT_EQ(h[3].tick, 16u);
        EXPECT_EQ(h[3].gap_cycles, 0u);
        EXPECT_EQ(h[2].event, "acknowledged");
        EXPECT_EQ(h[2].who, "web 127.0.0.1:5000");
        EXPECT_EQ(h[2].state, AlarmState::normal);
        EXPECT_EQ(h[0].event, "cleared");
        EXPECT_EQ(h[0].gap_cycles, 2u) << "ticks 18 and 19 were not seen";
    }
    // A restart: the alarm is cleared-unacknowledged, as it was left.
    AlarmManager again(runtime, one_alarm(), db, {});
    std::string error;
    ASSERT_TRUE(again.start(error)) << error;
    // No sample is fed to the second manager: state and tick can come only from the journal, and
    // they must be in place once start returns.
    const auto views = again.alarms();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].state, AlarmState::cleared_unacknowledged);
    EXPECT_EQ(views[0].tick, 20u);
    EXPECT_TRUE(again.ack(Origin{"mqtt"}, "all").ok());
    EXPECT_EQ(again.alarms()[0].state, AlarmState::normal);
    EXPECT_EQ(again.alarms()[0].ack_user, "mqtt");
}

TEST(AlarmManager, ShelvedAlarmIsRecordedButWaitsForNobody) {
    plc_test::TempWorkdir dir;
    HostRuntime runtime(RuntimeOptions{});
    AlarmManager m(runtime, one_alarm(), (dir.path() / "alarms.db").string(), {});
    std::string error;
    ASSERT_TRUE(m.start(error)) << error;
    // One hour. A raise during that time goes straight to the acknowledged state, with the one who
    // shelved the alarm noted in place of an acknowledging user.
    EXPECT_TRUE(m.shelve(Origin{"terminal"}, "OUT_A_ON", 3'600'000).ok());
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    m.feed(sample(1, now, true));
    ASSERT_TRUE(plc_test::eventually([&] { return m.history(0, INT64_MAX, 100).size() == 3; }));
    EXPECT_EQ(m.alarms()[0].state, AlarmState::active_acknowledged);
    EXPECT_EQ(m.alarms()[0].ack_user, "shelved by terminal");
    // A duration of 0 ends the shelving; with nothing left to end, the same command is refused.
    EXPECT_TRUE(m.shelve(Origin{"terminal"}, "OUT_A_ON", 0).ok());
    EXPECT_EQ(m.shelve(Origin{"terminal"}, "OUT_A_ON", 0).status, Status::refused) << "not shelved any more";
}

TEST(AlarmManager, OperatorsAcknowledgeEngineersAlsoShelveViewersNeither) {
    plc_test::TempWorkdir dir;
    HostRuntime runtime(RuntimeOptions{});
    AlarmManager m(runtime, one_alarm(), (dir.path() / "alarms.db").string(), {});
    std::string error;
    ASSERT_TRUE(m.start(error)) << error;
    m.feed(sample(1, 1000, true));
    // The alarm must be waiting first, otherwise an acknowledgement could be refused for having
    // nothing to do rather than for the role.
    ASSERT_TRUE(plc_test::eventually([&] { return m.alarms()[0].state == AlarmState::active_unacknowledged; }));
    const Origin viewer{"web 127.0.0.1:5000", Role::viewer}, op{"terminal olga", Role::operator_role},
        engineer{"terminal erik", Role::engineer};
    const CommandResult refused = m.ack(viewer, "OUT_A_ON");
    EXPECT_EQ(refused.status, Status::forbidden);
    EXPECT_EQ(refused.text, "refused: web 127.0.0.1:5000 (viewer) may not ack OUT_A_ON");
    // Naming all alarms at once does not get round the role check.
    EXPECT_EQ(m.ack(viewer, "all").status, Status::forbidden);
    EXPECT_EQ(m.shelve(viewer, "OUT_A_ON", 60'000).status, Status::forbidden);
    EXPECT_EQ(m.shelve(op, "OUT_A_ON", 60'000).status, Status::forbidden);
    EXPECT_EQ(m.alarms()[0].state, AlarmState::active_unacknowledged) << "a refusal changes nothing";
    EXPECT_EQ(m.alarms()[0].shelved_until_ms, 0);
    EXPECT_TRUE(m.ack(op, "OUT_A_ON").ok());
    EXPECT_EQ(m.alarms()[0].ack_user, "terminal olga");
    EXPECT_TRUE(m.shelve(engineer, "OUT_A_ON", 60'000).ok());
    EXPECT_EQ(m.alarms()[0].shelved_by, "terminal erik");
}

// Keeps what the core records; fails every record while `failing`.
struct RecordingSink : AuditSink {
    std::vector<AuditEvent> events;
    bool failing = false;
    bool record(AuditEvent e, std::string &error) override {
        // The comma expression sets the error text and then returns false, which the core must
        // take as "not recorded".
        if (failing) return error = "disk full", false;
        events.push_back(std::move(e));
        return true;
    }
};

// One alarm, raised and waiting for an acknowledgement, in a manager whose
// runtime records into `sink`.
struct RaisedAlarm {
    // The order of the members matters: the manager is built from the runtime and the directory,
    // so both come before it, and it is destroyed first.
    plc_test::TempWorkdir dir;
    HostRuntime runtime{RuntimeOptions{}};
    RecordingSink sink;
    AlarmManager m{runtime, one_alarm(), (dir.path() / "alarms.db").string(), {}};
    RaisedAlarm() {
        runtime.set_audit(&sink);
        std::string error;
        // EXPECT and not ASSERT: gtest's fatal assertions return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(m.start(error)) << error;
        m.feed(sample(1, 1000, true));
        EXPECT_TRUE(plc_test::eventually([&] { return m.alarms()[0].state == AlarmState::active_unacknowledged; }));
    }
};

TEST(AlarmManager, AckAndShelveFollowTheRoleTableAndAreRecordedEitherWay) {
    struct RoleCase {
        Role role;
        bool ack_allowed, shelve_allowed;
    };
    const RoleCase cases[] = {
        {Role::viewer, false, false},
        {Role::operator_role, true, false},
        {Role::engineer, true, true},
    };
    for (const RoleCase &c : cases) {
        SCOPED_TRACE(std::string(role_name(c.role)));
        // A fresh alarm for each role, so that one role's acknowledgement or shelving cannot show
        // in the next one's checks.
        RaisedAlarm a;
        AlarmManager &m = a.m;
        const std::vector<AuditEvent> &events = a.sink.events;
        const Origin who{"mqtt", c.role};

        const CommandResult ack = m.ack(who, "OUT_A_ON");
        EXPECT_EQ(ack.status, c.ack_allowed ? Status::ok : Status::forbidden) << ack.text;
        EXPECT_EQ(m.alarms()[0].state,
                  c.ack_allowed ? AlarmState::active_acknowledged : AlarmState::active_unacknowledged);
        const CommandResult shelve = m.shelve(who, "OUT_A_ON", 60'000);
        EXPECT_EQ(shelve.status, c.shelve_allowed ? Status::ok : Status::forbidden) << shelve.text;
        // shelved_until_ms is 0 while an alarm is not shelved, so this compares the effect, not
        // just the status, with the table.
        EXPECT_EQ(m.alarms()[0].shelved_until_ms != 0, c.shelve_allowed);
        if (!c.shelve_allowed) {
            EXPECT_NE(shelve.text.find("may not shelve OUT_A_ON"), std::string::npos) << shelve.text;
        }

        // Asserted before indexing. Feeding the sample and raising the alarm leave no audit
        // record; only the two commands do. The result of a refusal names the role, such as
        // "refused: role viewer".
        ASSERT_EQ(events.size(), 2u) << "one record per command, done or refused";
        EXPECT_EQ(events[0].action, "ack");
        EXPECT_EQ(events[0].variable, "OUT_A_ON");
        EXPECT_EQ(events[0].who, "mqtt");
        EXPECT_EQ(events[0].result, c.ack_allowed ? "ok" : "refused: role " + std::string(role_name(c.role)));
        EXPECT_EQ(events[1].action, "shelve");
        EXPECT_EQ(events[1].result, c.shelve_allowed ? "ok" : "refused: role " + std::string(role_name(c.role)));
        if (c.shelve_allowed) {
            // The new value is the duration as the PLC writes it: 60'000 ms becomes T#1m.
            EXPECT_EQ(events[1].new_value, "T#1m");
        }
    }
}

// An allowed command takes effect only if its audit record is stored. A failing sink gives failed,
// not forbidden, and leaves state and shelving untouched, so the same command works once the sink
// does.
TEST(AlarmManager, AnAckThatCannotBeRecordedIsNotDone) {
    RaisedAlarm a;
    AlarmManager &m = a.m;
    a.sink.failing = true;
    const CommandResult r = m.ack(Origin{"terminal alice"}, "all");
    EXPECT_EQ(r.status, Status::failed);
    EXPECT_NE(r.text.find("audit trail cannot record it (disk full)"), std::string::npos) << r.text;
    EXPECT_EQ(m.shelve(Origin{"terminal alice"}, "OUT_A_ON", 60'000).status, Status::failed);
    EXPECT_EQ(m.alarms()[0].state, AlarmState::active_unacknowledged);
    EXPECT_EQ(m.alarms()[0].shelved_until_ms, 0);
    a.sink.failing = false;
    EXPECT_TRUE(m.ack(Origin{"terminal alice"}, "all").ok());
    EXPECT_EQ(m.alarms()[0].ack_user, "terminal alice");
}

// Constructing the manager with such a path is fine; the failure is reported by start, through its
// return value and text.
TEST(AlarmManager, AJournalThatCannotBeOpenedStopsTheStart) {
    plc_test::TempWorkdir dir;
    HostRuntime runtime(RuntimeOptions{});
    AlarmManager m(runtime, one_alarm(), (dir.path() / "no-such-dir" / "alarms.db").string(), {});
    std::string error;
    EXPECT_FALSE(m.start(error));
    EXPECT_NE(error.find("alarms: cannot open"), std::string::npos) << error;
}

}  // namespace
