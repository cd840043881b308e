// iec_values.cpp - parsing and printing BOOL, SINT and TIME in IEC notation.
#include "iec_values.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "variable_names.h"

namespace host {

namespace {

// Strips a "PREFIX#" type prefix (any case), e.g. BOOL#, SINT#.
std::string_view strip_prefix(std::string_view text, std::string_view prefix) {
    // The size test comes first so that text[prefix.size()] is never read past the end. Only the
    // text is put in capitals, so `prefix` must be passed in capitals. "sint#5" gives "5"; a bare
    // "SINT#" gives an empty view, which the digit parser refuses.
    if (text.size() > prefix.size() && text[prefix.size()] == '#' && upper(text.substr(0, prefix.size())) == prefix)
        return text.substr(prefix.size() + 1);
    return text;
}

// Returns a view into the caller's characters, so it lives no longer than they do; all-blank input
// gives an empty view. The unsigned char casts matter, isspace being undefined for negative char
// values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Digits in `base` with single underscores between them; false on anything else.
bool parse_digits(std::string_view s, int base, int64_t &value) {
    // Together with the check for doubled underscores in the loop, this accepts 1_000 and refuses
    // _1, 1_, 1__0 and empty text.
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    value = 0;
    bool last_underscore = false;
    for (char c : s) {
        if (c == '_') {
            if (last_underscore) return false;
            last_underscore = true;
            continue;
        }
        last_underscore = false;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Letters count as 10 to 15 whatever the base, so this test is what refuses A in base 10
        // or 8 in base 8.
        if (d >= base) return false;
        // Overflow is tested before multiplying, because signed overflow is undefined: value *
        // base + d fits exactly when value is at most (max - d) / base.
        if (value > (std::numeric_limits<int64_t>::max() - d) / base) return false;
        value = value * base + d;
    }
    return true;
}

bool parse_bool(std::string_view text, uint8_t &out) {
    std::string u = upper(strip_prefix(text, "BOOL"));
    if (u == "TRUE" || u == "1") out = 1;
    else if (u == "FALSE" || u == "0") out = 0;
    else return false;
    return true;
}

// Keeps a well-formed number outside the range apart from bad syntax, so that parse_value can word
// the two errors differently.
enum class IntResult { ok, malformed, out_of_range };

// Reads the type prefix, the sign, the base and the digits in that order, so SINT#-16#7F is -127
// while 16#-7F is malformed. Based digits are a magnitude, not a bit pattern: 16#FF is 255 and out
// of range.
IntResult parse_sint(std::string_view text, int8_t &out) {
    text = strip_prefix(text, "SINT");
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
        std::string b(text.substr(0, hash));
        if (b == "16") base = 16;
        else if (b == "8") base = 8;
        else if (b == "2") base = 2;
        else return IntResult::malformed;
        text.remove_prefix(hash + 1);
    }
    int64_t v;
    if (!parse_digits(text, base, v)) return IntResult::malformed;
    if (negative) v = -v;
    // Tested after the sign is applied, so -128 passes and 128 does not. `out` is written only
    // once this has passed.
    if (v < -128 || v > 127) return IntResult::out_of_range;
    out = static_cast<int8_t>(v);
    return IntResult::ok;
}

// Units of a TIME literal, largest first; each may appear once, in this order.
struct TimeUnit {
    // In capitals, because parse_time_body compares it with upper-cased text.
    std::string_view name;
    int64_t ns;
};
constexpr TimeUnit time_units[] = {
    {"D", 86'400'000'000'000}, {"H", 3'600'000'000'000}, {"M", 60'000'000'000}, {"S", 1'000'000'000},
    {"MS", 1'000'000},         {"US", 1'000},            {"NS", 1},
};

// The part after T#: [-] then number[.fraction]unit groups, each optionally
// followed by one _ before the next. Whole groups, each unit below the
// previous one; a fraction only in the last group.
std::optional<int64_t> parse_time_body(std::string_view body) {
    // The sign is set aside here and applied to the finished sum, so -1h30m means minus ninety
    // minutes.
    bool negative = false;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    std::string u = upper(body);
    std::size_t pos = 0;
    int next_unit = 0;
    long double total = 0;
    bool had_fraction = false;
    while (pos < u.size()) {
        // Another group after a fraction is refused: 1.5s200ms fails, 1s2.5ms passes.
        if (had_fraction) return std::nullopt;
        std::size_t start = pos;
        while (pos < u.size() && (std::isdigit(static_cast<unsigned char>(u[pos])) || u[pos] == '_')) ++pos;
        int64_t whole;
        // An empty run of digits fails here, which refuses .5s. So does a run that starts with an
        // underscore, which refuses 1m__30s, only one underscore having been skipped between the
        // groups.
        if (!parse_digits(std::string_view(u).substr(start, pos - start), 10, whole)) return std::nullopt;
        long double fraction = 0;
        if (pos < u.size() && u[pos] == '.') {
            std::size_t fstart = ++pos;
            while (pos < u.size() && std::isdigit(static_cast<unsigned char>(u[pos]))) ++pos;
            if (pos == fstart) return std::nullopt;
            long double scale = 0.1L;
            // Each digit weighs a tenth of the one before: .25 adds 2 * 0.1 and 5 * 0.01.
            for (std::size_t i = fstart; i < pos; ++i, scale /= 10) fraction += (u[i] - '0') * scale;
            had_fraction = true;
        }
        std::size_t ustart = pos;
        while (pos < u.size() && std::isalpha(static_cast<unsigned char>(u[pos]))) ++pos;
        std::string_view unit = std::string_view(u).substr(ustart, pos - ustart);
        int found = -1;
        // The search starts below the last unit used, which enforces both order and uniqueness:
        // after S, neither M nor a second S is found. A number without a unit finds nothing
        // either.
        for (int i = next_unit; i < static_cast<int>(std::size(time_units)); ++i)
            if (time_units[i].name == unit) found = i;
        if (found < 0) return std::nullopt;
        next_unit = found + 1;
        // One _ may part two groups, as in T#1m_30s.
        if (pos + 1 < u.size() && u[pos] == '_') ++pos;
        total += (static_cast<long double>(whole) + fraction) * static_cast<long double>(time_units[found].ns);
        // Held at the largest magnitude, so that a well-formed literal too
        // long for any TIME is refused as out of range, not as malformed.
        if (total > 9.2e18L) total = 9.2e18L;
    }
    // Adding a half rounds to the nearest nanosecond, so a decimal fraction that sums to slightly
    // under a whole one is not cut down. The total is never negative here, and its cap fits
    // int64_t.
    int64_t ns = static_cast<int64_t>(total + 0.5L);
    return negative ? -ns : ns;
}

// Requires the prefix, unlike parse_duration_ns. Five characters are enough to recognise either
// form.
std::optional<int64_t> parse_time_literal(std::string_view text) {
    std::string u = upper(text.substr(0, std::min<std::size_t>(text.size(), 5)));
    if (u.rfind("TIME#", 0) == 0) return parse_time_body(text.substr(5));
    if (u.rfind("T#", 0) == 0) return parse_time_body(text.substr(2));
    return std::nullopt;
}

// Shifting an unsigned copy gives the same bytes on any host byte order, negative values included:
// -2 becomes FE FF FF FF. get_le32 is the inverse.
void put_le32(uint8_t *p, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
int32_t get_le32(const uint8_t *p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

}  // namespace

bool parse_value(uint32_t type_code, std::string_view text, std::vector<uint8_t> &out, std::string &error) {
    out.clear();
    text = trim(text);
    std::string shown;
    shown.append("'").append(text).append("'");
    // The remainder folds a reference code onto its elementary type, so both take the same
    // notation.
    switch (type_code % TYPE_REFERENCE_OFFSET) {
    case TYPE_BOOL: {
        uint8_t b;
        if (!parse_bool(text, b)) {
            error = "bad BOOL value " + shown + ": expected TRUE, FALSE, 1 or 0";
            return false;
        }
        out = {b};
        return true;
    }
    case TYPE_SINT: {
        int8_t v;
        switch (parse_sint(text, v)) {
        case IntResult::ok: out = {static_cast<uint8_t>(v)}; return true;
        case IntResult::out_of_range: error = "SINT value " + shown + " out of range: expected -128 to 127"; return false;
        case IntResult::malformed: error = "bad SINT value " + shown + ": expected an integer from -128 to 127"; return false;
        }
        return false;
    }
    case TYPE_TIME: {
        auto ns = parse_time_literal(text);
        uint8_t bytes[8];
        if (!ns) {
            error = "bad TIME value " + shown + ": expected a literal like T#3s, T#1s500ms or TIME#250ms";
            return false;
        }
        // Over-long literals end up here: parse_time_body caps them at 9.2e18 ns, about 9.2e9 s,
        // which is still beyond 32-bit seconds.
        if (!time_bytes(*ns, bytes)) {
            error = "TIME value " + shown + " out of range: expected at most 2147483647 s either way";
            return false;
        }
        out.assign(bytes, bytes + 8);
        return true;
    }
    case TYPE_STRING: {
        std::string_view s = text;
        // Quotes are removed only as a pair, and after trimming, so blanks inside them survive. A
        // lone quote is kept as text.
        if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
        if (s.size() > STR_MAX_LEN) {
            error = "STRING value too long: expected at most 126 characters";
            return false;
        }
        // Zeroing all 127 bytes leaves no stale data behind the text: AB becomes 02 41 42 and 124
        // zeros. The length check above keeps the copy inside the buffer.
        out.assign(127, 0);
        out[0] = static_cast<uint8_t>(s.size());
        std::memcpy(out.data() + 1, s.data(), s.size());
        return true;
    }
    default:
        error = "values of type " + std::string(type_name(type_code)) + " cannot be written";
        return false;
    }
}

std::string format_value(uint32_t type_code, const uint8_t *bytes) {
    switch (type_code % TYPE_REFERENCE_OFFSET) {
    case TYPE_BOOL: return bytes[0] ? "TRUE" : "FALSE";
    case TYPE_SINT: return std::to_string(static_cast<int8_t>(bytes[0]));
    case TYPE_TIME: return format_duration(time_value_ns(bytes));
    case TYPE_STRING: {
        // The length byte comes from memory, so it is capped: a value of 200 must not make the
        // read run past the characters.
        std::size_t n = std::min<std::size_t>(bytes[0], STR_MAX_LEN);
        std::string quoted;
        quoted.append("'").append(reinterpret_cast<const char *>(bytes + 1), n).append("'");
        return quoted;
    }
    default: {
        static const char hex[] = "0123456789ABCDEF";
        std::string s = "16#";
        // Walks from the last byte to the first, since values are little-endian and are printed
        // with the most significant digit first: bytes 34 12 give 16#1234.
        for (uint32_t i = value_size(type_code); i-- > 0;) {
            s += hex[bytes[i] >> 4];
            s += hex[bytes[i] & 15];
        }
        return s;
    }
    }
}

std::optional<int64_t> parse_duration_ns(std::string_view text) {
    text = trim(text);
    if (auto ns = parse_time_literal(text)) return ns;
    int64_t seconds;
    // Up to 9e9 seconds the product stays within int64_t. A larger bare number falls through to
    // parse_time_body, which refuses it for lack of a unit.
    if (parse_digits(text, 10, seconds) && seconds <= 9'000'000'000) return seconds * 1'000'000'000;
    return parse_time_body(text);
}

// Takes as many of each unit as fit, largest first, and leaves out units with a zero count:
// 1500000000 gives T#1s500ms. Zero would print no unit at all, hence its own case.
std::string format_duration(int64_t ns) {
    if (ns == 0) return "T#0s";
    std::string s = "T#";
    // Magnitude as unsigned, so the most negative value prints too.
    uint64_t rest = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    if (ns < 0) s += '-';
    static constexpr std::pair<const char *, uint64_t> parts[] = {
        {"d", 86'400'000'000'000}, {"h", 3'600'000'000'000}, {"m", 60'000'000'000}, {"s", 1'000'000'000},
        {"ms", 1'000'000},         {"us", 1'000},            {"ns", 1},
    };
    for (auto [unit, size] : parts) {
        if (rest >= size) {
            s += std::to_string(rest / size) + unit;
            rest %= size;
        }
    }
    return s;
}

int64_t time_value_ns(const uint8_t *bytes) {
    // Widened before multiplying, as the product overflows 32 bits. The nanoseconds carry their
    // own sign, so -2 and -500000000 add up to -2.5 s.
    return static_cast<int64_t>(get_le32(bytes)) * 1'000'000'000 + get_le32(bytes + 4);
}

// For -2.5 s this stores -2 and -500000000. The remainder is always below 1e9 in magnitude, so
// only the seconds need a range test; on refusal `out` is left untouched.
bool time_bytes(int64_t ns, uint8_t out[8]) {
    int64_t sec = ns / 1'000'000'000;  // truncates toward zero: both fields share the sign
    int64_t nsec = ns % 1'000'000'000;
    if (sec > std::numeric_limits<int32_t>::max() || sec < std::numeric_limits<int32_t>::min()) return false;
    put_le32(out, static_cast<int32_t>(sec));
    put_le32(out + 4, static_cast<int32_t>(nsec));
    return true;
}

}  // namespace host
