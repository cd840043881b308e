// web_gateway_login.cpp - a gateway's user check on the private feed (web_gateway_login.h).
#include "web_gateway_login.h"

#include "host_runtime.h"
#include "web_gateway_feed.h"
#include "web_http.h"
#include "web_json.h"

#if defined(PLC_HOST_HAVE_AUDIT)
#include "login.h"
#include "users.h"
#endif

namespace host::web {

namespace {

void reply(HttpResponse &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Bounds a record never needs more than: a name as X-PLC-Origin takes it,
// a password as the gateway passes it on.
constexpr std::size_t max_password = 1024;
constexpr std::size_t max_address = 64;  // "[v6 address]:port" fits

}  // namespace

bool GatewayLogin::has_users() const {
#if defined(PLC_HOST_HAVE_AUDIT)
    return users_ && !users_->empty();
#else
    return false;
#endif
}

std::optional<Role> GatewayLogin::role_of(const std::string &user) const {
    if (!has_users()) return Role::engineer;
#if defined(PLC_HOST_HAVE_AUDIT)
    for (const UserEntry &u : users_->users())
        if (u.name == user) return u.role;
#else
    (void)user;
#endif
    return std::nullopt;
}

void GatewayLogin::handle(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    if (!has_users())
        return reply(res, 404, error_json("plc-host has no users file: the gateway checks its own [opcua] user"));
    const json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("user") || !j["user"].is_string() ||
        !j.contains("password") || !j["password"].is_string())
        return reply(res, 400, error_json("expected {\"user\": \"...\", \"password\": \"...\"}"));
    const std::string user = j["user"].get<std::string>();
    const std::string password = j["password"].get<std::string>();
    // Recorded as "opcua USER", as the changes the session then makes are: a
    // name unfit for that (web_gateway_feed.h) is nobody's.
    const std::optional<std::string> who = gateway_origin("opcua " + user);
    if (!who || password.size() > max_password) return reply(res, 401, error_json("wrong user name or password"));
#if defined(PLC_HOST_HAVE_AUDIT)
    // The gateway's client, as the gateway saw it: limited per address too.
    std::string address;
    if (j.contains("address") && j["address"].is_string() && j["address"].get<std::string>().size() <= max_address)
        address = "opcua " + j["address"].get<std::string>();
    const auto wait = limits_.attempt(address, user, LoginLimits::Clock::now());
    if (wait.count() > 0) {
        AuditEvent e;
        e.who = *who;
        e.front_end = "opcua";
        e.action = "login";
        e.variable = user;
        e.result = "refused: too many failed logins, wait " + std::to_string(wait.count()) + " s";
        std::string ignored;  // refused either way
        runtime.record(std::move(e), ignored);
        res.set_header("Retry-After", std::to_string(wait.count()));
        return reply(res, 429, error_json("too many failed logins for user '" + user + "' or from its address: try again in " +
                                          std::to_string(wait.count()) + " s"));
    }
    const std::optional<Authenticated> found = login(runtime, *users_, *who, user, password);
    if (!found) return reply(res, 401, error_json("wrong user name or password"));
    limits_.succeeded(address, user);
    reply(res, 200, {{"user", found->user}, {"role", std::string(role_name(found->role))}});
#else
    (void)runtime;
    reply(res, 404, error_json("plc-host is built without users"));
#endif
}

}  // namespace host::web
