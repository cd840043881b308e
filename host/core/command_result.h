// command_result.h - what a command gives back, and who asked for it.
//
// Every command of the core returns a CommandResult and never prints: the
// terminal prints `text`, the web API maps `status` to an HTTP status and
// sends `text` as the error message, Modbus maps it to an exception code,
// MQTT answers on cmd/result.
#pragma once

#include <string>

#include "roles.h"

namespace host {

enum class Status {
    ok,
    bad_request,  // malformed arguments or literal (HTTP 400, Modbus 03)
    not_found,    // unknown variable or row (HTTP 404, Modbus 02)
    refused,      // valid, but not now: forced row written, PLC stopped, read-only (HTTP 409, Modbus 04)
    failed,       // the library or the system failed (HTTP 500, Modbus 04)
    forbidden,    // the origin's role may not do this (HTTP 403, Modbus 01, MQTT cmd/result error)
};

struct CommandResult {
    Status status = Status::ok;
    std::string text;  // one line for a human: "FLIP forced to TRUE", or what went wrong
    bool ok() const { return status == Status::ok; }

    static CommandResult success(std::string text) { return {Status::ok, std::move(text)}; }
    static CommandResult error(Status status, std::string text) { return {status, std::move(text)}; }
};

// Who made a change, as the host log line and the audit trail name it:
// "terminal alice", "modbus 127.0.0.1:40312", "web 127.0.0.1:51000",
// "mqtt", "start" (--force). The role is what the core checks every command
// against; a front end sets it from the user it authenticated or from the
// role its configuration gives (the host itself acts as engineer).
struct Origin {
    std::string who;
    Role role = Role::engineer;
};

}  // namespace host
