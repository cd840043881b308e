// web_access.h - who may talk to the web front end.
//
// Every /api call carries the token: `Authorization: Bearer TOKEN`, or the
// session cookie that `GET /?token=TOKEN` sets. The token is made at start
// unless the user gives one; secrets are compared in constant time and never
// logged. Requests whose Host header names anything but the bound address,
// localhost or a name given with --web-host are refused, so that a page of
// another site cannot reach the PLC through the user's browser (DNS
// rebinding).
//
// Pure functions and one immutable object: any thread, never blocks.
#pragma once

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

class Access {
public:
    // `bound_address` is the address the server listens on; `extra_hosts` the
    // names of --web-host.
    Access(std::string token, std::string bound_address, std::vector<std::string> extra_hosts);

    // Host header acceptable (a missing one is not).
    bool host_allowed(std::string_view host_header) const;
    // An Origin header, when a browser sends one, must name an allowed host too.
    bool origin_allowed(std::string_view origin) const;
    // Bearer token or session cookie valid.
    bool authorised(std::string_view authorization, std::string_view cookie_header) const;
    bool token_matches(std::string_view token) const { return same_secret(token, token_); }
    // The Set-Cookie value that opens a session. The cookie carries the token
    // itself (HttpOnly, SameSite=Strict), so that a page left open keeps
    // working across a restart of plc-host with the same --web-token.
    std::string session_cookie_header() const;

private:
    std::string token_;
    std::vector<std::string> hosts_;
};

}  // namespace host::web
