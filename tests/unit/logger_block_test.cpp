// logger_block_test.cpp - the LOGGER block: what it logs, where, and when.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logger_block.h"
#include "plc_veldra.h"

namespace {

// One call of the block: EN and SEND are written with these values just before LOGGER_body__ runs.
struct Step {
    iec::BOOL en;
    iec::BOOL send;
};

struct Logged {
    uint8_t level;
    std::string text;
};

// The rows of the table fill these fields by position, so a field added or moved here shifts the
// meaning of every row.
struct Case {
    const char *name;
    std::string text;        // TEXT; its length byte unless `length` overrides it
    // The marker is -1000 rather than -1 because -1 is itself a length byte under test.
    int length = -1000;      // forced length byte, when not -1000
    LOGLEVEL severity = -1;  // -1: keep the initial value
    int send_prev_forced = -1;  // -1 not forced, else the forced value
    bool eno_forced = false;
    std::vector<Step> steps;
    std::vector<Logged> logged;  // every message of every level, in level then number order
    // ENO is compared once, after the last step, not after each one.
    iec::BOOL eno_after;
};

constexpr Step on(iec::BOOL send) { return {1, send}; }
constexpr Step off(iec::BOOL send) { return {0, send}; }

// This string and the next must stay defined above the table: its rows copy them while the file's
// globals are initialised in order of definition.
const std::string long_text(STR_MAX_LEN, 'k');
// The text has 31 characters; the count of 32 takes in the terminating zero as well, so the
// expected message ends with that byte.
const std::string too_big_notice("Logging error : message too big", 32);

// For severity 0x101 the low eight bits are 1, hence LOG_WARNING. With SEND_PREV forced to 0, the
// sends 1, 1, 0, 1 each compare against 0, hence three messages where an unforced block would log
// two.
const Case cases[] = {
    {"RisingEdgeLogsOnce", "hello", -1000, -1, -1, false, {on(0), on(1)}, {{LOG_INFO, "hello"}}, 1},
    {"TrueAtFirstCallLogs", "first", -1000, -1, -1, false, {on(1)}, {{LOG_INFO, "first"}}, 1},
    {"HeldTrueLogsOnce", "held", -1000, -1, -1, false, {on(1), on(1), on(1), on(1)}, {{LOG_INFO, "held"}}, 1},
    {"EveryNewEdgeLogs", "again", -1000, -1, -1, false, {on(1), on(0), on(1), on(1), on(0)},
     {{LOG_INFO, "again"}, {LOG_INFO, "again"}}, 1},
    {"NoEdgeNoLog", "never", -1000, -1, -1, false, {on(0), on(0)}, {}, 1},
    {"EmptyTextLogsSizeZero", "", -1000, -1, -1, false, {on(1)}, {{LOG_INFO, ""}}, 1},
    {"SeverityZeroIsCritical", "crit", -1000, 0, -1, false, {on(1)}, {{LOG_CRITICAL, "crit"}}, 1},
    {"SeverityThreeIsDebug", "dbg", -1000, 3, -1, false, {on(1)}, {{LOG_DEBUG, "dbg"}}, 1},
    {"SeverityLowEightBits", "low", -1000, 0x101, -1, false, {on(1)}, {{LOG_WARNING, "low"}}, 1},
    {"SeverityAboveThreeLogsNowhere", "lost", -1000, 4, -1, false, {on(1)}, {}, 1},
    {"LongestTextWhole", long_text, -1000, -1, -1, false, {on(1)}, {{LOG_INFO, long_text}}, 1},
    {"OnlyTheCurrentCharacters", "abcdef", 3, -1, -1, false, {on(1)}, {{LOG_INFO, "abc"}}, 1},
    // Only a forced length byte can exceed 126: the cell's 126 characters are logged.
    {"LengthAboveMaxLogsTheCell", long_text, 127, -1, -1, false, {on(1)}, {{LOG_INFO, long_text}}, 1},
    // A negative length byte becomes a huge size, refused by the log.
    {"NegativeLengthRefused", "neg", -1, -1, -1, false, {on(1)}, {{LOG_CRITICAL, too_big_notice}}, 1},
    {"SendPrevForcedTrueNeverLogs", "quiet", -1000, -1, 1, false, {on(0), on(1), on(0), on(1)}, {}, 1},
    {"SendPrevForcedFalseLogsEveryCall", "loud", -1000, -1, 0, false, {on(1), on(1), on(0), on(1)},
     {{LOG_INFO, "loud"}, {LOG_INFO, "loud"}, {LOG_INFO, "loud"}}, 1},
    {"DisabledLogsNothing", "off", -1000, -1, -1, false, {off(0), off(1), off(1)}, {}, 0},
    {"DisabledKeepsEnoWhenForced", "off", -1000, -1, -1, true, {off(1)}, {}, 1},
    // SEND_PREV keeps its value while disabled: an edge seen across the gap logs once.
    {"EdgeAcrossDisabledGapLogs", "gap", -1000, -1, -1, false, {on(0), off(1), on(1), on(1)}, {{LOG_INFO, "gap"}},
     1},
    {"PulseWhileDisabledLost", "pulse", -1000, -1, -1, false, {on(0), off(1), off(0), on(0)}, {}, 1},
    {"HeldAcrossDisabledGapNoRelog", "held", -1000, -1, -1, false, {on(1), off(1), on(1)}, {{LOG_INFO, "held"}}, 1},
};

// Failures name the case, not its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LoggerBlock : public testing::TestWithParam<Case> {};

TEST_P(LoggerBlock, Case) {
    const Case &c = GetParam();
    LOGGER fb;
    // LOGGER_init__ without retain leaves the flags bytes as they were, so they have to start at
    // zero or a stray force bit could hold a variable.
    std::memset(&fb, 0, sizeof(fb));
    LOGGER_init__(&fb, 0);

    iec::STRING text{};
    // The whole text is copied even when a shorter length is forced, so "abcdef" with length 3
    // shows whether the block stops at "abc". Nothing here checks the fit: a row's text must not
    // exceed the body.
    std::memcpy(text.body, c.text.data(), c.text.size());
    text.len = static_cast<int8_t>(c.length != -1000 ? c.length : static_cast<int>(c.text.size()));
    fb.TEXT.value = text;
    if (c.severity >= 0) fb.SEVERITY.value = c.severity;
    // This has to follow LOGGER_init__, which sets SEND_PREV back to 0.
    if (c.send_prev_forced >= 0) {
        fb.SEND_PREV.value = static_cast<iec::BOOL>(c.send_prev_forced);
        fb.SEND_PREV.flags |= VAR_FLAG_FORCE;
    }
    // The value stays at the initial 1, which a disabled call would otherwise turn to 0.
    if (c.eno_forced) fb.ENO.flags |= VAR_FLAG_FORCE;

    // The same instance serves all steps, so SEND_PREV carries from call to call. Sends of 1, 0,
    // 1, 1, 0 therefore log at the first and third call.
    for (const Step &s : c.steps) {
        fb.EN.value = s.en;
        fb.SEND.value = s.send;
        LOGGER_body__(&fb);
    }

    EXPECT_EQ(fb.ENO.value, c.eno_after);
    if (c.send_prev_forced >= 0) {
        EXPECT_EQ(fb.SEND_PREV.value, c.send_prev_forced) << "forced SEND_PREV changed";
    }

    std::vector<Logged> got;
    // Every level is read, not just the expected one, so a message that lands on a wrong level
    // shows up too.
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        for (uint32_t n = 0; n < GetLogCount(level); ++n) {
            char buf[256];
            uint32_t tick = 0;
            int32_t sec = 0, nsec = 0;
            uint32_t size = GetLogMessage(level, n, buf, sizeof(buf), &tick, &sec, &nsec);
            // The text is built from the returned size, not up to a zero byte. An empty message
            // thus still adds an entry, which tells it from no message at all.
            got.push_back({level, std::string(buf, size)});
        }
    }
    // A mismatch must end the test here, since the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), c.logged.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The plus turns the uint8_t into an int, so a failure prints a number instead of a
        // character.
        EXPECT_EQ(+got[i].level, +c.logged[i].level) << "message " << i;
        EXPECT_EQ(got[i].text, c.logged[i].text) << "message " << i;
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LoggerBlock, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The initial values whatever the record held; retain adds VAR_FLAG_RETAIN to
// every flags byte, no retain leaves them as they were.
TEST(LoggerInit, InitialValuesAndRetainFlags) {
    for (iec::BOOL retain : {iec::BOOL{0}, iec::BOOL{1}}) {
        SCOPED_TRACE(testing::Message() << "retain " << +retain);
        LOGGER fb;
        // The pattern differs from every initial value, so a field that the init skips is noticed.
        std::memset(&fb, 0x5A, sizeof(fb));
        // A known flag other than VAR_FLAG_RETAIN shows both that old bits survive and that the
        // retain bit is added only on request.
        for (uint8_t *flags : {&fb.EN.flags, &fb.ENO.flags, &fb.SEND.flags, &fb.TEXT.flags, &fb.SEVERITY.flags,
                               &fb.SEND_PREV.flags})
            *flags = VAR_FLAG_DEBUG;
        LOGGER_init__(&fb, retain);

        EXPECT_EQ(fb.EN.value, 1);
        EXPECT_EQ(fb.ENO.value, 1);
        EXPECT_EQ(fb.SEND.value, 0);
        iec::STRING empty{};
        // Comparing the whole STRING also catches pattern bytes left behind the zero length.
        EXPECT_EQ(std::memcmp(&fb.TEXT.value, &empty, sizeof(empty)), 0) << "TEXT not all zero";
        EXPECT_EQ(fb.SEVERITY.value, LOG_INFO);
        EXPECT_EQ(fb.SEND_PREV.value, 0);
        const uint8_t want = retain ? VAR_FLAG_DEBUG | VAR_FLAG_RETAIN : VAR_FLAG_DEBUG;
        for (uint8_t flags :
             {fb.EN.flags, fb.ENO.flags, fb.SEND.flags, fb.TEXT.flags, fb.SEVERITY.flags, fb.SEND_PREV.flags})
            EXPECT_EQ(flags, want);
    }
}

}  // namespace
