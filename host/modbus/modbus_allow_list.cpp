// modbus_allow_list.cpp - the client allow-list of modbus_allow_list.h.
#include "modbus_allow_list.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace host::modbus {

namespace {

bool to_bytes(const std::string &text, std::array<uint8_t, 16> &out, bool &v4) {
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out.fill(0);
        out[10] = out[11] = 0xFF;
        std::memcpy(out.data() + 12, &a4, 4);
        v4 = true;
        return true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        std::memcpy(out.data(), &a6, 16);
        v4 = false;
        return true;
    }
    return false;
}

bool matches(const Network &n, const std::array<uint8_t, 16> &a) {
    int bits = n.prefix;
    for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((a[i] & mask) != (n.address[i] & mask)) return false;
    }
    return true;
}

}  // namespace

bool parse_allow_list(const std::string &text, std::vector<Network> &out, std::string &error) {
    out.clear();
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string entry = text.substr(at, comma - at);
        at = comma + 1;
        if (entry.empty()) continue;
        const std::size_t slash = entry.find('/');
        Network n;
        bool v4 = false;
        if (!to_bytes(entry.substr(0, slash), n.address, v4)) {
            error = "bad --modbus-allow entry '" + entry + "': expected an address or ADDRESS/BITS";
            return false;
        }
        const int most = v4 ? 32 : 128;
        int bits = most;
        if (slash != std::string::npos) {
            const std::string b = entry.substr(slash + 1);
            char *end = nullptr;
            const long v = std::strtol(b.c_str(), &end, 10);
            // `*end` refuses trailing characters, as in "8x". The range is checked on the long,
            // before the cast to int, so a huge number cannot wrap into range.
            if (b.empty() || *end || v < 0 || v > most) {
                error = "bad --modbus-allow entry '" + entry + "': the prefix is 0 to " + std::to_string(most) + " bits";
                return false;
            }
            bits = static_cast<int>(v);
        }
        // The 96 bits of the mapped form come before an IPv4 address, so /8 is kept as 104.
        n.prefix = v4 ? bits + 96 : bits;
        out.push_back(n);
        if (comma == text.size()) break;
    }
    // Empty text or commas alone must fail here, because `allowed` takes an empty list as no
    // restriction.
    if (out.empty()) {
        error = "--modbus-allow: no address given";
        return false;
    }
    return true;
}

std::vector<Network> loopback_only() {
    std::vector<Network> list;
    std::string ignored;
    parse_allow_list("127.0.0.0/8,::1", list, ignored);
    return list;
}

bool allowed(const std::vector<Network> &list, const std::string &address) {
    if (list.empty()) return true;
    std::array<uint8_t, 16> a{};
    bool v4 = false;
    // Once a list is set, a peer whose text is not a numeric address is refused.
    if (!to_bytes(address, a, v4)) return false;
    for (const Network &n : list)
        if (matches(n, a)) return true;
    return false;
}

}  // namespace host::modbus
