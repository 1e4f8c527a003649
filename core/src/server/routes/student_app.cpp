/*
 * Serves the student application and the host's pages from file sets embedded at build time, and
 * maps file extensions to content types. Lookups go through find_asset, a binary search over a set
 * sorted by path. content_type_for does the same over the extension table below, which a
 * compile-time check keeps sorted. serve_from_assets tries the requested file, then index.html,
 * then a built-in placeholder, so every path gets a page. find_server_page aborts if its page is
 * missing from the build.
 */
#include "server/routes/student_app.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace quorvex {

namespace {

// Both views point at string literals, so the whole table is constant data.
struct TypeEntry {
    std::string_view extension;
    std::string_view type;
};

// Sorted by extension for binary search.
constexpr TypeEntry content_types[] = {
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "application/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

// The order must be strictly increasing, so an out-of-place entry or a duplicate extension stops
// the build rather than making the binary search miss.
constexpr bool content_types_sorted() {
    for (std::size_t i = 1; i < std::size(content_types); ++i)
        if (!(content_types[i - 1].extension < content_types[i].extension)) return false;
    return true;
}
static_assert(content_types_sorted());

// Sent with status 200 for every unmatched path when the set has no index.html.
constexpr std::string_view placeholder_page =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Brindlewax Exam</title>\n"
    "<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:4rem auto;padding:0 1rem;"
    "color:#222}code{background:#eee;padding:0 .25rem}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Brindlewax Exam Server</h1>\n"
    "<p>The exam host is running, but the student application build is not embedded yet.</p>\n"
    "<p>Build the application in the folder <code>ui-student</code>, then rebuild the host.</p>\n"
    "</body>\n"
    "</html>\n";

// Every caller passes data fixed at build time: an embedded file's bytes or the placeholder page.
HttpResponse file_response(std::string_view content_type, std::string_view data) {
    HttpResponse r;
    r.status = 200;
    r.headers.emplace_back("content-type", std::string(content_type));
    r.static_body = data;
    return r;
}

}  // namespace

const StudentAsset* find_asset(std::span<const StudentAsset> set, std::string_view path) {
    // A copy is needed to rewrite backslashes, so img\logo.png is looked up as img/logo.png.
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    // string_view compares bytes as unsigned char, the order the set is built in.
    const auto it = std::lower_bound(set.begin(), set.end(), std::string_view(key),
                                     [](const StudentAsset& a, std::string_view k) { return a.path < k; });
    // lower_bound finds the first path not below the key, and only an exact match is a hit, so a
    // prefix such as "img" never matches "img/logo.png".
    if (it == set.end() || it->path != key) return nullptr;
    return &*it;
}

const StudentAsset* student_asset(std::string_view path) { return find_asset(embedded_student_assets(), path); }

std::string_view content_type_for(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // find_last_of takes only the final extension: "bundle.min.js" gives "js", and
    // "archive.tar.gz" gives "gz", which is not in the table.
    const auto dot = name.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    // Only ASCII letters are lowered, so "Photo.JPG" finds "jpg"; a name ending in a dot gives an
    // empty extension, which matches no entry.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto it = std::lower_bound(std::begin(content_types), std::end(content_types), std::string_view(ext),
                                     [](const TypeEntry& e, std::string_view k) { return e.extension < k; });
    if (it == std::end(content_types) || it->extension != ext) return "application/octet-stream";
    return it->type;
}

HttpResponse serve_from_assets(std::span<const StudentAsset> set, std::string_view path) {
    const auto first = path.find_first_not_of('/');
    // Leading slashes are stripped, so "/app.js" and "//app.js" both look up "app.js"; "/" leaves
    // nothing and goes straight to index.html.
    const std::string_view rest = first == std::string_view::npos ? std::string_view() : path.substr(first);
    if (!rest.empty()) {
        if (const auto* asset = find_asset(set, rest)) return file_response(content_type_for(rest), asset->data);
    }
    // Any path not in the set, a missing file included, gets index.html with status 200 rather
    // than a 404.
    if (const auto* index = find_asset(set, "index.html"))
        return file_response("text/html; charset=utf-8", index->data);
    return file_response("text/html; charset=utf-8", placeholder_page);
}

HttpResponse serve_student_app(const HttpRequest& request) {
    return serve_from_assets(embedded_student_assets(), request.path);
}

HttpResponse find_server_page() {
    const auto* page = find_asset(embedded_server_pages(), "find-server.html");
    // The page is part of the build; its absence is a broken build, not a request error.
    if (page == nullptr) std::abort();
    return file_response("text/html; charset=utf-8", page->data);
}

}  // namespace quorvex
