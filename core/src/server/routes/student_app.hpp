// The student web application built into the host, the find-server page, and the
// extension-to-content-type table shared with the media folder. Everything here is
// read-only data fixed at build time; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/http.hpp"

namespace quorvex {

// One embedded file. Serving uses only path and data; the rest is carried for reference.
struct StudentAsset {
    std::string_view path;  // relative, forward slashes, no leading slash
    std::optional<std::uint64_t> lastModified;
    std::optional<std::uint64_t> created;
    std::array<std::uint8_t, 32> sha256;
    std::string_view data;
};

// The student asset set, sorted by path in byte order (generated at build time).
std::span<const StudentAsset> embedded_student_assets();
// The host's own pages (find-server.html), same form.
std::span<const StudentAsset> embedded_server_pages();

// Exact lookup after turning backslashes into slashes; no case folding, no decoding.
const StudentAsset* find_asset(std::span<const StudentAsset> set, std::string_view path);
const StudentAsset* student_asset(std::string_view path);

// By the extension of the last path segment, case-insensitive; "application/octet-stream"
// when there is none or it is unknown.
std::string_view content_type_for(std::string_view path);

// The fallback for every unrouted path, whatever the method: a file of the set, else
// index.html, else the placeholder page. Always 200. `path` is the request's path
// without its query.
HttpResponse serve_student_app(const HttpRequest& request);
HttpResponse serve_from_assets(std::span<const StudentAsset> set, std::string_view path);

// GET "/find-server.html".
HttpResponse find_server_page();

}  // namespace quorvex
