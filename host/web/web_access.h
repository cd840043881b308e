// web_access.h - who may talk to the web front end.
//
// Every /api call carries the token: `Authorization: Bearer TOKEN`, or the
// session cookie that `GET /?token=TOKEN` sets. The token is made at start
// unless the user gives one; secrets are compared in constant time and never
// logged. Requests whose Host header names anything but the bound address,
// localhost or a name given with --web-host are refused, so that a page of
// another site cannot reach the PLC through the user's browser (DNS
// rebinding); an Origin must be one this server serves, scheme, host and port
// alike (a page on another local port is another site).
//
// The cookie carries a session id, never the token: a random nonce and the
// server's HMAC-SHA-256 of it under a key derived from the token
// (libsodium), so that nobody without the token can make one, while a page
// left open keeps working across a restart of plc-host with the same
// --web-token. Each session has a CSRF token of its own (another HMAC of its
// nonce) that the page sends in a header; a page of another site can make
// the browser send the cookie, but can neither read nor send that header.
//
// Pure functions and one immutable object: any thread, never blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::web {

// 32 random bytes as 64 hex digits, from the system's random source.
std::string random_secret();

// Equal texts, in time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b);

// The name part of a Host header: "127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:80" -> "::1", "Localhost" -> "localhost" (names compare without case).
std::string host_name_of(std::string_view host_header);

// The value of cookie `name` in a Cookie header, if there.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The token of an "Authorization: Bearer TOKEN" header, if it is one.
std::optional<std::string> bearer_token(std::string_view authorization);

inline constexpr std::string_view session_cookie = "plc_host_session";
// The header in which the page sends its session's CSRF token.
inline constexpr std::string_view csrf_header = "X-CSRF-Token";

// Who a request is, by its credentials.
struct Authentication {
    enum class By { nobody, bearer, session } by = By::nobody;
    std::string session_id;  // By::session: the cookie's session
    std::string csrf_token;  // By::session: the token its state-changing requests must carry
    explicit operator bool() const { return by != By::nobody; }
};

class Access {
public:
    // `bound_address` and `port` are where the server listens; `extra_hosts`
    // the names of --web-host.
    Access(std::string token, std::string bound_address, std::vector<std::string> extra_hosts, int port = 80);

    // Host header acceptable (a missing one is not).
    bool host_allowed(std::string_view host_header) const;
    // An Origin header, when a browser sends one, must be exactly an origin
    // this server serves: "http://" + an allowed host + ":" + its port (the
    // port may be left out when it is 80). "null" and every other scheme are not.
    bool origin_allowed(std::string_view origin) const;
    // A Bearer token, else the session cookie; a wrong Bearer header is not
    // saved by a right cookie.
    Authentication authenticate(std::string_view authorization, std::string_view cookie_header) const;
    bool authorised(std::string_view authorization, std::string_view cookie_header) const {
        return static_cast<bool>(authenticate(authorization, cookie_header));
    }
    bool token_matches(std::string_view token) const { return same_secret(token, token_); }
    // Opens a session: the Set-Cookie value that carries its id (HttpOnly,
    // SameSite=Strict, Path=/).
    std::string session_cookie_header() const;

private:
    std::string mac(std::string_view purpose, std::string_view nonce) const;

    std::string token_;
    std::array<uint8_t, 32> key_{};  // SHA-256 of the token
    std::vector<std::string> hosts_;
    int port_;
};

}  // namespace host::web
