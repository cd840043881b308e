// web_login.h - users' way into the web: the login form's POST /api/login
// (name and password in, a session cookie out), POST /api/logout, and what
// GET /api/session tells the page about who is logged in and what that
// user's role may do.
//
// Every attempt is recorded in the audit trail, ok or failed, as the core's
// login does (login.h), before it is answered; failed ones are slowed down per address and per name
// (login_limits.h) and answered 429 with Retry-After while they must
// wait. The password is never logged or recorded.
//
// Any worker thread; the limits and the sessions are under their own locks.
#pragma once

#include <memory>
#include <semaphore>

#include "web_access.h"
#include "web_http.h"
#include "login_limits.h"

namespace host {
class HostRuntime;
class UserStore;
}  // namespace host

namespace host::web {

class Logins {
public:
    Logins(HostRuntime &runtime, std::shared_ptr<const UserStore> users, Access &access);

    // POST /api/login {"name": "...", "password": "..."}.
    void login(const HttpRequest &req, HttpResponse &res);
    // An API key that matched nothing: recorded and slowed down like a
    // failed login; `res` gets the refusal (401, or 429 while it must wait).
    void bad_key(const HttpRequest &req, HttpResponse &res);

private:
    HostRuntime &runtime_;
    std::shared_ptr<const UserStore> users_;
    Access &access_;
    LoginLimits limits_;
    // Argon2id takes 64 MiB and tens of ms per check: two at once at most,
    // so that a burst of logins holds neither every worker nor the memory.
    std::counting_semaphore<2> checks_{2};
};

// The origin text of a request as the audit trail and refusals name it:
// "web alice 127.0.0.1:51000", or "web 127.0.0.1:51000" for the token.
std::string web_origin_text(const HttpRequest &req);

}  // namespace host::web
