// plc-host's system seam: the wildcard match of `vars PATTERN` (fnmatch on
// POSIX, the host's own matcher on Windows: both must agree on * and ?) and
// the command input's wake-up, which must end a wait whatever standard input
// is.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "host_platform.h"

namespace {

struct WildcardCase {
    const char *pattern, *text;
    bool matches;
};

TEST(HostPlatform, WildcardMatchTakesStarAndQuestionMark) {
    const WildcardCase cases[] = {
        {"OUT_?", "OUT_A", true},
        {"OUT_?", "OUT_AB", false},
        {"OUT_?", "OUT_", false},
        {"T*N*", "TOF1.EN", true},
        {"T*N*", "TOF1.NOW", true},
        {"T*N*", "TOF1.PT", false},
        {"*", "", true},
        {"*", "FLIP", true},
        {"", "FLIP", false},
        {"*.ENO", "TOF2.ENO", true},
        {"*.ENO", "TOF2.EN", false},
        {"F*P", "FLIP", true},
        {"F*P", "FLIPS", false},
        {"*A*A*", "BANANA", true},
        {"*A*A*A*A", "BANANA", false},
        {"??", "AB", true},
        {"??", "A", false},
        {"FLIP", "FLIP", true},
        {"FLIP", "FLOP", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host::platform::wildcard_match(c.pattern, c.text), c.matches)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

TEST(HostPlatform, AWakeUpEndsTheCommandInputsWait) {
    host::platform::CommandInputWait input;
    ASSERT_TRUE(input.open());
    EXPECT_TRUE(input.wake());  // nobody reads: the waiter comes back at once
    // Bounded: a wait that ignored the wake-up would hang on a terminal or
    // an open pipe.
    auto waited = std::async(std::launch::async, [&] { return input.wait(); });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    // And it stays ended.
    EXPECT_FALSE(input.wait());
    input.close();
}

// The default --lib is found from the program's own file.
TEST(HostPlatform, TheProgramFindsItsOwnFile) {
    auto self = host::platform::executable_path();
    EXPECT_EQ(self.filename().string().rfind("unit_tests", 0), 0u) << self.string();
}

}  // namespace
