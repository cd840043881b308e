// mqtt_url.cpp - parsing the broker address of --mqtt.
#include "mqtt_url.h"

#include <cctype>

namespace host::mqtt {

namespace {

// Gives -1 for a character that is no hex digit, so that decode can treat a bad digit and a
// missing one alike.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// %XX escapes decoded; false on a broken escape or a control character.
bool decode(std::string_view in, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // An escape cut short by the end of the text counts as broken: in "%4" the second
            // digit would lie past the end, so `lo` is -1.
            int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
            int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            // %40 gives 4 * 16 + 0 = 64, the '@'.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so %0A is refused just as a raw line feed is.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        out += c;
    }
    return true;
}

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string BrokerUrl::display() const {
    std::string s = tls ? "mqtts://" : "mqtt://";
    if (!user.empty()) s += user + "@";
    s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return s + ":" + std::to_string(port);
}

// Compares the host as parsed, its brackets already gone; no name is resolved.
bool BrokerUrl::loopback() const {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool parse_broker_url(std::string_view text, const char *env_password, BrokerUrl &out, std::string &error) {
    // Clears a reused object, so that no user or password of an earlier call is left in it.
    out = BrokerUrl{};
    const std::string expected = "expected mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...";
    // Only `text` is lowered for the comparison, so the prefix handed in must be lower case.
    auto lower_starts = [&](std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
        return true;
    };
    std::string_view rest;
    if (lower_starts("mqtts://")) {
        out.tls = true;
        out.port = 8883;
        rest = text.substr(8);
    } else if (lower_starts("mqtt://")) {
        rest = text.substr(7);
    } else {
        error = "bad --mqtt URL: " + expected;
        return false;
    }
    // The user part is searched too, so a '/', '?' or '#' within a password must be written %2F,
    // %3F or %23.
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        // A trailing "/" alone is harmless; a path or query means something we would ignore.
        if (rest.back() == '/' && rest.find_first_of("/?#") == rest.size() - 1) rest.remove_suffix(1);
        else {
            error = "bad --mqtt URL: no path or query after the host (" + expected + ")";
            return false;
        }
    }
    // The user part ends at the last '@': a password may hold one unescaped.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Split at the first ':' and before decoding: in "a%3Ab:c:d" the user is "a:b" and the
        // password "c:d".
        auto colon = userinfo.find(':');
        std::string user, password;
        if (!decode(userinfo.substr(0, colon), user) ||
            (colon != std::string_view::npos && !decode(userinfo.substr(colon + 1), password))) {
            error = "bad --mqtt URL: broken %XX escape or control character in the user or password";
            return false;
        }
        if (user.empty()) {
            error = "bad --mqtt URL: empty user name before '@'";
            return false;
        }
        out.user = user;
        // An empty password ("user:@host") still counts as given, so the environment's does not
        // replace it.
        if (colon != std::string_view::npos) out.password = password;
    }
    std::string_view port_text;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "bad --mqtt URL: IPv6 address without its closing ']'";
            return false;
        }
        out.host = std::string(rest.substr(1, close - 1));
        for (char c : out.host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
                error = "bad --mqtt URL: '" + out.host + "' is not an IPv6 address";
                return false;
            }
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            error = "bad --mqtt URL: expected ':PORT' after ']'";
            return false;
        }
        if (!rest.empty()) port_text = rest.substr(1);
    } else {
        auto colon = rest.find(':');
        out.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
        for (char c : out.host)
            if (!host_char(c)) {
                error = "bad --mqtt URL: the host may hold letters, digits, '-', '.' and '_' only";
                return false;
            }
    }
    if (out.host.empty()) {
        error = "bad --mqtt URL: no host (" + expected + ")";
        return false;
    }
    // The second test catches a ':' with nothing after it, which is refused rather than taken as
    // the default port.
    if (!port_text.empty() || rest.find(':') != std::string_view::npos) {
        // At most five digits are read, so the sum cannot overflow; -1 marks unusable text and
        // ends the loop.
        long port = port_text.empty() || port_text.size() > 5 ? -1 : 0;
        for (char c : port_text) {
            if (!std::isdigit(static_cast<unsigned char>(c))) port = -1;
            if (port < 0) break;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) {
            error = "bad --mqtt URL: the port must be a number from 1 to 65535";
            return false;
        }
        out.port = static_cast<int>(port);
    }
    if (!out.password && env_password) {
        // A password in the environment therefore makes a URL without a user fail, instead of
        // being dropped silently.
        if (out.user.empty()) {
            error = std::string(password_variable) + " is set, but the --mqtt URL names no user (mqtt://USER@HOST)";
            return false;
        }
        out.password = env_password;
    }
    return true;
}

}  // namespace host::mqtt
