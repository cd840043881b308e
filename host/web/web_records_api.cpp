// web_records_api.cpp - the API's alarm and history calls (web_records_api.h).
#include "web_records_api.h"

#include <charconv>

#include "iec_values.h"
#include "records_access.h"
#include "web_stream.h"

namespace host::web {

namespace {

// Upper limits on what one request may ask for. The same constants build the error texts, so
// changing a number here changes both the check and its message.
constexpr std::size_t max_points = 10'000, max_names = 16, max_alarm_rows = 10'000;

// Leaves `out` alone when the parameter is absent, so callers preset their defaults. The whole
// text must be a decimal number that fits int64: "12" passes, while "12x" stops before the end and
// "", "+5" or an overflowing value fail in from_chars.
bool number(const std::optional<std::string> &text, int64_t &out) {
    if (!text) return true;  // absent: the default stays
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
    return ec == std::errc() && end == text->data() + text->size() && !text->empty();
}

RecordsReply error(int status, const std::string &message) { return {status, error_json(message)}; }

// Turns the outcome of a core command into an HTTP answer; a refused command keeps the core's own
// text as its error message.
RecordsReply command_reply(const CommandResult &r) {
    if (!r.ok()) return error(http_status(r.status), r.text);
    return {200, {{"ok", true}, {"message", r.text}}};
}

constexpr const char *no_alarms = "no alarms are configured ([[alarm]] in the configuration file)";

json view_json(const AlarmView &v) {
    return {{"name", v.name},         {"state", alarm_state_name(v.state)}, {"severity", v.severity},
            {"message", v.message},   {"value", v.value},                   {"since_ms", v.since_ms},
            {"tick", v.tick},         {"ack_user", v.ack_user},             {"shelved_until_ms", v.shelved_until_ms},
            {"shelved_by", v.shelved_by}};
}

}  // namespace

json alarm_transition_json(const AlarmTransition &t) {
    return {{"id", t.id},         {"name", t.name},   {"event", t.event}, {"state", alarm_state_name(t.state)},
            {"severity", t.severity}, {"message", t.message}, {"value", t.value}, {"who", t.who},
            {"tick", t.tick},     {"time_ms", t.time_ms}, {"gap_cycles", t.gap_cycles}};
}

RecordsReply history_reply(const QueryParam &param, int64_t now_ms) {
    RecordsAccess *records = records_access();
    if (!records) return error(409, "no history is recorded ([history] in the configuration file)");
    const auto names = param("name");
    if (!names || names->empty()) return error(400, "name: expected one or more variable names, name=A,B");
    // Both time defaults count from now_ms: `from` is one hour (3,600,000 ms) before now, not
    // before `to`. A caller asking for an older `to` must therefore send `from` as well, or the
    // order check below refuses it.
    int64_t to = now_ms, from = now_ms - 3'600'000, points = 1000;
    if (!number(param("to"), to) || !number(param("from"), from) || !number(param("points"), points))
        return error(400, "from, to (ms since 1970) and points must be whole numbers");
    if (from > to) return error(400, "from must not be after to");
    // The sign and range are settled here on the signed value, because the cast to size_t below
    // would turn a negative number into a huge one.
    if (points < 2 || points > static_cast<int64_t>(max_points))
        return error(400, "points: expected 2 to " + std::to_string(max_points));
    json series = json::array();
    std::size_t start = 0, count = 0;
    // Splits the list at its commas. For "A,B" the first round takes "A" and moves start to 2; the
    // second finds no comma, takes "B" and leaves the loop. An empty piece, as in "A,,B", is still
    // looked up as a name.
    for (;;) {
        const std::size_t comma = names->find(',', start);
        const std::string name = names->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Counted before the lookup, so the 17th name ends the request without a query for it.
        if (++count > max_names) return error(400, "name: at most " + std::to_string(max_names) + " variables at once");
        std::vector<HistoryPoint> out;
        std::string why;
        // One failing name fails the whole request; the series collected so far are dropped, and
        // the client never gets a partial answer.
        if (!records->history(name, from, to, static_cast<std::size_t>(points), out, why)) return error(404, why);
        json list = json::array();
        // Each point becomes a bare array of three, time, number and value, so their order is part
        // of the format the page reads.
        for (const HistoryPoint &p : out) list.push_back({p.time_ms, p.number, p.value});
        series.push_back({{"name", name}, {"points", std::move(list)}});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {200, {{"from", from}, {"to", to}, {"series", std::move(series)}}};
}

RecordsReply alarms_reply() {
    json list = json::array();
    // Without records the list stays empty and the status is 200, unlike the acknowledge and
    // shelve calls, which answer 409.
    if (RecordsAccess *records = records_access())
        for (const AlarmView &v : records->alarms()) list.push_back(view_json(v));
    return {200, {{"alarms", std::move(list)}}};
}

RecordsReply alarm_history_reply(const QueryParam &param, int64_t now_ms) {
    int64_t to = now_ms, from = 0, limit = 1000;
    if (!number(param("to"), to) || !number(param("from"), from) || !number(param("limit"), limit))
        return error(400, "from, to (ms since 1970) and limit must be whole numbers");
    // Checked while still signed, before the cast to size_t in the query below.
    if (limit < 1 || limit > static_cast<int64_t>(max_alarm_rows))
        return error(400, "limit: expected 1 to " + std::to_string(max_alarm_rows));
    json list = json::array();
    if (RecordsAccess *records = records_access())
        for (const AlarmTransition &t : records->alarm_history(from, to, static_cast<std::size_t>(limit)))
            list.push_back(alarm_transition_json(t));
    return {200, {{"transitions", std::move(list)}}};
}

RecordsReply alarm_ack_reply(const Origin &who, const std::string &name_or_all) {
    RecordsAccess *records = records_access();
    if (!records) return error(409, no_alarms);
    return command_reply(records->ack(who, name_or_all));
}

RecordsReply alarm_shelve_reply(const Origin &who, const std::string &name, std::string_view body) {
    RecordsAccess *records = records_access();
    if (!records) return error(409, no_alarms);
    const char *shape = "expected {\"for\": \"1h\"} (a duration such as 30m, 8h; \"0\" ends the shelving)";
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. The
    // next test relies on its order: the key is looked up only once the value is known to be an
    // object, and read only when it is a string.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("for") || !j["for"].is_string())
        return error(400, j.is_discarded() ? std::string("malformed JSON: ") + shape : shape);
    const std::string text = j["for"].get<std::string>();
    // "0" is taken before the duration parser sees it, as it ends a shelving. Other texts come
    // back in nanoseconds and are passed on in milliseconds: "1h" is 3,600,000,000,000 ns, hence
    // 3,600,000 ms.
    const auto ns = text == "0" ? std::optional<int64_t>(0) : parse_duration_ns(text);
    if (!ns || *ns < 0) return error(400, "for: bad duration '" + text + "': " + shape);
    return command_reply(records->shelve(who, name, *ns / 1'000'000));
}

uint64_t forward_alarm_transitions(StreamHub &hub) {
    RecordsAccess *records = records_access();
    if (!records) return 0;
    // The callback holds the hub by reference, so the hub must outlive the subscription; end it
    // with the returned number before the hub goes away.
    return records->subscribe_alarms(
        [&hub](const AlarmTransition &t) { hub.post(sse_event("alarm", alarm_transition_json(t))); });
}

void forget_alarm_transitions(uint64_t subscription) {
    // A subscription of 0 is what forwarding returns without records, so it is skipped and callers
    // need not test for it.
    if (RecordsAccess *records = records_access(); records && subscription) records->unsubscribe_alarms(subscription);
}

}  // namespace host::web
