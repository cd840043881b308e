// Credentials in MQTT commands: the payload's two forms taken apart, and the
// origin a command acts with for each kind of credential, right or wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "host_runtime.h"
#include "mqtt_credentials.h"
#include "temp_workdir.h"

namespace {

using host::mqtt::CommandText;
using namespace std::chrono_literals;
using host::mqtt::split_credentials;

// A view, not a copy: the string has to outlive the span. The calls below use it within one full
// expression, so even a temporary string lives long enough.
std::span<const uint8_t> bytes(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Runs each payload through split_credentials and checks either the parts taken out or a piece of
// the error. A payload that is not the JSON form passes through unchanged, blanks included, while
// a JSON value comes out as literal text: true becomes TRUE and -5 becomes "-5". A missing value
// gives an empty text, which is not an error at this stage.
TEST(MqttCredentials, PayloadsAreALiteralOrTheJsonFormAndBadOnesNeverRepeatTheSecret) {
    struct Case {
        std::string payload;
        bool ok;
        std::string text, key, user;  // ok: what is taken out; else `text` is in the error
    } cases[] = {
        {"TRUE", true, "TRUE", "", ""},
        {" T#2s\n", true, " T#2s\n", "", ""},  // as before: parse_command trims it
        {"", true, "", "", ""},
        {R"({"value": "T#2s", "key": "3f9a01c2.s3cret-word"})", true, "T#2s", "3f9a01c2.s3cret-word", ""},
        {R"( {"value": true, "user": "alice", "password": "s3cret-word"})", true, "TRUE", "", "alice"},
        {R"({"value": -5, "key": "3f9a01c2.s3cret-word"})", true, "-5", "3f9a01c2.s3cret-word", ""},
        {R"({"key": "3f9a01c2.s3cret-word"})", true, "", "3f9a01c2.s3cret-word", ""},
        {R"({"value": "TRUE"})", true, "TRUE", "", ""},
        {R"({"value": 1.5, "key": "3f9a01c2.s3cret-word"})", false, "\"value\" must be", "", ""},
        {R"({"value": "TRUE", "token": "s3cret-word"})", false, "unknown field \"token\"", "", ""},
        {R"({"key": "a.s3cret-word", "user": "alice", "password": "s3cret-word"})", false, "not both", "", ""},
        {R"({"user": "alice"})", false, "go together", "", ""},
        {R"({"password": "s3cret-word"})", false, "go together", "", ""},
        {R"({"key": ""})", false, "\"key\" is empty", "", ""},
        {R"({"key": 5})", false, "\"key\" must be a string", "", ""},
        {R"({"value": "TRUE", "password": "s3cret-word)", false, "not a JSON object", "", ""},
        {"{\"key\": \"" + std::string(2000, 'a') + "\"}", false, "longer than 1024 bytes", "", ""},
    };
    for (const Case &c : cases) {
        // Cut to 80 characters, because one payload holds a key of 2000.
        SCOPED_TRACE(c.payload.substr(0, 80));
        CommandText out;
        std::string error;
        EXPECT_EQ(split_credentials(bytes(c.payload), out, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(out.text, c.text);
            // Credentials are present exactly when a key or a user was given. {"value": "TRUE"} is
            // the JSON form without any, so it has to look the same as a bare TRUE.
            EXPECT_EQ(out.credentials.has_value(), !c.key.empty() || !c.user.empty());
            if (out.credentials) {
                EXPECT_EQ(out.credentials->key, c.key);
                EXPECT_EQ(out.credentials->user, c.user);
            }
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            // The passwords and keys in the failing cases that must not leak share the piece
            // "s3cret", so one search covers them. The unterminated JSON case matters here: an
            // error that quoted the text it could not parse would give the password away.
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        }
    }
}

#if defined(PLC_HOST_HAVE_AUDIT)

// Keeps each audit event in memory, so that a test can count the records and look at the last one.
// Returning true tells the caller that the event was recorded.
class Recorded final : public host::AuditSink {
public:
    bool record(host::AuditEvent event, std::string &) override {
        std::lock_guard lock(m);
        events.push_back(std::move(event));
        return true;
    }
    std::mutex m;
    std::vector<host::AuditEvent> events;
};

// Asks CommandAuthority for the origin of the same command under different credentials. An
// accepted command gets a name and a role and adds no audit record; a refused one gets a forbidden
// result and adds exactly one.
TEST(MqttCredentials, ACommandActsWithItsUsersRoleAndWrongOrMissingCredentialsAreRefusedAndRecorded) {
    using host::Role;
    using host::mqtt::CommandAuthority;
    using host::mqtt::Credentials;
    plc_test::TempWorkdir dir;
    const std::string file = (dir.path() / "users.toml").string();
    host::UserStore users;
    std::string error;
    ASSERT_TRUE(users.add("alice", Role::engineer, "alice-pass-0001", error)) << error;
    ASSERT_TRUE(users.add("bob", Role::viewer, "bob-pass-00002", error)) << error;
    // The full key is needed below. Its first 8 characters are the id, followed by a dot and the
    // secret, so substr(0, 8) is the id alone and substr(0, 9) the id with its dot.
    const auto key = users.add_key("alice", error);
    ASSERT_TRUE(key) << error;
    // The users reach both authorities through this file, so it has to be saved before load_users
    // is called on it.
    ASSERT_TRUE(users.save(file, error)) << error;

    host::HostRuntime runtime(host::RuntimeOptions{});  // not started: only its audit trail is used
    Recorded sink;
    runtime.set_audit(&sink);
    // The command being attempted. A refusal copies its action, variable and value into the audit
    // record, which the loop below checks field by field.
    host::AuditEvent what;
    what.action = "force";
    what.variable = "FLIP";
    what.new_value = "TRUE";
    // The two differ only in the last argument, whether credentials are required. Without any, the
    // first falls back to the viewer role passed here and the second refuses.
    CommandAuthority open(runtime, Role::viewer, false), strict(runtime, Role::viewer, true);
    ASSERT_TRUE(open.load_users(file, error)) << error;
    ASSERT_TRUE(strict.load_users(file, error)) << error;

    // The limiter's clock, stepped by the cases.
    const auto t0 = host::LoginLimits::Clock::now();
    // The order of the cases matters: they share the state of one strict authority, so the wrong
    // password for alice at 0 ms is what makes her right one fail at 500 ms. Moving or removing a
    // case can change the outcome of later ones.
    struct Case {
        const char *what;
        CommandAuthority *authority;
        std::optional<Credentials> credentials;
        // Handed to origin() as the current time, so the waits pass without sleeping. At 500 ms
        // half of the one-second wait is left, and the answer gives it as 1 s.
        std::chrono::milliseconds at;  // after t0
        std::string who;               // empty: refused
        Role role;
        std::string refusal;   // in the answer
        std::string recorded;  // the start of the audit record's result
    } cases[] = {
        {"none, not required: the MQTT role", &open, std::nullopt, 0ms, "mqtt", Role::viewer, "", ""},
        {"none, required", &strict, std::nullopt, 0ms, "", Role::viewer, "with a user's credentials only",
         "refused: no credentials"},
        {"alice's key", &strict, Credentials{*key, "", ""}, 0ms, "mqtt alice", Role::engineer, "", ""},
        {"bob's password", &strict, Credentials{"", "bob", "bob-pass-00002"}, 0ms, "mqtt bob", Role::viewer, "", ""},
        {"an unknown user", &strict, Credentials{"", "mallory", "alice-pass-0001"}, 0ms, "", Role::viewer,
         "wrong name or password", "refused: wrong name or password (user mallory)"},
        {"a wrong password", &strict, Credentials{"", "alice", "not-her-pass"}, 0ms, "", Role::viewer,
         "wrong name or password", "refused: wrong name or password (user alice)"},
        // Within the second the failure costs, the right password waits...
        {"her password too soon after", &strict, Credentials{"", "alice", "alice-pass-0001"}, 500ms, "", Role::viewer,
         "too many failed attempts for this user: try again in 1 s",
         "refused: too many failed attempts (user alice), wait 1 s"},
        // ... another name does not; after it, it works.
        {"bob's password meanwhile", &strict, Credentials{"", "bob", "bob-pass-00002"}, 600ms, "mqtt bob", Role::viewer,
         "", ""},
        {"her password after the wait", &strict, Credentials{"", "alice", "alice-pass-0001"}, 3000ms, "mqtt alice",
         Role::engineer, "", ""},
        // Keys are not slowed down: a wrong one costs its id's program nothing.
        {"a wrong key with alice's key id", &strict, Credentials{key->substr(0, 9) + std::string(64, '0'), "", ""}, 3000ms,
         "", Role::viewer, "wrong API key", "refused: wrong API key " + key->substr(0, 8)},
        {"alice's key at once", &strict, Credentials{*key, "", ""}, 3000ms, "mqtt alice", Role::engineer, "", ""},
        {"a secret without a key id", &strict, Credentials{"00112233445566778899", "", ""}, 3000ms, "", Role::viewer,
         "wrong API key", "refused: wrong API key without an id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The sink keeps its events across cases, so each case compares with the count from before
        // its own call.
        const std::size_t before = sink.events.size();
        host::CommandResult refusal;
        const auto origin = c.authority->origin(c.credentials, what, refusal, t0 + c.at);
        if (!c.who.empty()) {
            ASSERT_TRUE(origin) << refusal.text;
            EXPECT_EQ(origin->who, c.who);
            EXPECT_EQ(origin->role, c.role);
            EXPECT_EQ(sink.events.size(), before) << "the command itself is recorded when it acts";
            continue;
        }
        ASSERT_FALSE(origin);
        EXPECT_EQ(refusal.status, host::Status::forbidden);
        EXPECT_NE(refusal.text.find(c.refusal), std::string::npos) << refusal.text;
        ASSERT_EQ(sink.events.size(), before + 1);
        const host::AuditEvent &e = sink.events.back();
        // The record stays under plain "mqtt" even when a user name was sent, because that name
        // was not proven. It appears only in the result text, as in "(user alice)".
        EXPECT_EQ(e.who, "mqtt");
        EXPECT_EQ(e.front_end, "mqtt");
        EXPECT_EQ(e.action, "force");
        EXPECT_EQ(e.variable, "FLIP");
        EXPECT_EQ(e.new_value, "TRUE");
        // rfind with position 0 can match only at the start, so this is a prefix test; the result
        // may go on after the expected text.
        EXPECT_EQ(e.result.rfind(c.recorded, 0), 0u) << e.result;
        // Neither the answer to the client nor the audit record may repeat a password or the
        // secret part of a key. The id of a wrong key may be recorded, and is expected above. The
        // last entry is the beginning of the secret sent without an id.
        for (const std::string &secret : {std::string("alice-pass-0001"), std::string("not-her-pass"), std::string(64, '0'),
                                          std::string(64, '1'), std::string("0011223344")})
            EXPECT_EQ((refusal.text + e.result).find(secret), std::string::npos) << secret;
    }
}

// Credentials are optional for this authority, yet sending some that cannot be checked is refused.
// Falling back to the operator role would let a command with a made-up name act as if it had sent
// none.
TEST(MqttCredentials, CredentialsWithoutUsersAreRefused) {
    host::HostRuntime runtime(host::RuntimeOptions{});
    host::mqtt::CommandAuthority authority(runtime, host::Role::operator_role, false);
    plc_test::TempWorkdir dir;
    std::string error;
    // Loading succeeds when the file does not exist, so a true result does not mean that there are
    // users; has_users() tells.
    ASSERT_TRUE(authority.load_users((dir.path() / "users.toml").string(), error)) << "a missing file: no users";
    EXPECT_FALSE(authority.has_users());
    host::CommandResult refusal;
    EXPECT_FALSE(authority.origin(host::mqtt::Credentials{"", "alice", "alice-pass-0001"}, {}, refusal));
    EXPECT_NE(refusal.text.find("no users are set up here"), std::string::npos) << refusal.text;
}

#endif  // PLC_HOST_HAVE_AUDIT

}  // namespace
