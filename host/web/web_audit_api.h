// web_audit_api.h - GET /api/audit: the audit trail read back, for engineers
// alone (403 otherwise, the refusal recorded), with the filters of
// `plc-host audit`: since, user, name; until (the same forms as since); and
// limit (the newest N, default 1000, at most 10000). Each record says whether
// it verifies against its MAC (and its link to the record before it, when
// that is given too), and "chain" sums it up. Any worker thread; reads on a connection of its own.
#pragma once

#include "command_result.h"

namespace host {
class HostRuntime;
}

namespace host::web {

struct HttpRequest;
struct HttpResponse;

void audit_api(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime, const Origin &who);

}  // namespace host::web
