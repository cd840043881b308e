// web_access.cpp - tokens, the session cookie and the Host header check.
#include "web_access.h"

#include "web_digest.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>


namespace host::web {

namespace {

// Decides whether a request may come in, from its Host, Origin, Authorization and Cookie headers.
// Access reduces the host names it accepts to one plain form through host_name_of when it is
// built, and incoming names go through the same function before they are compared. Sessions are
// not stored anywhere: session_cookie_header hands out a nonce with its MAC, and authenticate
// computes the MAC again to recognise it. Both depend on the key derived from the token, so
// another token makes earlier cookies invalid.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string random_secret() {
    // std::random_device reads the kernel's random source (getrandom or
    // /dev/urandom) with libstdc++ on Linux, and rand_s on Windows.
    std::random_device source;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        uint32_t word = source();
        // Lowest nibble first: the word 0x1F comes out as "f1000000". Eight words of eight digits
        // make the 64 that authenticate expects of a nonce.
        for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) out += digits[word & 0xF];
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever differs first.
    const std::size_t n = std::max(a.size(), b.size());
    // Starting from the length difference matters because a missing byte counts as 0 below: "a"
    // and "a" plus a zero byte would otherwise be equal.
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    // Two empty texts do not match, so an empty token lets nobody in.
    return diff == 0 && n > 0;
}

// An empty result means that no name could be read, and host_allowed refuses it. The text after
// the colon is dropped without being checked as a port.
std::string host_name_of(std::string_view h) {
    h = trim(h);
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string_view::npos) return {};
        std::string_view rest = h.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        // In "[::1]:80" the closing bracket is at 4, so three characters from 1 give "::1".
        return lower(h.substr(1, close - 1));
    }
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
        if (h.find(':', colon + 1) != std::string_view::npos) return {};  // an IPv6 address needs brackets
        h = h.substr(0, colon);
    }
    std::string name = lower(h);
    if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is localhost
    return name;
}

// The first cookie of that name wins, and names compare with case. The split is at the first '=',
// so a value may itself contain '='.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
    authorization = trim(authorization);
    constexpr std::string_view scheme = "bearer ";
    // After the trim a bare "Bearer" has 6 characters against the scheme's 7, so it counts as no
    // token, and a token returned is never empty.
    if (authorization.size() <= scheme.size() || lower(authorization.substr(0, scheme.size())) != scheme)
        return std::nullopt;
    return std::string(trim(authorization.substr(scheme.size())));
}

Access::Access(std::string token, std::string bound_address, std::vector<std::string> extra_hosts, int port)
    : token_(std::move(token)), port_(port) {
    // Reads the member, as the parameter `token` has been moved from by now.
    key_ = sha256(token_);
    // An IPv6 address such as "::1" gets brackets first, because host_name_of answers a name with
    // two bare colons with an empty text.
    hosts_.push_back(host_name_of(bound_address.find(':') != std::string::npos && bound_address.front() != '['
                                      ? "[" + bound_address + "]"
                                      : bound_address));
    hosts_.push_back("localhost");
    for (auto &h : extra_hosts) hosts_.push_back(host_name_of(h));
}

bool Access::host_allowed(std::string_view host_header) const {
    const std::string name = host_name_of(host_header);
    // hosts_ can hold an empty entry, from an extra name that could not be read; without this test
    // a missing Host header would match it.
    if (name.empty()) return false;
    return std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end();
}

bool Access::origin_allowed(std::string_view origin) const {
    // "http://127.0.0.1:8080": the scheme, a host as in a Host header, the
    // port; nothing after it (an origin has no path).
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || lower(origin.substr(0, scheme.size())) != scheme) return false;
    std::string_view rest = origin.substr(scheme.size());
    if (rest.find_first_of("/?#@ \t") != std::string_view::npos) return false;
    // The port: after the last colon, unless that colon is inside [::1].
    const std::size_t colon = rest.rfind(':');
    const std::size_t bracket = rest.rfind(']');
    int port = 80;
    // In "[::1]" the last colon is at 2, before the bracket at 4, so the port stays 80; in
    // "[::1]:8080" it is at 5 and 8080 is read.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view digits = rest.substr(colon + 1);
        // Five digits keep the number at 99999 or less, so the sum below cannot overflow.
        if (digits.empty() || digits.size() > 5) return false;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        rest = rest.substr(0, colon);
    }
    return port == port_ && host_allowed(rest);
}

// The purpose is part of the message, so the "session" and "csrf" MACs of one nonce differ and the
// CSRF token cannot stand in for the cookie's MAC.
std::string Access::mac(std::string_view purpose, std::string_view nonce) const {
    std::string message(purpose);
    message += ':';
    message += nonce;
    const Digest out = hmac_sha256(key_, message);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : out) {
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return hex;
}

Authentication Access::authenticate(std::string_view authorization, std::string_view cookie_header) const {
    Authentication a;
    if (auto t = bearer_token(authorization)) {
        if (same_secret(*t, token_)) a.by = Authentication::By::bearer;
        // Returns whether or not the token matched: once a Bearer token is given, the cookie is
        // not looked at.
        return a;
    }
    auto id = cookie_value(cookie_header, session_cookie);
    if (!id) return a;
    // "NONCE.MAC": 64 hex digits each.
    const std::size_t dot = id->find('.');
    // A missing dot gives npos, which also differs from 64. The whole id must be 129 characters.
    if (dot != 64 || id->size() != 64 + 1 + 64) return a;
    const std::string nonce = id->substr(0, dot);
    if (!same_secret(id->substr(dot + 1), mac("session", nonce))) return a;
    a.by = Authentication::By::session;
    a.session_id = nonce;
    a.csrf_token = mac("csrf", nonce);
    return a;
}

// Each call opens a new session with its own nonce. The cookie has no expiry, so the browser keeps
// it for its own session.
std::string Access::session_cookie_header() const {
    const std::string nonce = random_secret();
    // HttpOnly: scripts of the page never see it; SameSite=Strict: a page of
    // another site cannot make the browser send it.
    return std::string(session_cookie) + "=" + nonce + "." + mac("session", nonce) + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace host::web
