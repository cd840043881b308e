// opcua_entry.h - the OPC UA gateway (plc-opcua, plc-host's child) as the
// rest of plc-host sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "front_end.h"

namespace host {

struct OpcuaGatewaySettings {
    std::string listen;  // "127.0.0.1:4840"
    // PLC_OPCUA_... settings for the child, the feed's left out.
    std::vector<std::pair<std::string, std::string>> environment;
};

// The feed's address and token, known once the feed serves.
using FeedSource = std::function<std::pair<std::string, std::string>()>;

// serve: starts the gateway fed from `feed` (a front end before it in the
// list), restarting it with back-off; stop: stops it (before the feed and
// the runtime stop). Linux only: false where the gateway cannot run.
bool have_opcua_gateway();
std::unique_ptr<FrontEnd> make_opcua_front_end(const OpcuaGatewaySettings &settings, FeedSource feed, LineSink say);

}  // namespace host
