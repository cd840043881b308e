// mqtt_credentials.cpp - credentials in MQTT commands (mqtt_credentials.h).
#include "mqtt_credentials.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace host::mqtt {

namespace {

using nlohmann::json;

// Looks at the first byte that is not JSON whitespace. An empty or blank payload gives false and
// so counts as plain text.
bool starts_an_object(std::span<const uint8_t> payload) {
    for (uint8_t c : payload) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{';
    }
    return false;
}

// An absent field is a success that leaves `out` as it was, so the caller has to ask `contains` to
// tell absent from empty.
bool take_text(const json &j, const char *field, std::string &out, std::string &error) {
    if (!j.contains(field)) return true;
    if (!j[field].is_string()) {
        error = std::string("\"") + field + "\" must be a string";
        return false;
    }
    out = j[field].get<std::string>();
    return true;
}

}  // namespace

// Fills `out.text` before the credentials are checked, so after a false return `out` may be half
// filled and must not be used.
bool split_credentials(std::span<const uint8_t> payload, CommandText &out, std::string &error) {
    out = CommandText{};
    if (!starts_an_object(payload)) {  // an IEC literal never starts with '{'
        out.text.assign(payload.begin(), payload.end());
        return true;
    }
    // The limit is checked before parsing and holds for the JSON form alone; plain text has been
    // returned above.
    if (payload.size() > max_credentials_payload) {
        error = "payload longer than " + std::to_string(max_credentials_payload) + " bytes";
        return false;
    }
    // The last argument turns exceptions off: a syntax error comes back as a discarded value,
    // tested below.
    const json j = json::parse(payload.begin(), payload.end(), nullptr, false);
    const char *expected = "expected {\"value\": ..., \"key\": \"ID.SECRET\"} or {\"value\": ..., \"user\": ..., \"password\": ...}";
    if (j.is_discarded() || !j.is_object()) {
        error = std::string("not a JSON object: ") + expected;
        return false;
    }
    // Refusing unknown names keeps a misspelt "pasword" from being dropped silently.
    for (const auto &[name, v] : j.items())
        if (name != "value" && name != "key" && name != "user" && name != "password") {
            error = "unknown field \"" + name + "\": " + expected;
            return false;
        }
    // Without "value" the text stays empty and is no error here. Otherwise true becomes TRUE and 5
    // becomes "5", while 2.5, null, arrays and objects are refused.
    if (j.contains("value")) {
        const json &v = j["value"];
        if (v.is_string()) out.text = v.get<std::string>();
        else if (v.is_boolean()) out.text = v.get<bool>() ? "TRUE" : "FALSE";
        else if (v.is_number_integer()) out.text = std::to_string(v.get<int64_t>());
        else {
            error = "\"value\" must be an IEC literal as a string (\"T#2s\"), a boolean or an integer";
            return false;
        }
    }
    Credentials c;
    if (!take_text(j, "key", c.key, error) || !take_text(j, "user", c.user, error) ||
        !take_text(j, "password", c.password, error))
        return false;
    // Goes by presence, not content, so that `"key": ""` reaches the check for an empty key and
    // does not pass as a command without credentials.
    const bool key = j.contains("key"), named = j.contains("user") || j.contains("password");
    if (key && named) {
        error = "give \"key\", or \"user\" and \"password\", not both";
        return false;
    }
    if (named && (c.user.empty() || c.password.empty())) {
        error = "\"user\" and \"password\" go together, neither empty";
        return false;
    }
    if (key && c.key.empty()) {
        error = "\"key\" is empty";
        return false;
    }
    // Left unset when no credential field was given, which `origin` tells apart from credentials
    // that are wrong.
    if (key || named) out.credentials = std::move(c);
    return true;
}

// Loads into a new store and replaces `users_` only on success, so a failed load leaves the
// previous users in force. An empty file name installs a store with nothing loaded.
bool CommandAuthority::load_users(const std::string &file, std::string &error) {
    auto users = std::make_shared<UserStore>();
#if defined(PLC_HOST_HAVE_AUDIT)
    if (!file.empty() && !users->load(file, error, true)) return false;
#else
    (void)file;
    (void)error;
#endif
    users_ = std::move(users);
    return true;
}

// Takes two texts: `why` goes back to the sender, `recorded` into the audit event. Returns nullopt
// so that callers can refuse in a single return statement.
std::optional<Origin> CommandAuthority::refuse(const AuditEvent &what, const std::string &why,
                                               const std::string &recorded, CommandResult &refusal) {
    AuditEvent e = what;
    e.front_end = "mqtt";
    e.who = "mqtt";
    e.result = "refused: " + recorded;
    std::string ignored;  // refused either way
    runtime_.record(std::move(e), ignored);
    refusal = CommandResult::error(Status::forbidden, "refused: " + why);
    return std::nullopt;
}

// Gives the name and role a command runs under, or nullopt with `refusal` filled in. A key takes
// precedence and is checked without the per-name limit; only user and password pass through
// `limits_`.
std::optional<Origin> CommandAuthority::origin(const std::optional<Credentials> &c, const AuditEvent &what,
                                               CommandResult &refusal, LoginLimits::Clock::time_point now) {
    if (!c) {
        if (!require_) return Origin{"mqtt", role_};
        return refuse(what, "this plc-host takes MQTT commands with a user's credentials only (\"key\", or \"user\" and \"password\")",
                      "no credentials", refusal);
    }
    // Credentials that cannot be checked are refused even when `require_` is off; they do not fall
    // back to `role_`.
    if (!has_users())
        return refuse(what, "no users are set up here (plc-host user add NAME --role ROLE)", "credentials, but no users",
                      refusal);
    std::optional<Authenticated> found;
    if (!c->key.empty()) {
        // A key's id is no secret, what follows its dot is; a key without a
        // dot may be a secret alone, so nothing of it is shown.
        const std::size_t dot = c->key.find('.');
        // "ab12.xyz" is recorded as "ab12". The id is cut at 16 characters, which bounds what a
        // sender can put into the record.
        const std::string id = dot == std::string::npos ? "" : c->key.substr(0, std::min<std::size_t>(dot, 16));
#if defined(PLC_HOST_HAVE_AUDIT)
        // In a build without PLC_HOST_HAVE_AUDIT `found` stays empty, so every key is refused.
        found = users_->authenticate_key(c->key);
#endif
        if (!found)
            return refuse(what, "wrong API key", id.empty() ? "wrong API key without an id" : "wrong API key " + id, refusal);
        return Origin{"mqtt " + found->user, found->role};
    }
    // Passwords are slowed down per name: the broker is every command's
    // peer, so there is no address to go by (login_limits.h).
    const std::string shown = "user " + c->user.substr(0, 64);
    // Asked before the password is checked: while a wait is running, even the right password is
    // refused.
    const auto wait = limits_.attempt("", c->user, now);
    if (wait.count() > 0)
        return refuse(what, "too many failed attempts for this user: try again in " + std::to_string(wait.count()) + " s",
                      "too many failed attempts (" + shown + "), wait " + std::to_string(wait.count()) + " s", refusal);
#if defined(PLC_HOST_HAVE_AUDIT)
    found = users_->authenticate(c->user, c->password);
#endif
    if (!found) return refuse(what, "wrong name or password", "wrong name or password (" + shown + ")", refusal);
    // Reached only after a match, so a failed attempt never reports success to the limiter. The
    // arguments must be the same pair given to `attempt`.
    limits_.succeeded("", c->user);
    return Origin{"mqtt " + found->user, found->role};
}

}  // namespace host::mqtt
