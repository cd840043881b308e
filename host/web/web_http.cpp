// web_http.cpp - request and response values, target decoding.
#include "web_http.h"

#include <cctype>

namespace host::web {

namespace {

// Looks up and sets the fields of requests and responses, and turns a raw request target into a
// decoded path and query. Header lookups go through this comparison, which ignores case, while
// query names must match exactly. The cast to unsigned char matters because tolower is undefined
// for negative values other than EOF.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A missing header and an empty one both give ""; has_header tells them apart.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto &[k, v] : headers)
        if (same_name(k, name)) return v;
    return {};
}

bool HttpRequest::has_header(std::string_view name) const {
    for (const auto &h : headers)
        if (same_name(h.first, name)) return true;
    return false;
}

bool HttpRequest::has_param(std::string_view name) const {
    for (const auto &q : query)
        if (q.first == name) return true;
    return false;
}

std::string HttpRequest::param(std::string_view name) const {
    for (const auto &[k, v] : query)
        if (k == name) return v;
    return {};
}

// Replaces the value of the first header of that name, keeping its place and spelling, so a name
// set twice through here appears once.
void HttpResponse::set_header(std::string name, std::string value) {
    for (auto &h : headers)
        if (same_name(h.first, name)) {
            h.second = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

bool HttpResponse::has_header(std::string_view name) const {
    for (const auto &h : headers)
        if (same_name(h.first, name)) return true;
    return false;
}

bool percent_decode(std::string_view in, bool plus_is_space, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            // Both digits must be there: "%41" passes with i at 0 and size 3, "%4" fails.
            if (i + 2 >= in.size()) return false;
            const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop steps past the last. Decoded text is not scanned
            // again, so "%2541" gives "%41".
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

bool split_target(std::string_view target, HttpRequest &req) {
    if (target.empty() || target.front() != '/') return false;
    const std::size_t q = target.find('?');
    // Cut at the first '?' before decoding, so an encoded "%3F" stays part of the path. Without a
    // '?' substr takes the whole target.
    if (!percent_decode(target.substr(0, q), false, req.path)) return false;
    // A decoded "%00" would end the path early wherever it is used as a C string.
    if (req.path.find('\0') != std::string::npos) return false;
    req.query.clear();
    if (q == std::string_view::npos) return true;
    std::string_view rest = target.substr(q + 1);
    // Splits at '&' and '=' before decoding, so "%26" and "%3D" remain data. "x=1&&y" gives x with
    // "1" and y with "": empty parts are skipped, and a name without '=' gets an empty value.
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        std::string key, value;
        if (!percent_decode(part.substr(0, eq), true, key)) return false;
        if (eq != std::string_view::npos && !percent_decode(part.substr(eq + 1), true, value)) return false;
        req.query.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

}  // namespace host::web
