// The media folder served under "/cbt-assets": one file per request, with validators,
// conditional requests and single byte ranges. Blocking (it stats and resolves files), so
// callers run it on the blocking pool. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "server/http.hpp"

namespace quorvex {

// The file that `rest` (the raw path after "/cbt-assets", such as "/a%20b.png") names inside
// `root`, or nothing when it is malformed, leaves the folder (also through a symlink), or
// names no regular file.
std::optional<std::filesystem::path> resolve_media_path(const std::filesystem::path& root, std::string_view rest);

// Answers a GET or HEAD: 200 or 206 with a FileBody, 304, 416, or 404 with an empty body.
HttpResponse serve_media_file(const std::filesystem::path& root, std::string_view rest, const HttpRequest& request);

}  // namespace quorvex
