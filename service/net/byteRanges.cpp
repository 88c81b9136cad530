/*
 * Decides how a stored file's request is answered, and converts between HTTP dates and seconds
 * since 1970. planFileAnswer checks the conditional lines first, then If-Range, and reads the
 * Range line last, through parseRange. The readers of text share one convention: each piece is
 * taken off the front of a string_view, and the first piece that does not fit gives nullopt.
 * Malformed input therefore never fails a request; the line concerned is ignored or the whole file
 * is sent. No state is kept between calls.
 */
#include "net/byteRanges.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "base/strings.h"

namespace net {

namespace {

using namespace std::chrono;

// HTTP dates use these English names whatever the locale. The list starts at Sunday because
// httpDate indexes it with c_encoding, where Sunday is 0.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only; a number too large for 64 bits is the largest one, which lies past any file.
std::optional<uint64_t> number(std::string_view s) {
    // An empty number is malformed, which makes "bytes=-" fall back to the whole file.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (!isDigit(c)) return std::nullopt;
        unsigned d = unsigned(c - '0');
        // Tested before multiplying, so v * 10 + d cannot wrap round to a small offset. Once v is
        // the maximum, further digits leave it there.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) v = std::numeric_limits<uint64_t>::max();
        else v = v * 10 + d;
    }
    return v;
}

// A field of n digits at the front of s, taken off it.
std::optional<int> digits(std::string_view& s, size_t n) {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isDigit(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    // Reached only when all n characters were digits, so a failed call leaves s as it was.
    s.remove_prefix(n);
    return v;
}

bool take(std::string_view& s, std::string_view what) {
    if (!s.starts_with(what)) return false;
    s.remove_prefix(what.size());
    return true;
}

// Gives 1 to 12 and takes the name off s. The match is case-sensitive.
std::optional<int> month(std::string_view& s) {
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (take(s, kMonths[i])) return int(i) + 1;
    return std::nullopt;
}

// "HH:MM:SS" in seconds.
std::optional<int> clock(std::string_view& s) {
    auto h = digits(s, 2);
    if (!h || !take(s, ":")) return std::nullopt;
    auto m = digits(s, 2);
    if (!m || !take(s, ":")) return std::nullopt;
    auto sec = digits(s, 2);
    // Second 60 is let through for leap seconds; toSeconds then counts it as the first second of
    // the next minute.
    if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return *h * 3600 + *m * 60 + *sec;
}

// Refuses days the calendar lacks, such as 30 Feb, which the digit checks let pass.
std::optional<int64_t> toSeconds(int y, int mon, int d, int secs) {
    // month is qualified because the function of that name above hides the chrono type.
    year_month_day ymd{year{y}, std::chrono::month{unsigned(mon)}, day{unsigned(d)}};
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd).time_since_epoch().count() * int64_t(86400) + secs;
}

// "W/" and the quotes around it are kept: the tag is compared as sent.
std::vector<std::string_view> tagList(std::string_view list) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        // A comma inside the quotes belongs to the tag.
        size_t q = list.find('"', pos);
        // For "a,b", "c" with its quotes, the first comma lies inside a tag, so the search
        // restarts at the closing quote and yields two tags, not three. An unclosed quote takes
        // the rest of the list.
        if (q != std::string_view::npos && q < comma) {
            size_t close = list.find('"', q + 1);
            comma = close == std::string_view::npos ? std::string_view::npos : list.find(',', close);
        }
        if (comma == std::string_view::npos) comma = list.size();
        auto item = trimBlanks(list.substr(pos, comma - pos));
        if (!item.empty()) out.push_back(item);
        pos = comma + 1;
    }
    return out;
}

std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

}  // namespace

// One malformed element discards the entire list, even after good ones, while a well-formed range
// outside the file is only skipped. With size 1000, "0-9,2000-" gives just 0-9, but "0-9,x" gives
// the whole file.
RangeSet parseRange(std::string_view value, uint64_t size) {
    RangeSet whole;
    value = trimBlanks(value);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos || !base::iequals(trimBlanks(value.substr(0, eq)), "bytes")) return whole;
    std::vector<ByteRange> parts;
    bool any = false;
    uint64_t total = 0;
    std::string_view set = value.substr(eq + 1);
    size_t pos = 0;
    // pos may equal the size, where substr still gives an empty text; the last element sets pos to
    // size + 1 and ends the loop.
    while (pos <= set.size()) {
        size_t comma = set.find(',', pos);
        if (comma == std::string_view::npos) comma = set.size();
        auto spec = trimBlanks(set.substr(pos, comma - pos));
        pos = comma + 1;
        if (spec.empty()) continue;  // the list rule allows empty elements
        size_t dash = spec.find('-');
        if (dash == std::string_view::npos) return whole;
        auto firstText = spec.substr(0, dash), lastText = spec.substr(dash + 1);
        any = true;
        if (firstText.empty()) {
            auto n = number(lastText);
            if (!n) return whole;
            // A suffix of no bytes, or any suffix of an empty file, is well-formed but selects
            // nothing. Skipping it also keeps size - 1 below from wrapping.
            if (*n == 0 || size == 0) continue;
            // A suffix longer than the file means all of it: with size 1000, "-100" gives 900-999
            // and "-5000" gives 0-999.
            uint64_t len = std::min(*n, size);
            parts.push_back({size - len, size - 1});
        } else {
            auto first = number(firstText);
            // An open end becomes the largest number, so "500-" passes the order check and is
            // clipped to size - 1 below.
            auto last = lastText.empty() ? std::optional<uint64_t>(std::numeric_limits<uint64_t>::max()) : number(lastText);
            if (!first || !last || *first > *last) return whole;
            if (*first >= size) continue;
            parts.push_back({*first, std::min(*last, size - 1)});
        }
        total += parts.back().length();
    }
    // Tells a list with no elements, such as "bytes=,", from one whose ranges all miss the file;
    // only the latter is unsatisfiable.
    if (!any) return whole;
    if (parts.empty()) return {RangeSet::Unsatisfiable, {}};
    if (parts.size() > 1 && total > size) return whole;
    return {RangeSet::Parts, std::move(parts)};
}

