// history_store.cpp - what every history backend shares: opening by
// location, the reduced query, a batch's minutes (history_store.h).
#include "history_store.h"

#include <algorithm>

#include "iec_values.h"
#include "sqlite_history_store.h"
#include "variable_names.h"
#if defined(PLC_HOST_HAVE_POSTGRES)
#include "postgres_history_store.h"
#endif

namespace host::records {

// Turns recorded integers into points and minute aggregates, and thins a long query down to a
// bounded number of points. add_to_minute folds a raw row into the aggregate of its minute, and
// history_point converts a stored integer on its way out. reduced() first asks the backend's
// rows() and goes on to its extremes() only when there are too many rows. floor_div rounds towards
// minus infinity, so times before the epoch fall into the right minute: -1 over 60000 gives -1,
// where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

HistoryPoint history_point(uint32_t type_code, int64_t time_ms, uint32_t tick, int64_t value) {
    uint8_t bytes[8] = {};
    double number = static_cast<double>(value);
    if (type_code == TYPE_TIME) {
        time_bytes(value, bytes);
        number = static_cast<double>(value) / 1e6;
    } else {
        // One byte holds a BOOL or SINT: SINT -1 is formatted from 0xFF, while number stays -1.
        bytes[0] = static_cast<uint8_t>(value);
    }
    return {time_ms, tick, format_value(type_code, bytes), number};
}

void add_to_minute(std::map<MinuteKey, MinuteAggregate> &minutes, int64_t var, const HistoryRow &r) {
    MinuteAggregate &m = minutes[{var, floor_div(r.time_ms, 60'000)}];
    // A fresh entry has n 0, so its first row sets every field and ++n has to come last. The
    // strict comparisons keep the time at which an extreme was first seen.
    if (m.n == 0 || r.value < m.vmin) m.vmin = r.value, m.tmin = r.time_ms;
    if (m.n == 0 || r.value > m.vmax) m.vmax = r.value, m.tmax = r.time_ms;
    if (m.n == 0 || r.time_ms >= m.tlast) m.vlast = r.value, m.tlast = r.time_ms;
    ++m.n;
}

std::unique_ptr<HistoryStore> open_history_store(const StoreLocation &where, bool read_only, std::string &error) {
#if defined(PLC_HOST_HAVE_POSTGRES)
    return open_backend<HistoryStore, SqliteHistoryStore, PostgresHistoryStore>(where, read_only, error);
#else
    return open_backend<HistoryStore, SqliteHistoryStore, void>(where, read_only, error);
#endif
}

bool HistoryStore::reduced(const std::string &name, int64_t from_ms, int64_t to_ms, std::size_t points,
                           std::vector<HistoryPoint> &out, std::string &error) {
    if (points < 2) points = 2;
    // One row more than wanted tells a complete answer from one cut off by the limit.
    if (!rows(name, from_ms, to_ms, points + 1, out, error)) return false;
    if (out.size() <= points) return true;
    const int64_t buckets = static_cast<int64_t>(points / 2);
    // Rounded up so that to_ms still lands in the last bucket: 0 to 999 with 10 points gives 5
    // buckets of (999 + 5) / 5 = 200 ms, and 999 / 200 is 4.
    const int64_t width = std::max<int64_t>(1, (to_ms - from_ms + buckets) / buckets);
    // One walk of the index in time order; the extremes of each bucket kept
    // with their own times. Buckets of a minute or more read the minute table.
    std::map<int64_t, std::pair<Extreme, Extreme>> found;
    uint32_t type = 0;
    const bool walked = extremes(name, from_ms, to_ms, width >= 60'000, type,
                                 [&](int64_t at, Extreme lo, Extreme hi) {
                                     at = std::max(at, from_ms);
                                     auto [it, fresh] = found.try_emplace((at - from_ms) / width, lo, hi);
                                     if (fresh) return;
                                     if (lo.value < it->second.first.value) it->second.first = lo;
                                     if (hi.value > it->second.second.value) it->second.second = hi;
                                 },
                                 error);
    if (!walked) return false;
    out.clear();
    for (const auto &[b, pair] : found) {
        const auto &[lo, hi] = pair;
        const bool low_first = lo.t <= hi.t;
        const Extreme &a = low_first ? lo : hi, &c = low_first ? hi : lo;
        // Tick 0, as an extreme carries only its value and time.
        out.push_back(history_point(type, a.t, 0, a.value));
        if (c.t != a.t || c.value != a.value) out.push_back(history_point(type, c.t, 0, c.value));
    }
    return true;
}

}  // namespace host::records
