// The web front end's access checks: Host names, tokens, cookies.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "users.h"
#include "web_access.h"

namespace {

using namespace host::web;

TEST(WebAccess, HostNameOfAHostHeader) {
    const struct {
        const char *header, *name;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"},   {"LocalHost:80", "localhost"},
        {"localhost.", "localhost"},      {"[::1]:8080", "::1"},         {"[::1]", "::1"},
        {" plc.example ", "plc.example"}, {"::1", ""},                   {"[::1", ""},
        {"[::1]x", ""},                   {"", ""},
    };
    for (auto &c : cases) EXPECT_EQ(host_name_of(c.header), c.name) << c.header;
}

TEST(WebAccess, HostAllowedOnlyForTheBoundAddressLocalhostAndGivenNames) {
    Access a("0123456789abcdef0123", "127.0.0.1", {"plc.example"}, 8080);
    for (const char *ok : {"127.0.0.1:8080", "localhost", "LOCALHOST:1", "plc.example:8080", "PLC.example"})
        EXPECT_TRUE(a.host_allowed(ok)) << ok;
    for (const char *bad : {"", "evil.example", "127.0.0.1.evil.example", "localhost.evil.example", "127.0.0.2",
                            "plc.example.evil", "[::1]"})
        EXPECT_FALSE(a.host_allowed(bad)) << bad;
    Access v6("0123456789abcdef0123", "::1", {});
    EXPECT_TRUE(v6.host_allowed("[::1]:8080"));
    EXPECT_FALSE(v6.host_allowed("127.0.0.1"));
}

TEST(WebAccess, OriginMustBeExactlyAServedOrigin) {
    Access a("0123456789abcdef0123", "127.0.0.1", {"plc.example"}, 8080);
    for (const char *ok : {"http://127.0.0.1:8080", "http://localhost:8080", "HTTP://LOCALHOST:8080", "http://plc.example:8080"})
        EXPECT_TRUE(a.origin_allowed(ok)) << ok;
    // Another port or scheme is another site, even on this machine.
    for (const char *bad : {"http://127.0.0.1:1", "http://127.0.0.1", "http://localhost:80800", "javascript://localhost:8080",
                            "https://127.0.0.1:8080", "file://", "null", "", "http://evil.example:8080",
                            "http://localhost:8080/", "http://user@localhost:8080", "http://127.0.0.1:8080x", "http://:8080"})
        EXPECT_FALSE(a.origin_allowed(bad)) << bad;
    Access v6("0123456789abcdef0123", "::1", {}, 80);
    EXPECT_TRUE(v6.origin_allowed("http://[::1]"));
    EXPECT_TRUE(v6.origin_allowed("http://[::1]:80"));
    EXPECT_FALSE(v6.origin_allowed("http://[::1]:8080"));
}

TEST(WebAccess, TokenByBearerHeaderOrSessionCookie) {
    const std::string token = "0123456789abcdef0123";
    Access a(token, "127.0.0.1", {});
    EXPECT_TRUE(a.authorised("Bearer " + token, ""));
    EXPECT_TRUE(a.authorised("bearer  " + token + " ", ""));
    EXPECT_FALSE(a.authorised("Bearer " + token + "4", ""));
    EXPECT_FALSE(a.authorised("Bearer " + token.substr(1), ""));
    EXPECT_FALSE(a.authorised("Basic " + token, ""));
    EXPECT_FALSE(a.authorised("Bearer ", ""));
    EXPECT_FALSE(a.authorised("", ""));
    // The cookie the page's address sets opens the API; another does not.
    const std::string set = a.session_cookie_header();
    const std::string cookie = set.substr(0, set.find(';'));
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    EXPECT_TRUE(a.authorised("", "theme=dark; " + cookie));
    EXPECT_FALSE(a.authorised("", cookie + "x"));
    EXPECT_FALSE(a.authorised("", "other=" + token));
    // A wrong bearer header is not saved by a right cookie: the header decides.
    EXPECT_FALSE(a.authorised("Bearer wrong", cookie));
    // The cookie carries a session id of the server's, never the token; each
    // session has a CSRF token of its own.
    EXPECT_EQ(set.find(token), std::string::npos);
    EXPECT_FALSE(a.authorised("", std::string(session_cookie).append(1, '=').append(token)));
    const Authentication one = a.authenticate("", cookie);
    EXPECT_EQ(one.by, Authentication::By::session);
    EXPECT_EQ(one.csrf_token.size(), 64u);
    const std::string set2 = a.session_cookie_header();
    const Authentication two = a.authenticate("", set2.substr(0, set2.find(';')));
    EXPECT_NE(one.session_id, two.session_id);
    EXPECT_NE(one.csrf_token, two.csrf_token);
    EXPECT_TRUE(a.authenticate("Bearer " + token, cookie).csrf_token.empty());
}

TEST(WebAccess, SessionIsSignedByTheTokenAndSurvivesARestartWithIt) {
    Access a("0123456789abcdef0123", "127.0.0.1", {});
    const std::string set = a.session_cookie_header();
    const std::string cookie = set.substr(0, set.find(';'));
    // Another server with the same token knows it (a restart); one with
    // another token does not, and an altered id is no session.
    EXPECT_EQ(Access("0123456789abcdef0123", "127.0.0.1", {}).authenticate("", cookie).csrf_token,
              a.authenticate("", cookie).csrf_token);
    EXPECT_FALSE(Access("0123456789abcdef0124", "127.0.0.1", {}).authorised("", cookie));
    std::string altered = cookie;
    altered[std::string(session_cookie).size() + 1] ^= 1;  // the nonce's first digit
    EXPECT_FALSE(a.authorised("", altered));
    EXPECT_FALSE(a.authorised("", cookie.substr(0, cookie.find('.'))));
}

TEST(WebAccess, SecretsAndCookies) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    EXPECT_FALSE(same_secret("", ""));  // no token is never a match
    const std::string s1 = random_secret(), s2 = random_secret();
    EXPECT_EQ(s1.size(), 64u);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(s1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(cookie_value("a=1; b = 2 ;c=3", "b"), "2");
    EXPECT_EQ(cookie_value("ab=1", "a"), std::nullopt);
    EXPECT_EQ(bearer_token("Bearer xyz"), "xyz");
    EXPECT_EQ(bearer_token("Bearerxyz"), std::nullopt);
}

#if defined(PLC_HOST_HAVE_AUDIT)
TEST(WebAccess, UserSessionsUnderTls) {
    // Users and no token: only a live session of a user lets in.
    Access a("", "127.0.0.1", {}, 8443, true);
    a.set_users(std::make_shared<host::UserStore>(), std::chrono::hours(1), std::chrono::hours(2));
    EXPECT_TRUE(a.origin_allowed("https://127.0.0.1:8443"));
    EXPECT_FALSE(a.origin_allowed("http://127.0.0.1:8443"));
    EXPECT_FALSE(a.token_matches(""));
    EXPECT_FALSE(a.authorised("Bearer ", ""));
    // A token-style session (signed, but no user's) is refused.
    const std::string forged = a.session_cookie_header();
    EXPECT_FALSE(a.authorised("", forged.substr(0, forged.find(';'))));
    std::string csrf;
    const std::string set = a.open_user_session("alice", host::Role::operator_role, csrf);
    for (const char *flag : {"; HttpOnly", "; SameSite=Strict", "; Secure", "; Path=/", "; Max-Age=7200"})
        EXPECT_NE(set.find(flag), std::string::npos) << flag << " in " << set;
    const std::string cookie = set.substr(0, set.find(';'));
    const Authentication who = a.authenticate("", cookie);
    EXPECT_EQ(who.by, Authentication::By::session);
    EXPECT_EQ(who.user, "alice");
    EXPECT_EQ(who.role, host::Role::operator_role);
    EXPECT_EQ(who.csrf_token, csrf);
    // A Bearer credential that is no token and no key is worth recording.
    EXPECT_TRUE(a.authenticate("Bearer 00000000.abc", "").bad_key);
    // Logged out: the cookie is worth nothing, and the answer clears it.
    const std::string cleared = a.close_session(who.session_id);
    EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos);
    EXPECT_FALSE(a.authorised("", cookie));
}

TEST(WebAccess, UserSessionsEndWhenIdleOrOld) {
    for (const auto &[idle, lifetime] : {std::pair{std::chrono::seconds(0), std::chrono::seconds(3600)},
                                         std::pair{std::chrono::seconds(3600), std::chrono::seconds(0)}}) {
        Access a("0123456789abcdef0123", "127.0.0.1", {});
        a.set_users(std::make_shared<host::UserStore>(), idle, lifetime);
        std::string csrf;
        const std::string set = a.open_user_session("bob", host::Role::viewer, csrf);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a clock step past a bound of 0
        EXPECT_FALSE(a.authorised("", set.substr(0, set.find(';')))) << idle.count() << " " << lifetime.count();
    }
}
#endif

}  // namespace
