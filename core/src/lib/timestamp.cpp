/*
 * Converts between nanosecond UTC instants and RFC 3339 text. format_rfc3339 splits an instant
 * into a calendar day and a time of day and writes the shortest fraction of 3, 6 or 9 digits that
 * loses nothing. parse_rfc3339 lets date::parse read only the fixed first 19 characters, reads the
 * fraction and offset by hand, then shifts the result to UTC.
 */
#include "lib/timestamp.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

namespace quorvex {

Instant now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<Instant> add_whole_seconds(Instant t, double secs) {
    using namespace std::chrono;
    if (!std::isfinite(secs)) return std::nullopt;
    // Example: secs = -2.7 truncates to -2, moving t two seconds back.
    const double whole = std::trunc(secs);
    // In seconds as doubles, so measuring the room left cannot overflow; a second of margin
    // keeps the sum clear of the edge whatever the rounding.
    const double now = duration<double>(t.time_since_epoch()).count();
    const double last = duration<double>(Instant::max().time_since_epoch()).count() - 1;
    const double first = duration<double>(Instant::min().time_since_epoch()).count() + 1;
    // The duration is only built after this check, so the integer addition below stays inside the
    // clock's range.
    if (!(now + whole < last && now + whole > first)) return std::nullopt;
    return t + seconds(static_cast<std::int64_t>(whole));
}

std::string format_rfc3339(Instant t) {
    using namespace std::chrono;
    // floor rather than a cast, so instants before 1970 land on the previous day with a
    // non-negative time of day.
    const auto day = floor<days>(t);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<nanoseconds> hms{t - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                  unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                  hms.minutes().count(), hms.seconds().count());
    const long long ns = hms.subseconds().count();
    if (ns != 0) {
        // Example: 120000000 ns is whole milliseconds and becomes ".120"; 120500000 ns is whole
        // microseconds and becomes ".120500".
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

Result<Instant> parse_rfc3339(std::string_view text) {
    auto bad = [&] { return fail("invalid RFC 3339 time: " + std::string(text)); };
    // date::parse wants a stream and a fixed fraction width; split the fraction off ourselves.
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return bad();
    std::string head(text.substr(0, 19));
    head[10] = 'T';
    std::istringstream in(head);
    date::sys_seconds secs;
    in >> date::parse("%Y-%m-%dT%H:%M:%S", secs);
    if (in.fail()) return bad();

    std::size_t i = 19;
    std::chrono::nanoseconds frac{0};
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t start = i;
        long long ns = 0;
        int digits = 0;
        // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
        // rounded; shorter fractions are scaled below, so ".5" becomes 500000000 ns.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (digits < 9) {
                ns = ns * 10 + (text[i] - '0');
                ++digits;
            }
            ++i;
        }
        if (i == start) return bad();
        for (; digits < 9; ++digits) ns *= 10;
        frac = std::chrono::nanoseconds{ns};
    }
    std::chrono::minutes offset{0};
    const std::string_view zone = text.substr(i);
    // The zone must be exactly Z, z or a sign with HH:MM and nothing after it; anything else
    // fails.
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto two = [&](std::size_t at) -> int {
            if (zone[at] < '0' || zone[at] > '9' || zone[at + 1] < '0' || zone[at + 1] > '9') return -1;
            return (zone[at] - '0') * 10 + (zone[at + 1] - '0');
        };
        const int h = two(1), m = two(4);
        if (h < 0 || m < 0 || h > 23 || m > 59) return bad();
        offset = std::chrono::hours{h} + std::chrono::minutes{m};
        if (zone[0] == '-') offset = -offset;
    } else {
        return bad();
    }
    // Subtracting the offset gives UTC: 10:00-05:30 becomes 15:30Z.
    return Instant{secs} + frac - offset;
}

}  // namespace quorvex
