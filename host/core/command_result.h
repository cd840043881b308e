// command_result.h - what a command gives back, and who asked for it.
//
// Every command of the core returns a CommandResult and never prints: the
// terminal prints `text`, the web API maps `status` to an HTTP status and
// sends `text` as the error message, Modbus maps it to an exception code,
// MQTT answers on cmd/result.
#pragma once

#include <string>

namespace host {

enum class Status {
    ok,
    bad_request,  // malformed arguments or literal (HTTP 400, Modbus 03)
    not_found,    // unknown variable or row (HTTP 404, Modbus 02)
    refused,      // valid, but not now: forced row written, PLC stopped, read-only (HTTP 409, Modbus 04)
    failed,       // the library or the system failed (HTTP 500, Modbus 04)
};

struct CommandResult {
    Status status = Status::ok;
    std::string text;  // one line for a human: "FLIP forced to TRUE", or what went wrong
    bool ok() const { return status == Status::ok; }

    static CommandResult success(std::string text) { return {Status::ok, std::move(text)}; }
    static CommandResult error(Status status, std::string text) { return {status, std::move(text)}; }
};

// Who made a change, as the host log line names it: "terminal",
// "modbus 127.0.0.1:40312", "web 127.0.0.1:51000", "mqtt", "start" (--force).
struct Origin {
    std::string who;
};

}  // namespace host
