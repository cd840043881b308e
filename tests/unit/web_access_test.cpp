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
    Access a("0123456789abcdef0123", "127.0.0.1", {"plc.example"});
    for (const char *ok : {"127.0.0.1:8080", "localhost", "LOCALHOST:1", "plc.example:8080", "PLC.example"})
        EXPECT_TRUE(a.host_allowed(ok)) << ok;
    for (const char *bad : {"", "evil.example", "127.0.0.1.evil.example", "localhost.evil.example", "127.0.0.2",
                            "plc.example.evil", "[::1]"})
        EXPECT_FALSE(a.host_allowed(bad)) << bad;
    Access v6("0123456789abcdef0123", "::1", {});
    EXPECT_TRUE(v6.host_allowed("[::1]:8080"));
    EXPECT_FALSE(v6.host_allowed("127.0.0.1"));
    EXPECT_TRUE(a.origin_allowed("http://127.0.0.1:8080"));
    EXPECT_TRUE(a.origin_allowed("http://localhost:8080/"));
    EXPECT_FALSE(a.origin_allowed("http://evil.example"));
    EXPECT_FALSE(a.origin_allowed("null"));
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
