// Failed logins: the growing delay, the lock-out, by address and by name.
#include <gtest/gtest.h>

#include "login_limits.h"

namespace {

using host::LoginLimits;
using namespace std::chrono_literals;

TEST(LoginLimits, DelayGrowsThenLocksOutForAMinute) {
    // After n failures, each waited out exactly, the next attempt must wait:
    const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 60s, 60s};
    for (int n = 1; n <= 6; ++n) {
        LoginLimits limits;
        auto t = LoginLimits::Clock::time_point{} + 1h;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(limits.attempt("192.0.2.1", "alice", t), 0s) << n << " " << i;  // checked, failed
            if (i + 1 < n) t += waits[i];
        }
        EXPECT_EQ(limits.attempt("192.0.2.1", "alice", t), waits[n - 1]) << n;
    }
}

TEST(LoginLimits, RefusedAttemptsCountOnlyAgainstWhatWaits) {
    LoginLimits limits;
    const auto t = LoginLimits::Clock::time_point{} + 1h;
    // Five quick guesses from one address at one name: the first is checked,
    // the others refused, and the fifth failure locks both out.
    EXPECT_EQ(limits.attempt("192.0.2.1", "dave", t), 0s);
    for (int i = 0; i < 4; ++i) EXPECT_GT(limits.attempt("192.0.2.1", "dave", t), 0s);
    EXPECT_EQ(limits.attempt("192.0.2.1", "dave", t + 10s), 50s);
    EXPECT_GT(limits.attempt("192.0.2.7", "dave", t + 10s), 0s) << "the name is locked from anywhere";
    EXPECT_GT(limits.attempt("192.0.2.1", "alice", t + 10s), 0s) << "the address is locked for any name";
    // ...but those refusals did not count against alice or 192.0.2.7.
    EXPECT_EQ(limits.attempt("192.0.2.8", "alice", t + 10s), 0s);
    limits.succeeded("192.0.2.8", "alice");
    EXPECT_EQ(limits.attempt("192.0.2.7", "bob", t + 10s), 0s);
}

TEST(LoginLimits, SuccessClearsAndOldFailuresAreForgotten) {
    LoginLimits limits;
    auto t = LoginLimits::Clock::time_point{} + 1h;
    EXPECT_EQ(limits.attempt("192.0.2.1", "alice", t), 0s);
    limits.succeeded("192.0.2.1", "alice");
    EXPECT_EQ(limits.attempt("192.0.2.1", "alice", t), 0s) << "a success leaves no delay";
    for (int i = 0; i < 5; ++i) limits.attempt("192.0.2.1", "alice", t);
    EXPECT_EQ(limits.attempt("192.0.2.1", "alice", t + 30s), 30s);
    t += LoginLimits::forget_after + 1min;
    EXPECT_EQ(limits.attempt("192.0.2.1", "alice", t), 0s);
    EXPECT_EQ(limits.attempt("192.0.2.1", "alice", t), 1s) << "counted from one again";
}

TEST(LoginLimits, WithoutAnAddressByNameAlone) {
    // A front end that cannot tell where attempts come from: one name's
    // failures never hold up another name.
    LoginLimits limits;
    const auto t = LoginLimits::Clock::time_point{} + 1h;
    for (int i = 0; i < 5; ++i) limits.attempt("", "mallory", t);
    EXPECT_GT(limits.attempt("", "mallory", t + 1s), 0s);
    EXPECT_EQ(limits.attempt("", "alice", t + 1s), 0s) << "no shared empty address";
    EXPECT_EQ(limits.attempt("192.0.2.1", "bob", t + 1s), 0s);
}

TEST(LoginLimits, TablesStayBounded) {
    LoginLimits limits;
    const auto t = LoginLimits::Clock::time_point{} + 1h;
    auto key = [](std::size_t i) {
        std::string k = std::to_string(i);
        k.insert(0, "peer-");
        return k;
    };
    for (std::size_t i = 0; i < LoginLimits::max_entries + 10; ++i)
        limits.attempt(key(i), key(i), t + std::chrono::milliseconds(i));
    // The newest are kept: the last address still waits.
    const auto last = t + std::chrono::milliseconds(LoginLimits::max_entries + 9);
    EXPECT_GT(limits.attempt(key(LoginLimits::max_entries + 9), "x", last + 500ms), 0s);
}

}  // namespace
