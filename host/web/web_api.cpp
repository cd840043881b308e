// web_api.cpp - the handlers of /api.
#include "web_api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

#include "host_runtime.h"
#include "variable_names.h"
#include "web_audit_api.h"
#include "web_gateway_feed.h"
#include "web_json.h"
#include "web_login.h"
#include "web_records_api.h"
#include "web_stream.h"

namespace host::web {

namespace {

// Answers the calls under /api with JSON. handle_api picks a handler by method and path; the
// handler checks its input, asks the HostRuntime or one of the reply functions for alarms, history
// and audit, and sends the result through reply or its two variants. Commands carry an Origin, the
// caller's name and role, by which the runtime can judge them. Helpers that look up a row or a
// literal send the error themselves, so their callers just return on an empty result.
void reply(HttpResponse &res, int status, const json &body) {
    res.status = status;
    // With `replace`, bytes that are not valid UTF-8 become a replacement character; the default
    // handler would throw on them.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void reply_error(HttpResponse &res, int status, std::string_view message) {
    reply(res, status, error_json(message));
}

// `extra` is merged last, so a key it shares with the body replaces the body's. On a failed
// command it is left out, and the reply holds the error alone.
void reply_command(HttpResponse &res, const CommandResult &r, const json &extra = json::object()) {
    if (!r.ok()) return reply_error(res, http_status(r.status), r.text);
    json body = {{"ok", true}, {"message", r.text}};
    body.update(extra);
    reply(res, 200, body);
}

// A gateway's private feed names the user it authenticated; the header is
// refused before routing anywhere else (web_gateway_feed.h (2)).
Origin origin_of(const HttpRequest &req) {
    if (auto who = gateway_origin(req.header(origin_header))) return {*who, req.gateway_role};
    return {web_origin_text(req), req.role};
}

// "/api/vars/NAME[/...]" -> "NAME".
std::string name_in_path(std::string_view path) {
    path.remove_prefix(std::string_view("/api/vars/").size());
    return std::string(path.substr(0, path.find('/')));
}

// The row named in the path, or a 404 already sent (with the core's text,
// the same as every front end gives).
std::optional<uint32_t> row_of(const HttpRequest &req, HttpResponse &res) {
    CommandResult error;
    auto row = find_row(name_in_path(req.path), error);
    if (!row) reply_error(res, http_status(error.status), error.text);
    return row;
}

// The row of the path and the literal of the body {"value": "..."}; the
// literal is empty when a 404 or 400 has been sent.
std::pair<std::optional<uint32_t>, std::optional<std::string>> row_and_literal(const HttpRequest &req,
                                                                               HttpResponse &res) {
    auto row = row_of(req, res);
    if (!row) return {};
    std::string why;
    auto literal = value_of_body(req.body, why);
    if (!literal) reply_error(res, 400, why);
    return {row, literal};
}

// `forces` is a local copy, so the pointer into it holds while row_json runs. Forces and value are
// read one after the other, not as one snapshot.
json row_now(HostRuntime &runtime, uint32_t row) {
    const auto forces = runtime.force_records();
    const auto f = forces.find(row);
    return row_json(row, runtime.image().read(row), f == forces.end() ? nullptr : &f->second,
                    clock_time(row, runtime.options().clock_times));
}

// Takes the whole text as a decimal number: a sign, a blank, "12x" or 4294967296 (one too many for
// 32 bits) is refused. `out` may have changed even then, as "12x" leaves 12 in it, so use it only
// after true.
bool parse_number(const std::string &text, uint32_t &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The paths of the API and the methods each takes: a known path with another
// method gets 405 and the Allow header, an unknown one 404. `*` stands for
// one segment (a variable's name).
struct PathMethods {
    std::string_view path;
    const char *allow;
};
// Serves the error replies of no_such_route and does no routing. A new call needs a branch in
// handle_api and an entry here, or other methods on its path get 404 instead of 405.
constexpr PathMethods api_paths[] = {
    {"/api/vars", "GET"},           {"/api/vars/*", "GET"},   {"/api/vars/*/force", "PUT, DELETE"},
    {"/api/vars/*/write", "POST"},  {"/api/forces", "DELETE"}, {"/api/log", "GET, POST"},
    {"/api/status", "GET"},         {"/api/stream", "GET"},     {"/api/session", "GET"},
    {"/api/login", "POST"},         {"/api/logout", "POST"},
    {"/api/history", "GET"},        {"/api/alarms", "GET"},     {"/api/alarms/history", "GET"},
    {"/api/alarms/*/ack", "POST"},  {"/api/alarms/*/shelve", "POST"},
    {"/api/audit", "GET"},
};

bool path_matches(std::string_view path, std::string_view pattern) {
    while (!pattern.empty()) {
        if (pattern.front() == '*') {
            // Without a slash find gives npos, and min turns that into the rest of the path. The
            // star needs at least one character, so "/api/vars//force" does not match.
            const std::size_t end = std::min(path.find('/'), path.size());
            if (end == 0) return false;
            path.remove_prefix(end);
            pattern.remove_prefix(1);
        } else {
            if (path.empty() || path.front() != pattern.front()) return false;
            path.remove_prefix(1);
            pattern.remove_prefix(1);
        }
    }
    return path.empty();
}

// Reached when no branch of handle_api took the request, so a path found in the table means that
// the method was wrong: POST on "/api/vars" gets 405 with "Allow: GET".
void no_such_route(const HttpRequest &req, HttpResponse &res) {
    for (const PathMethods &p : api_paths)
        if (path_matches(req.path, p.path)) {
            res.set_header("Allow", p.allow);
            return reply_error(res, 405, req.method + " is not allowed on " + req.path + " (allowed: " + p.allow + ")");
        }
    reply_error(res, 404, "no such path: " + req.path + " (docs/web-api.md lists the calls)");
}

// If the tick is read as 100 and a sample lands before read_all, rows may carry 101, and the
// listing then says 101. Rows not yet valid have no say in it.
void vars(HostRuntime &runtime, HttpResponse &res) {
    uint32_t tick = runtime.image().tick();
    std::array<RowValue, variable_count> rows;
    runtime.image().read_all(rows);
    // A sample may land between the two reads: the listing's tick is then
    // that of its newest row, so no row is newer than the tick it gives.
    for (const RowValue &r : rows)
        if (r.valid) tick = std::max(tick, r.tick);
    reply(res, 200, vars_json(rows, tick, runtime.force_records(), runtime.options().clock_times));
}

void one_var(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    if (auto row = row_of(req, res)) reply(res, 200, row_now(runtime, *row));
}

// An unknown name gets 404 before the body is looked at, and a bad body gets 400. Whether the
// literal suits the variable and the caller may force it is left to the runtime, whose answer
// reply_command passes on.
void force(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    auto [row, literal] = row_and_literal(req, res);
    if (!literal) return;
    // The process image shows the force from the next sample on: no row here.
    reply_command(res, runtime.force(origin_of(req), variables[*row].name, *literal));
}

void release(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    auto row = row_of(req, res);
    if (!row) return;
    reply_command(res, runtime.release(origin_of(req), variables[*row].name));
}

void write(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    auto [row, literal] = row_and_literal(req, res);
    if (!literal) return;
    // Confirmed: waits (on this worker) for the sample after the write.
    const CommandResult r = runtime.write(origin_of(req), variables[*row].name, *literal, true);
    // The row is read after the confirmed write has returned, so the reply can show its effect. It
    // is read for a failed write too, and then not sent.
    reply_command(res, r, {{"var", row_now(runtime, *row)}});
}

void log_get(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    // -1 stands for no level asked for; parse_level also gives a negative number for a bad level,
    // hence the check inside the branch.
    int level = -1;
    if (req.has_param("level")) {
        level = parse_level(req.param("level"));
        if (level < 0) return reply_error(res, 400, "bad level '" + req.param("level") + "': expected CRITICAL, WARNING, INFO, DEBUG or 0-3");
    }
    // Left out and 0 are different: without `after` the count of missed messages starts at number
    // 0, with after=0 it starts at 1.
    std::optional<uint32_t> after;
    if (req.has_param("after")) {
        uint32_t n = 0;
        if (!parse_number(req.param("after"), n)) return reply_error(res, 400, "bad after '" + req.param("after") + "': expected a message number");
        after = n;
    }
    uint32_t limit = 500;
    if (req.has_param("limit") && (!parse_number(req.param("limit"), limit) || limit == 0 || limit > 500))
        return reply_error(res, 400, "bad limit '" + req.param("limit") + "': expected 1 to 500");
    // Numbers count up per level from 0: a gap before or between the
    // messages returned is what this client missed (overwritten in the
    // ring, or older than the host keeps).
    std::array<int64_t, LOG_LEVELS> expected{};
    // Widened before adding, so that after=4294967295 gives 4294967296 and does not wrap to 0.
    expected.fill(after ? int64_t{*after} + 1 : 0);
    uint64_t missed = 0;
    json messages = json::array();
    for (const LogEntry &e : runtime.log_history(level, after, limit)) {
        // Guards the index into `expected`; an entry of a level beyond it is still sent, but not
        // counted. The count relies on each level's numbers rising. With after=10 and numbers 11
        // and 14 of one level, 12 is expected when 14 comes, so 2 are missed.
        if (e.level < LOG_LEVELS) {
            if (int64_t{e.number} > expected[e.level]) missed += static_cast<uint64_t>(e.number - expected[e.level]);
            expected[e.level] = int64_t{e.number} + 1;
        }
        messages.push_back(log_json(e));
    }
    reply(res, 200, {{"messages", std::move(messages)}, {"missed", missed}});
}

void log_post(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    // The last argument turns exceptions off: malformed text gives a discarded value, tested
    // below.
    json j = json::parse(req.body, nullptr, false);
    const char *shape = "expected {\"level\": \"INFO\", \"text\": \"...\"}";
    // The order matters: contains comes before j["text"], because on a non-const object operator[]
    // would insert a missing key. A level that is not a string must be refused here too, as
    // j.value below would throw on it.
    if (j.is_discarded() || !j.is_object() || !j.contains("text") || !j["text"].is_string() ||
        (j.contains("level") && !j["level"].is_string()))
        return reply_error(res, 400, j.is_discarded() ? std::string("malformed JSON: ") + shape : shape);
    const int level = parse_level(j.value("level", std::string("INFO")));
    if (level < 0) return reply_error(res, 400, "bad level: expected CRITICAL, WARNING, INFO or DEBUG");
    reply_command(res, runtime.log(origin_of(req), static_cast<uint8_t>(level), j["text"].get<std::string>()));
}

// Alarms and history: handlers of their own (web_records_api.h).
void records(const HttpRequest &req, HttpResponse &res, RecordsReply (*handler)(const QueryParam &, int64_t)) {
    const QueryParam param = [&req](const std::string &name) -> std::optional<std::string> {
        if (!req.has_param(name)) return std::nullopt;
        return req.param(name);
    };
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const RecordsReply r = handler(param, now);
    reply(res, r.status, r.body);
}

// Gives alarms_reply the signature that records expects; query parameters have no effect on it.
RecordsReply current_alarms(const QueryParam &, int64_t) { return alarms_reply(); }

// Who the page is, and what its role may do, so that it hides the rest (the
// core refuses it anyway): the variables it may force, write and release.
void session(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime) {
    const Origin who = origin_of(req);
    json operable = json::array();
    // Each row is asked about with Action::force alone; the answer decides whether the name is
    // listed.
    for (uint32_t row = 0; row < variable_count; ++row)
        if (runtime.allows(who, Action::force, row)) operable.push_back(variables[row].name);
    reply(res, 200,
          {{"csrf_token", req.csrf_token},
           {"user", req.user.empty() ? json(nullptr) : json(req.user)},
           {"role", role_name(who.role)},
           {"operable", std::move(operable)},
           {"may", {{"release_all", runtime.allows(who, Action::release_all)},
                    {"stop", runtime.allows(who, Action::stop)},
                    {"save", runtime.allows(who, Action::save)},
                    {"log", runtime.allows(who, Action::log)},
                    {"ack", runtime.allows(who, Action::ack)},
                    {"shelve", runtime.allows(who, Action::shelve)},
                    {"audit", runtime.allows(who, Action::audit)}}}});
}

// "/api/alarms/NAME/..." -> "NAME".
std::string alarm_in_path(std::string_view path) {
    // As in name_in_path, the prefix must be there: "/api/alarms/HighLevel/ack" gives "HighLevel".
    path.remove_prefix(std::string_view("/api/alarms/").size());
    return std::string(path.substr(0, path.find('/')));
}

// Status and body both come from alarm_ack_reply, errors included, so an unknown alarm is not
// checked for here.
void alarm_ack(const HttpRequest &req, HttpResponse &res) {
    const RecordsReply r = alarm_ack_reply(origin_of(req), alarm_in_path(req.path));
    reply(res, r.status, r.body);
}

// The body goes on unparsed; checking it is up to alarm_shelve_reply.
void alarm_shelve(const HttpRequest &req, HttpResponse &res) {
    const RecordsReply r = alarm_shelve_reply(origin_of(req), alarm_in_path(req.path), req.body);
    reply(res, r.status, r.body);
}

}  // namespace

// Each branch tests method and path together and returns, so a request is answered once. Paths
// with a name go through path_matches, which also guarantees the prefix that name_in_path and
// alarm_in_path cut off; fixed paths are compared whole.
void handle_api(const HttpRequest &req, HttpResponse &res, HostRuntime &runtime, StreamHub &hub) {
    const std::string &m = req.method;
    const std::string &p = req.path;
    if (m == "GET" && p == "/api/vars") return vars(runtime, res);
    if (m == "GET" && path_matches(p, "/api/vars/*")) return one_var(req, res, runtime);
    if (m == "PUT" && path_matches(p, "/api/vars/*/force")) return force(req, res, runtime);
    if (m == "DELETE" && path_matches(p, "/api/vars/*/force")) return release(req, res, runtime);
    if (m == "POST" && path_matches(p, "/api/vars/*/write")) return write(req, res, runtime);
    if (m == "DELETE" && p == "/api/forces") return reply_command(res, runtime.release_all(origin_of(req)));
    if (m == "GET" && p == "/api/log") return log_get(req, res, runtime);
    if (m == "POST" && p == "/api/log") return log_post(req, res, runtime);
    if (m == "GET" && p == "/api/status") return reply(res, 200, status_json(runtime.status(), hub.figures()));
    if (m == "GET" && p == "/api/session") return session(req, res, runtime);
    if (m == "GET" && p == "/api/history") return records(req, res, history_reply);
    if (m == "GET" && p == "/api/alarms") return records(req, res, current_alarms);
    if (m == "GET" && p == "/api/alarms/history") return records(req, res, alarm_history_reply);
    if (m == "POST" && path_matches(p, "/api/alarms/*/ack")) return alarm_ack(req, res);
    if (m == "POST" && path_matches(p, "/api/alarms/*/shelve")) return alarm_shelve(req, res);
    if (m == "GET" && p == "/api/audit") return audit_api(req, res, runtime, origin_of(req));
    // Whatever else reaches /api: 405 or 404 (/api/stream is the server's).
    no_such_route(req, res);
}

// A null result means that the 503 has been sent and there is nothing to stream. Otherwise the
// reply is prepared as an event stream with no body yet, and the caller holds the client. The hub
// knows the client by "address:port", which tells apart several streams from one machine.
std::shared_ptr<StreamClient> open_stream(StreamHub &hub, const HttpRequest &req, HttpResponse &res) {
    std::shared_ptr<StreamClient> client = hub.connect(req.remote_address + ":" + std::to_string(req.remote_port));
    if (!client) {
        reply_error(res, 503, "too many stream clients (at most " + std::to_string(StreamHub::max_clients) + "), or plc-host is stopping");
        return nullptr;
    }
    res.set_header("Cache-Control", "no-store");
    res.content_type = "text/event-stream";
    return client;
}

}  // namespace host::web
