// web_gateway_feed.cpp - loopback peers and the gateway's origin header.
#include "web_gateway_feed.h"

namespace host::web {

bool is_loopback_peer(std::string_view a) {
    if (a == "::1") return true;
    if (a.rfind("::ffff:", 0) == 0) a.remove_prefix(7);
    return a.rfind("127.", 0) == 0;
}

std::optional<std::string> gateway_origin(std::string_view header) {
    constexpr std::string_view prefix = "opcua ";
    if (header.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string_view user = header.substr(prefix.size());
    if (user.empty() || user.size() > 64) return std::nullopt;
    for (char c : user) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '@' || c == '-';
        if (!ok) return std::nullopt;
    }
    // Returns the prefix too: "opcua anna" stays "opcua anna", while "opcua " alone names nobody.
    return std::string(header);
}

}  // namespace host::web
