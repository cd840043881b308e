// built_in.h - which optional parts this plc-host was built with, and what
// it says when one that is missing is asked for.
#pragma once

#include <string>

namespace host {

// The parts that depend on a library the build may lack.
enum class Feature { modbus, web, mqtt, records, opcua, audit };

// Every refusal of a part that is not built in ends plc-host with this code,
// whichever front end or command asked (2 stays "bad arguments").
constexpr int exit_not_built_in = 3;

bool built_in(Feature feature);

// "the Modbus server", "the web front end", ...
const char *feature_name(Feature feature);

// Why this build lacks `feature`, for this platform: on Linux the Debian
// package to install before building again; on Windows that it has no such
// library (no apt-get line there).
const char *missing_because(Feature feature);

// "OPTION: this plc-host is built without the Modbus server (WHY)".
std::string not_built_in_text(const std::string &asked_by, Feature feature);

}  // namespace host
