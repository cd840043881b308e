// web_audit_api.cpp - the audit trail over the API (web_audit_api.h).
#include "web_audit_api.h"

#include <charconv>

#include "host_runtime.h"
#include "web_http.h"
#include "web_json.h"

namespace host::web {

namespace {

// Answers an audit query with JSON: the caller's role is checked, the request's parameters become
// a query, the runtime fills the rows, and these turn into records plus a summary of their
// verification. Each failing step replies with an error and returns at once, so the role refusal
// comes before any complaint about parameters. Nothing is kept between calls.
constexpr std::size_t default_limit = 1000, max_limit = 10000;

void reply(HttpResponse &res, int status, const json &body) {
    res.status = status;
    // Invalid UTF-8 in a recorded value is replaced on output; with the library's default handler
    // dump would throw instead.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

void audit_api(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime, const Origin &who) {
    if (CommandResult r = runtime.check_role(who, Action::audit, ""); !r.ok())
        return reply(res, http_status(r.status), error_json(r.text));
    AuditQuery q{req.param("since"), req.param("until"), req.param("user"), req.param("name"), default_limit};
    if (req.has_param("limit")) {
        const std::string text = req.param("limit");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q.limit);
        // The whole text must be a number in range: "10x" stops early, an empty limit has no
        // digits and an overflow sets ec, so each gets 400, as do 0 and 10001.
        if (ec != std::errc() || end != text.data() + text.size() || q.limit == 0 || q.limit > max_limit)
            return reply(res, 400, error_json("bad limit '" + text + "': expected 1 to " + std::to_string(max_limit)));
    }
    std::vector<AuditEntry> rows;
    if (CommandResult r = runtime.audit_query(q, rows); !r.ok())
        return reply(res, http_status(r.status), error_json(r.text));
    json records = json::array();
    json first_broken = nullptr, why = nullptr;
    for (const AuditEntry &e : rows) {
        records.push_back({{"seq", e.seq}, {"time", e.time}, {"time_ms", e.event.time_ms},
                           {"front_end", e.event.front_end}, {"who", e.event.who}, {"action", e.event.action},
                           {"variable", e.event.variable}, {"old", e.event.old_value}, {"new", e.event.new_value},
                           {"result", e.event.result}, {"intact", e.broken.empty()}});
        if (!e.broken.empty()) records.back()["broken"] = e.broken;
        // With rows 5, 6 and 7 where 6 and 7 are broken, first_broken stays 6 with its reason;
        // with none broken both stay null.
        if (!e.broken.empty() && first_broken.is_null()) first_broken = e.seq, why = e.broken;
    }
    // What the records given verify: each one's MAC, and its link to the one
    // before it where both are given. The whole chain: plc-host audit verify.
    const json chain = {{"checked", rows.size()}, {"intact", first_broken.is_null()}, {"first_broken", first_broken},
                        {"why", why}};
    reply(res, 200, {{"records", std::move(records)}, {"limit", q.limit}, {"chain", chain}});
}

}  // namespace host::web
