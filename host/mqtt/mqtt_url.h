// mqtt_url.h - the broker address of --mqtt:
//   mqtt://[USER[:PASSWORD]@]HOST[:PORT]    plain TCP, port 1883 by default
//   mqtts://[USER[:PASSWORD]@]HOST[:PORT]   TLS, port 8883 by default
// USER and PASSWORD may carry %XX escapes (%40 for @, %3A for :). HOST is a
// name, an IPv4 address or an IPv6 address in brackets ([::1]).
//
// The password may also come from the environment (PLC_HOST_MQTT_PASSWORD),
// which keeps it out of the process list; one in the URL wins. It is never
// part of any text this file makes: `display()` and every error leave it out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host::mqtt {

inline constexpr const char *password_variable = "PLC_HOST_MQTT_PASSWORD";

struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string user;                     // empty: no user name sent
    std::optional<std::string> password;  // from the URL or the environment

    // "mqtt://user@host:1883": what logs and errors may show.
    std::string display() const;
    // Whether the host is a loopback address or name.
    bool loopback() const;
};

// Parses `text`; `env_password` is the environment's password (nullptr when
// unset). False with `error` (one line, without the password) when `text` is
// not such a URL, or when a password comes without a user.
bool parse_broker_url(std::string_view text, const char *env_password, BrokerUrl &out, std::string &error);

}  // namespace host::mqtt
