/*
 * Serves one file from the media folder per request. resolve_media_path decodes the path one
 * segment at a time and refuses dot segments and separators. It then canonicalizes both the root
 * and the candidate, so a symlink cannot lead outside. serve_media_file stats the resolved file
 * and builds an entity tag and a last-modified date from its size and modification time. It
 * answers matching conditional requests with 304, and otherwise sends a whole-file 200 or a
 * single-range 206 as a FileBody naming the path, offset and length. The date, tag and range
 * helpers are pure text functions used only for these headers.
 */
#include "server/routes/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "server/routes/student_app.hpp"

namespace quorvex {

namespace fs = std::filesystem;

namespace {

// The stat fields the validators are built from; the nanoseconds make the tag change when the file
// is rewritten within the same second.
struct FileInfo {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// Indexed by weekday::c_encoding, where Sunday is 0, and by month number minus one;
// parse_http_date also searches month_names to turn a name back into a number.
constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate, such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_secs) {
    using namespace std::chrono;
    const sys_seconds tp{seconds{unix_secs}};
    // Splitting at the day's floor gives the calendar date and the time within that day; floor,
    // unlike truncation, keeps times before the epoch on the right day.
    const auto day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss hms{tp - day};
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                                weekday_names[weekday{day}.c_encoding()].data(), static_cast<unsigned>(ymd.day()),
                                month_names[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()),
                                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                                static_cast<int>(hms.seconds().count()));
    // snprintf returns a negative count on error; clamping it to zero yields an empty string
    // rather than a huge length.
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

// The whole text must be digits: from_chars for an unsigned type takes no sign or spaces, and the
// end check refuses trailing characters, so "12a" fails.
bool parse_uint(std::string_view text, auto& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// IMF-fixdate only; the obsolete forms are rare enough to treat as absent.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    // Fields sit at fixed offsets: day at 5, month name at 8, year at 12, then hours, minutes and
    // seconds at 17, 20 and 23; the weekday name is never checked.
    unsigned d = 0, y = 0, hh = 0, mm = 0, ss = 0;
    if (!parse_uint(text.substr(5, 2), d) || !parse_uint(text.substr(12, 4), y) || !parse_uint(text.substr(17, 2), hh) ||
        !parse_uint(text.substr(20, 2), mm) || !parse_uint(text.substr(23, 2), ss))
        return std::nullopt;
    const auto mon = std::find(month_names.begin(), month_names.end(), text.substr(8, 3));
    // Seconds up to 60 admit a leap second, which simply carries into the next minute.
    if (mon == month_names.end() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mon - month_names.begin()) + 1},
                             day{d}};
    // ok() rejects days past the month's end, such as 31 in a 30-day month, and day 0.
    if (!ymd.ok()) return std::nullopt;
    const auto tp = sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
    return tp.time_since_epoch().count();
}

