// web_records_api.h - the API's alarm and history calls, as plain functions
// of the query parameters (the HTTP server only routes to them):
//   GET /api/history?name=A,B&from=MS&to=MS&points=N
//   GET /api/alarms
//   GET /api/alarms/history?from=MS&to=MS&limit=N
//   POST /api/alarms/NAME/ack          (NAME or "all")
//   POST /api/alarms/NAME/shelve       {"for": "1h"} ("0" ends a shelving)
// and the alarm transitions forwarded to /api/stream as "alarm" events.
//
// Threads: the handlers run on any HTTP worker; they call only RecordsAccess
// (records_access.h), which never blocks the core.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web_json.h"

namespace host {
struct AlarmTransition;
struct Origin;
}

namespace host::web {

class StreamHub;

struct RecordsReply {
    int status = 200;
    json body;
};

// A query parameter by name; nothing when the request has none.
using QueryParam = std::function<std::optional<std::string>(const std::string &name)>;

RecordsReply history_reply(const QueryParam &param, int64_t now_ms);
RecordsReply alarms_reply();
RecordsReply alarm_history_reply(const QueryParam &param, int64_t now_ms);
RecordsReply alarm_ack_reply(const Origin &who, const std::string &name_or_all);
RecordsReply alarm_shelve_reply(const Origin &who, const std::string &name, std::string_view body);

json alarm_transition_json(const AlarmTransition &t);

// Subscribes `hub` to the alarm transitions (0: no alarms); undone by
// forget_alarm_transitions.
uint64_t forward_alarm_transitions(StreamHub &hub);
void forget_alarm_transitions(uint64_t subscription);

}  // namespace host::web
