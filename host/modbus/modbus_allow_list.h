// modbus_allow_list.h - which client addresses the Modbus server accepts:
// "192.0.2.0/24,198.51.100.7,::1,fd00::/8". Modbus carries no credentials,
// so the address is all there is to go on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace host::modbus {

struct Network {
    std::array<uint8_t, 16> address{};  // IPv4 as an IPv4-mapped IPv6 address
    int prefix = 128;                   // bits that must match
};

// False with `error` set for an entry that is no address or network.
bool parse_allow_list(const std::string &text, std::vector<Network> &out, std::string &error);
// Loopback only (127.0.0.0/8, ::1).
std::vector<Network> loopback_only();
// `address` as text ("192.0.2.7", "::1", "::ffff:192.0.2.7"); an empty list allows all.
bool allowed(const std::vector<Network> &list, const std::string &address);

}  // namespace host::modbus
