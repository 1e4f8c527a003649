// The admin console asset map: the files of ui-admin/dist, each compressed with Brotli,
// built into the program at build time. Keys are the paths relative to that folder with
// a leading "/" ("/index.html"). Read-only data; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quorvex::app {

struct ConsoleAsset {
    std::string_view key;
    std::string_view brotli;  // raw Brotli stream, no container
};

// Every entry, sorted by key in byte order; empty when the console was not built.
std::span<const ConsoleAsset> console_assets();

// Exact key lookup; nullptr when there is no such file.
const ConsoleAsset* console_asset(std::string_view key);

// The file's bytes. Decompressed afresh on every call: the program keeps no copy.
Result<std::string> decompress_console_asset(const ConsoleAsset& asset);

// By the key's extension, case-insensitive; "application/octet-stream" when unknown.
std::string_view console_content_type(std::string_view key);

}  // namespace quorvex::app
