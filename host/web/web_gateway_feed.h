// web_gateway_feed.h - the private feed of a gateway plc-host runs as its
// child (the OPC UA gateway): the same JSON API on a loopback listener of
// its own, with a token of its own.
//
// Rules, checked before any handler runs:
//   1. On the private feed, only loopback peers are served (the gateway is
//      plc-host's child on the same machine), with the feed's token.
//   2. Only the private feed may name the origin of a change with the header
//      "X-PLC-Origin: opcua USER": the gateway authenticated USER, and
//      plc-host logs and audits the change under that name. Anywhere else
//      the header is refused, so that no web client can pass itself off as
//      another user. The change gets the role plc-host's users file gives
//      USER (a name it does not hold: 403), not a role the gateway claims;
//      the gateway checks logins with POST /api/feed/login
//      (web_gateway_login.h).
// Pure functions: any thread, never block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host::web {

inline constexpr std::string_view origin_header = "X-PLC-Origin";

// A peer address of the loopback network: 127.0.0.0/8, ::1, ::ffff:127.x.
bool is_loopback_peer(std::string_view address);

// The origin an X-PLC-Origin header names, when it is well formed: "opcua "
// then a user name of 1 to 64 of A-Z a-z 0-9 . _ @ -. Anything else: none.
std::optional<std::string> gateway_origin(std::string_view header);

}  // namespace host::web
