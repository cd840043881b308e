// login.cpp - authenticated and recorded ways in (login.h).
#include "login.h"

namespace host {

namespace {

// Both ways in share one path: the users file checks the credentials first, then this helper
// writes the outcome to the audit record and hands the same result back. A failed check still
// produces an event, and a good one is lost if the event cannot be stored.
std::optional<Authenticated> recorded(HostRuntime &runtime, const std::string &who, const std::string &action,
                                      const std::string &user, std::optional<Authenticated> found) {
    AuditEvent e;
    e.who = who;
    // Text before the first space, such as "web"; without a space, find gives npos and the whole
    // string is kept.
    e.front_end = who.substr(0, who.find(' '));
    e.action = action;
    e.variable = found ? found->user : user;  // the user the attempt names (never the secret)
    e.result = found ? "ok: " + std::string(role_name(found->role)) : "failed";
    std::string error;
    if (!runtime.record(std::move(e), error)) return std::nullopt;
    return found;
}

}  // namespace

std::optional<Authenticated> login(HostRuntime &runtime, const UserStore &users, const std::string &who,
                                   const std::string &user, const std::string &password) {
    return recorded(runtime, who, "login", user, users.authenticate(user, password));
}

std::optional<Authenticated> login_with_key(HostRuntime &runtime, const UserStore &users, const std::string &who,
                                            const std::string &key) {
    // No user name is known before the key matches, so a failed attempt is recorded with an empty
    // one.
    return recorded(runtime, who, "login with key", "", users.authenticate_key(key));
}

}  // namespace host