// Size, seconds and nanoseconds in hex, quoted: size 1234 with mtime 4096 s and 0 ns gives
// "4d2-1000.0", so the tag changes when the file grows, shrinks or is touched.
std::string entity_tag(const FileInfo& info) {
    char buf[80];
    const int n = std::snprintf(buf, sizeof buf, "\"%llx-%llx.%llx\"", static_cast<unsigned long long>(info.size),
                                static_cast<unsigned long long>(info.mtime_sec),
                                static_cast<unsigned long long>(info.mtime_nsec));
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// If-None-Match uses the weak comparison: "W/" prefixes are ignored.
bool none_match_hits(std::string_view header, std::string_view etag) {
    // A lone "*" matches any current file, and by this point the file is known to exist.
    if (trim_ows(header) == "*") return true;
    while (!header.empty()) {
        const auto comma = header.find(',');
        // Each comma-separated item is trimmed; the last item has no comma, and substr(0, npos)
        // takes the rest.
        std::string_view item = trim_ows(header.substr(0, comma));
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == etag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// ignore sends the whole file as 200, unsatisfiable answers 416, and satisfiable sends a 206 for
// the range written to out.
enum class RangeKind { ignore, satisfiable, unsatisfiable };

// One "bytes=" range; several ranges or a malformed header are ignored (the whole file is
// sent), as a server may do.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    header = trim_ows(header);
    if (!header.starts_with("bytes=")) return RangeKind::ignore;
    const std::string_view bounds = trim_ows(header.substr(6));
    if (bounds.find(',') != std::string_view::npos) return RangeKind::ignore;
    const auto dash = bounds.find('-');
    if (dash == std::string_view::npos) return RangeKind::ignore;
    const std::string_view a = trim_ows(bounds.substr(0, dash)), b = trim_ows(bounds.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    // The suffix form "-N" asks for the last N bytes: with size 1000, "bytes=-200" gives first 800
    // and length 200, and a suffix longer than the file is clamped to the whole file.
    if (a.empty()) {
        std::uint64_t suffix = 0;
        if (!parse_uint(b, suffix)) return RangeKind::ignore;
        // A zero suffix or an empty file leaves no byte to send.
        if (suffix == 0 || size == 0) return RangeKind::unsatisfiable;
        suffix = std::min(suffix, size);
        out = {size - suffix, suffix};
        return RangeKind::satisfiable;
    }
    if (!parse_uint(a, first)) return RangeKind::ignore;
    if (b.empty()) {
        // The open form "N-" runs to the last byte: with size 1000, "bytes=500-" gives 500 bytes
        // starting at 500.
        last = size == 0 ? 0 : size - 1;
    } else {
        // A reversed range such as "bytes=5-3" is malformed and is ignored, not refused.
        if (!parse_uint(b, last) || last < first) return RangeKind::ignore;
        // An end past the file is clamped: "bytes=900-2000" on 1000 bytes gives 100 bytes.
        if (size > 0) last = std::min(last, size - 1);
    }
    // A start at or past the end cannot be served even after clamping; with size 0, every explicit
    // start lands here.
    if (first >= size) return RangeKind::unsatisfiable;
    out = {first, last - first + 1};
    return RangeKind::satisfiable;
}

}  // namespace

std::optional<fs::path> resolve_media_path(const fs::path& root, std::string_view rest) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;  // the folder itself: no listing

    fs::path candidate = root;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view raw = rest.substr(0, slash);
        // Each segment is decoded on its own, so an encoded slash cannot join two segments; a
        // decoded slash, backslash or NUL, an empty segment from "//", "." or ".." refuses the
        // whole path.
        const auto segment = percent_decode(raw);
        if (!segment || segment->empty() || *segment == "." || *segment == ".." ||
            segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            return std::nullopt;
        candidate /= *segment;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }

    // Symlinks are followed, so compare where both really are.
    std::error_code ec;
    // canonical fails when the file does not exist, so a missing file also ends the lookup with
    // nothing.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    const auto [r, c] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    // If r stops short of the root's end, the real path is outside the root; if c reaches the real
    // path's end, it is the root itself.
    if (r != real_root.end() || c == real.end()) return std::nullopt;
    if (!fs::is_regular_file(real, ec)) return std::nullopt;
    return real;
}

HttpResponse serve_media_file(const fs::path& root, std::string_view rest, const HttpRequest& request) {
    const auto file = resolve_media_path(root, rest);
    if (!file) return HttpResponse::empty(404);
    struct stat st {};
    // The file is stat'ed again for its size and times; a file removed, or replaced by a non-file,
    // since resolution gives 404.
    if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return HttpResponse::empty(404);
    const FileInfo info{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    const std::string etag = entity_tag(info);
    const std::string last_modified = http_date(info.mtime_sec);

    auto validators = [&](HttpResponse& r) {
        r.headers.emplace_back("last-modified", last_modified);
        r.headers.emplace_back("etag", etag);
    };

    // If-None-Match wins over If-Modified-Since when both are sent.
    bool not_modified = false;
    if (const auto inm = request.header("if-none-match")) {
        not_modified = none_match_hits(*inm, etag);
    } else if (const auto ims = request.header("if-modified-since")) {
        const auto since = parse_http_date(trim_ows(*ims));
        // A date that fails to parse counts as absent, so the full answer follows; only whole
        // seconds of the modification time are compared, since HTTP dates carry no fractions.
        not_modified = since && info.mtime_sec <= *since;
    }
    if (not_modified) {
        HttpResponse r = HttpResponse::empty(304);
        validators(r);
        return r;
    }

    HttpResponse r;
    // The name asked for, not the symlink target's, picks the type.
    r.headers.emplace_back("content-type", std::string(content_type_for(percent_decode(rest).value_or(""))));
    r.headers.emplace_back("accept-ranges", "bytes");
    validators(r);

    ByteRange range;
    RangeKind kind = RangeKind::ignore;
    if (const auto header = request.header("range")) {
        // A stale If-Range means the client's partial copy is outdated: send it all.
        const auto if_range = request.header("if-range");
        // If-Range is compared as exact text with the tag or date sent; with no If-Range, the
        // range stays in force.
        const bool current = !if_range || trim_ows(*if_range) == etag || trim_ows(*if_range) == last_modified;
        if (current) kind = parse_range(*header, info.size, range);
    }
    if (kind == RangeKind::unsatisfiable) {
        HttpResponse refused = HttpResponse::empty(416);
        // The 416 carries the full size so the client can ask again with a valid range.
        refused.headers.emplace_back("content-range", "bytes */" + std::to_string(info.size));
        return refused;
    }
    if (kind == RangeKind::satisfiable) {
        r.status = 206;
        // Content-Range uses inclusive ends: first 800 and length 200 of 1000 bytes read "bytes
        // 800-999/1000".
        r.headers.emplace_back("content-range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) + "/" +
                                                    std::to_string(info.size));
        // Only the named slice of the file is sent, from offset range.first for range.length
        // bytes.
        r.file = FileBody{file->string(), range.first, range.length};
        return r;
    }
    r.status = 200;
    r.file = FileBody{file->string(), 0, info.size};
    return r;
}

}  // namespace quorvex
