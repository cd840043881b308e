// mqtt_credentials.h - who sends an MQTT command: the user's credentials a
// command may carry, and the origin (user and role) it then acts with.
//
// A command's payload is what it always was (an IEC literal, an alarm's
// name, or nothing), or a JSON object that carries the same text in "value"
// together with the credentials of a user of the users file:
//
//   {"value": "TRUE", "key": "3f9a01c2.<secret>"}             an API key (plc-host user key)
//   {"value": "TRUE", "user": "alice", "password": "..."}     a name and password (Argon2id)
//
// ("value" is left out where the payload is ignored: release, release-all,
// cmd/ack/NAME.) Good credentials: the command acts with the user's role and
// is recorded as "mqtt USER". Wrong ones: refused and recorded; after a
// wrong password the next attempt for that name is slowed down as the web's
// logins are (login_limits.h). Keys are not slowed down: a key's secret has
// 256 bits, and a limit per key id would let whoever knows an id (no
// secret: the trail shows it) lock its program out. None: the command acts with [mqtt] role as "mqtt", or is
// refused and recorded when [mqtt] require_credentials is set. A secret is
// never logged, recorded or answered.
//
// Client thread only (the MQTT front end's). A password check blocks it for
// one Argon2id hash (tens of ms); an API key costs one SHA-256.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host_runtime.h"
#include "login_limits.h"
#include "users.h"

namespace host::mqtt {

struct Credentials {
    std::string key;             // "ID.SECRET", or empty
    std::string user, password;  // both, or neither
};

struct CommandText {
    std::string text;  // the payload the command carries without credentials
    std::optional<Credentials> credentials;
};

// Payloads of the JSON form above this size are refused unread.
inline constexpr std::size_t max_credentials_payload = 1024;

// A plain payload is taken whole; a JSON object must be one of the forms
// above. False with `error` otherwise (the error never repeats the payload).
bool split_credentials(std::span<const uint8_t> payload, CommandText &out, std::string &error);

class CommandAuthority {
public:
    // `role`: what a command without credentials acts with; `require`: such
    // a command is refused.
    CommandAuthority(HostRuntime &runtime, Role role, bool require) : runtime_(runtime), role_(role), require_(require) {}

    // Before the first command: the users whose credentials count (an empty
    // or missing file: none). False with `error` set.
    bool load_users(const std::string &file, std::string &error);
    bool has_users() const { return users_ && !users_->empty(); }

    // The origin the command `what` (its action, variable and new value)
    // acts with; nothing, with `refusal` set and the refusal recorded, when
    // its credentials are wrong, slowed down or missing but required. `now`
    // is the limiter's clock (tests step it).
    std::optional<Origin> origin(const std::optional<Credentials> &credentials, const AuditEvent &what,
                                 CommandResult &refusal, LoginLimits::Clock::time_point now = LoginLimits::Clock::now());

private:
    std::optional<Origin> refuse(const AuditEvent &what, const std::string &why, const std::string &recorded,
                                 CommandResult &refusal);

    HostRuntime &runtime_;
    Role role_;
    bool require_;
    std::shared_ptr<const UserStore> users_;
    LoginLimits limits_;
};

}  // namespace host::mqtt
