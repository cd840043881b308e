// web_login.cpp - the login form's handler and failed-key records (web_login.h).
#include "web_login.h"

#include "host_runtime.h"
#include "users.h"
#include "web_json.h"

namespace host::web {

namespace {

// Answers login attempts by name and password and refuses keys that matched nothing. Both paths
// ask the shared limiter first, and a positive wait ends the request with an audit record and a
// 429 before any password check. Otherwise the outcome is recorded, and a session is opened only
// after the password matched and the record was made.
void reply(HttpResponse &res, int status, const json &body) {
    res.status = status;
    // By default dump throws on text that is not valid UTF-8; the replace handler substitutes the
    // bad bytes, so an answer can still be sent.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::string peer(const HttpRequest &req) { return req.remote_address + ":" + std::to_string(req.remote_port); }

void record_refusal(HostRuntime &runtime, const HttpRequest &req, const std::string &action, const std::string &name,
                    std::chrono::seconds wait) {
    AuditEvent e;
    e.front_end = "web";
    e.who = "web " + peer(req);
    e.action = action;
    // The audit event's `variable` field carries the name that was tried; it is empty for a key.
    e.variable = name;
    e.result = "refused: too many failed logins, wait " + std::to_string(wait.count()) + " s";
    std::string ignored;  // refused either way
    runtime.record(std::move(e), ignored);
}

void too_many(HttpResponse &res, std::chrono::seconds wait) {
    res.set_header("Retry-After", std::to_string(wait.count()));
    reply(res, 429, error_json("too many failed logins from this address or for this name: try again in " +
                               std::to_string(wait.count()) + " s"));
}

}  // namespace

std::string web_origin_text(const HttpRequest &req) {
    return req.user.empty() ? "web " + peer(req) : "web " + req.user + " " + peer(req);
}

// The runtime and the access object are held by reference and must outlive this object, while the
// user store is shared.
Logins::Logins(HostRuntime &runtime, std::shared_ptr<const UserStore> users, Access &access)
    : runtime_(runtime), users_(std::move(users)), access_(access) {}

void Logins::login(const HttpRequest &req, HttpResponse &res) {
    // A missing store and an empty one get the same 404, before the body is parsed or the limiter
    // asked.
    if (!users_ || users_->empty())
        return reply(res, 404, error_json("no users are set up here (plc-host user add NAME --role ROLE): open the page with its token"));
    const json j = json::parse(req.body, nullptr, false);
    // The tests short-circuit from left to right: operator[] on a const object requires the key to
    // exist, so contains must come first.
    if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("password") ||
        !j["password"].is_string())
        return reply(res, 400, error_json("expected {\"name\": \"...\", \"password\": \"...\"}"));
    const std::string name = j["name"].get<std::string>(), password = j["password"].get<std::string>();
    if (name.empty() || name.size() > 64) return reply(res, 400, error_json("a name is 1 to 64 characters"));
    // Malformed bodies and names of a wrong length have returned by now, so they do not reach the
    // limiter or the audit trail.
    const auto wait = limits_.attempt(req.remote_address, name, LoginLimits::Clock::now());
    if (wait.count() > 0) {
        record_refusal(runtime_, req, "login", name, wait);
        return too_many(res, wait);
    }
    // Recorded, ok or failed, before the answer; a login whose record
    // cannot be made is not done.
#if defined(PLC_HOST_HAVE_AUDIT)
    checks_.acquire();
    // Only this check runs under the semaphore; its permit is given back before the audit record
    // and the answer.
    const auto found = users_->authenticate(name, password);
    checks_.release();
#else
    const std::optional<Authenticated> found;  // no users without libsodium
#endif
    AuditEvent e;
    e.front_end = "web";
    e.who = "web " + peer(req);
    e.action = "login";
    e.variable = name;
    e.result = found ? "ok: " + std::string(role_name(found->role)) : "failed";
    std::string error;
    const bool recorded = runtime_.record(std::move(e), error);
    // Tested before `recorded`, so a wrong password gets 401 even if the record failed. A right
    // password without a record gets 503 and no cookie.
    if (!found) return reply(res, 401, error_json("wrong name or password"));
    if (!recorded) return reply(res, 503, error_json("login not done: the audit trail cannot record it (" + error + ")"));
    limits_.succeeded(req.remote_address, name);
    std::string csrf;
    // This call also fills `csrf`, so it must run before the body below is built.
    res.set_header("Set-Cookie", access_.open_user_session(found->user, found->role, csrf));
    reply(res, 200, {{"ok", true}, {"user", found->user}, {"role", role_name(found->role)}, {"csrf_token", csrf}});
}

void Logins::bad_key(const HttpRequest &req, HttpResponse &res) {
    // Keys are limited per address alone (no name to go by).
    const auto wait = limits_.attempt(req.remote_address, "\x01key " + req.remote_address, LoginLimits::Clock::now());
    if (wait.count() > 0) {
        record_refusal(runtime_, req, "login with key", "", wait);
        return too_many(res, wait);
    }
    AuditEvent e;
    e.front_end = "web";
    e.who = "web " + peer(req);
    e.action = "login with key";
    e.result = "failed";
    std::string ignored;
    // A failed record changes nothing here, since the key is refused anyway.
    runtime_.record(std::move(e), ignored);
    res.set_header("WWW-Authenticate", "Bearer");
    reply(res, 401, error_json("wrong API key or token"));
}

}  // namespace host::web
