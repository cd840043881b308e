// web_gateway_login.h - the private feed's way for a gateway to check a
// user: `POST /api/feed/login` {"user": "...", "password": "..."} answers
// 200 {"user", "role"} or 401, checked against plc-host's users file and
// recorded as every login is (login.h). Only the private feed routes it
// (loopback peers with the feed's token, web_gateway_feed.h).
//
// Failed logins are rate limited per user: after `max_failures` in a row the
// name is locked out for `lockout` (429, recorded, the password not even
// checked), so a client of the gateway cannot guess passwords at the speed
// of the feed. The changes a gateway then makes under "opcua USER" get that
// user's role from the same file (`role_of`).
//
// Threads: any worker thread; the failure counts are under a lock, the
// Argon2id check and the record run outside it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "roles.h"

namespace host {
class HostRuntime;
class UserStore;
}  // namespace host

namespace host::web {

struct HttpRequest;
struct HttpResponse;

class GatewayLogin {
public:
    static constexpr int max_failures = 5;
    static constexpr std::chrono::seconds lockout{60};
    using Clock = std::chrono::steady_clock;

    // `users`: loaded, read-only, outlives this object; nullptr or empty:
    // no users file, the gateway checks its own configured user.
    explicit GatewayLogin(const UserStore *users) : users_(users) {}

    bool has_users() const;
    // The role of a user the gateway names; nothing for a name the users
    // file does not hold. Without users: engineer (the gateway's own user).
    std::optional<Role> role_of(const std::string &user) const;

    void handle(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime);

    // The lock-out's bookkeeping, apart so that it is testable without a
    // clock of its own: whether `user` is locked now, and the outcome of one
    // attempt.
    bool locked(const std::string &user, Clock::time_point now);
    void attempt(const std::string &user, bool ok, Clock::time_point now);

private:
    struct Failures {
        int count = 0;
        Clock::time_point locked_until{};
    };
    const UserStore *users_;
    std::mutex mutex_;
    std::map<std::string, Failures> failures_;  // at most one entry per name tried; cleared on success
};

}  // namespace host::web