std::string httpDate(int64_t seconds) {
    // Rounds down before 1970 too, keeping secs within 0 to 86399: -1 gives day -1 and 86399,
    // which is 23:59:59 on 31 Dec 1969.
    int64_t daysSince = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int secs = int(seconds - daysSince * 86400);
    sys_days d{days{daysSince}};
    year_month_day ymd{d};
    unsigned wd = weekday{d}.c_encoding();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd], unsigned(ymd.day()),
                  kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
    s = trimBlanks(s);
    size_t comma = s.find(',');
    // The comma's place picks the form: after three letters the preferred one, later the long
    // weekday, none at all the form without a zone. The weekday's own text is not checked against
    // the date.
    if (comma == 3) {
        // "Sun, 06 Nov 1994 08:49:37 GMT"
        s.remove_prefix(4);
        if (!take(s, " ")) return std::nullopt;
        auto d = digits(s, 2);
        if (!d || !take(s, " ")) return std::nullopt;
        auto m = month(s);
        if (!m || !take(s, " ")) return std::nullopt;
        auto y = digits(s, 4);
        if (!y || !take(s, " ")) return std::nullopt;
        auto t = clock(s);
        if (!t || s != " GMT") return std::nullopt;
        return toSeconds(*y, *m, *d, *t);
    }
    if (comma != std::string_view::npos) {
        // "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year more than 50 years ahead is in the past.
        s.remove_prefix(comma + 1);
        if (!take(s, " ")) return std::nullopt;
        auto d = digits(s, 2);
        if (!d || !take(s, "-")) return std::nullopt;
        auto m = month(s);
        if (!m || !take(s, "-")) return std::nullopt;
        auto y = digits(s, 2);
        if (!y || !take(s, " ")) return std::nullopt;
        auto t = clock(s);
        if (!t || s != " GMT") return std::nullopt;
        int year = *y + 2000;
        int now = int(year_month_day{floor<days>(system_clock::now())}.year());
        // In 2030, for example, 94 is first read as 2094, which is past 2080 and so becomes 1994,
        // while 75 stays 2075.
        if (year > now + 50) year -= 100;
        return toSeconds(year, *m, *d, *t);
    }
    // "Sun Nov  6 08:49:37 1994"
    if (s.size() < 4 || s[3] != ' ') return std::nullopt;
    s.remove_prefix(4);
    auto m = month(s);
    if (!m || !take(s, " ")) return std::nullopt;
    // The day takes two places, a blank before one digit.
    auto d = take(s, " ") ? digits(s, 1) : digits(s, 2);
    if (!d || !take(s, " ")) return std::nullopt;
    auto t = clock(s);
    if (!t || !take(s, " ")) return std::nullopt;
    auto y = digits(s, 4);
    if (!y || !s.empty()) return std::nullopt;
    return toSeconds(*y, *m, *d, *t);
}

// Both numbers are in hex inside the quotes: size 255 and time 16 give "10-ff". The quotes are
// part of the tag, and planFileAnswer relies on them when it compares If-Range.
std::string fileEtag(uint64_t size, int64_t modifiedNs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(modifiedNs),
                  static_cast<unsigned long long>(size));
    return buf;
}

bool noneMatchNames(std::string_view list, std::string_view etag) {
    if (trimBlanks(list) == "*") return true;
    for (auto tag : tagList(list))
        if (opaque(tag) == opaque(etag)) return true;
    return false;
}

// If-None-Match outranks If-Modified-Since: when it is present the date is not consulted, even if
// no tag matches. An unreadable date counts as absent.
FilePlan planFileAnswer(const FileConditions& req, uint64_t size, const FileValidators& v) {
    if (!req.ifNoneMatch.empty()) {
        if (noneMatchNames(req.ifNoneMatch, v.etag)) return {304, {}};
    } else if (!req.ifModifiedSince.empty()) {
        auto since = parseHttpDate(req.ifModifiedSince);
        if (since && v.modified <= *since) return {304, {}};
    }
    if (req.range.empty()) return {200, {}};
    if (!req.ifRange.empty()) {
        auto cond = trimBlanks(req.ifRange);
        // An entity tag must match strongly; a date only when it is the file's exact time.
        bool current = cond.starts_with('"') ? cond == v.etag
                                             : !cond.starts_with("W/") && parseHttpDate(cond) == v.modified;
        // The client's partial copy is of another version, so joining new ranges to it would
        // corrupt it; the whole file is sent instead.
        if (!current) return {200, {}};
    }
    RangeSet set = parseRange(req.range, size);
    if (set.kind == RangeSet::Whole) return {200, {}};
    if (set.kind == RangeSet::Unsatisfiable) return {416, {}};
    return {206, std::move(set.ranges)};
}

}  // namespace net
