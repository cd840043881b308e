// web_gateway_login.h - the private feed's way for a gateway to check a
// user: `POST /api/feed/login` {"user": "...", "password": "..."} answers
// 200 {"user", "role"} or 401, checked against plc-host's users file and
// recorded as every login is (login.h). Only the private feed routes it
// (loopback peers with the feed's token, web_gateway_feed.h).
//
// Failed logins are slowed down as the web's are (login_limits.h): per
// name, and per address of the gateway's client when the gateway names it
// ("address" in the request), with the same growing delay and lock-out; a
// refused attempt is answered 429 with Retry-After and recorded, the
// password not even checked. The changes a gateway then makes under
// "opcua USER" get that user's role from the same file (`role_of`).
//
// Threads: any worker thread; the limits are under their own lock, the
// Argon2id check and the record run outside it.
#pragma once

#include <optional>
#include <string>

#include "login_limits.h"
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
    // `users`: loaded, read-only, outlives this object; nullptr or empty:
    // no users file, the gateway checks its own configured user.
    explicit GatewayLogin(const UserStore *users) : users_(users) {}

    bool has_users() const;
    // The role of a user the gateway names; nothing for a name the users
    // file does not hold. Without users: engineer (the gateway's own user).
    std::optional<Role> role_of(const std::string &user) const;

    void handle(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime);

private:
    const UserStore *users_;
    LoginLimits limits_;
};

}  // namespace host::web
