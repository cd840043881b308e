// The web front end's access checks: Host names, tokens, cookies.
#include <gtest/gtest.h>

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
    EXPECT_FALSE(a.authorised("", std::string(session_cookie) + "=" + token));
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

}  // namespace
