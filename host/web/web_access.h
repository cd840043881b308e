// web_access.h - who may talk to the web front end.
//
// Every /api call carries the token: `Authorization: Bearer TOKEN`, or the
// session cookie that `GET /?token=TOKEN` sets. Once users are set up, a
// user's session (opened by the login, web_login.h; kept here, in memory,
// with its idle and fixed ends) or a user's API key as the Bearer token
// stand in its place, and the token is off unless given explicitly. The token is made at start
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
// Pure functions and one object whose users' sessions are under its lock:
// any thread, never blocks beyond that lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roles.h"

namespace host {
class UserStore;
}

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
    std::string user;        // the user logged in or owning the API key; empty: the single token
    Role role = Role::engineer;
    bool bad_key = false;    // a Bearer credential that matched nothing (worth recording)
    explicit operator bool() const { return by != By::nobody; }
};

class Access {
public:
    // `bound_address` and `port` are where the server listens; `extra_hosts`
    // the names of --web-host.
    // An empty `token` is no way in (users log in instead). `tls`: the
    // server speaks HTTPS (origins are https://, the cookie is Secure).
    Access(std::string token, std::string bound_address, std::vector<std::string> extra_hosts, int port = 80,
           bool tls = false);

    // Users log in (web_login.h) and use their API keys as Bearer tokens.
    // Their sessions are kept here: one ends `idle` after its last request
    // and `lifetime` after it began. Before the server starts.
    void set_users(std::shared_ptr<const UserStore> users, std::chrono::seconds idle, std::chrono::seconds lifetime);
    bool has_users() const { return users_ != nullptr; }
    bool has_token() const { return !token_.empty(); }

    // Host header acceptable (a missing one is not).
    bool host_allowed(std::string_view host_header) const;
    // An Origin header, when a browser sends one, must be exactly an origin
    // this server serves: "http://" + an allowed host + ":" + its port (the
    // port may be left out when it is 80). "null" and every other scheme are not.
    bool origin_allowed(std::string_view origin) const;
    // A Bearer token (the single token, or a user's API key), else the
    // session cookie; a wrong Bearer header is not saved by a right cookie.
    // A user's session is renewed by its use.
    Authentication authenticate(std::string_view authorization, std::string_view cookie_header);
    bool authorised(std::string_view authorization, std::string_view cookie_header) {
        return static_cast<bool>(authenticate(authorization, cookie_header));
    }
    bool token_matches(std::string_view token) const { return same_secret(token, token_); }
    // Opens a session of the single token: the Set-Cookie value that carries
    // its id (HttpOnly, SameSite=Strict, Path=/, Secure under TLS).
    std::string session_cookie_header() const;
    // Opens a session of a user who logged in; the Set-Cookie value, and
    // the session's CSRF token in `csrf`.
    std::string open_user_session(const std::string &user, Role role, std::string &csrf);
    // Logs a session out (its cookie is worth nothing from now on); the
    // Set-Cookie value that clears it.
    std::string close_session(const std::string &session_id);

private:
    using Clock = std::chrono::steady_clock;
    struct UserSession {
        std::string user;
        Role role;
        Clock::time_point began, last;
    };
    static constexpr std::size_t max_sessions = 1024;

    std::string mac(std::string_view purpose, std::string_view nonce) const;
    std::string cookie_attributes() const;

    std::string token_;
    std::array<uint8_t, 32> key_{};  // SHA-256 of the token, or random without one
    std::vector<std::string> hosts_;
    int port_;
    bool tls_;
    std::shared_ptr<const UserStore> users_;
    std::chrono::seconds idle_{0}, lifetime_{0};
    std::mutex sessions_mutex_;
    std::map<std::string, UserSession> sessions_;  // by nonce; under sessions_mutex_
};

}  // namespace host::web
