// The media cache: every picture an exam's questions and options point at is fetched once
// into the host's "cbt-assets" folder under the FNV-1a 64 hash of its URL, and the field
// is rewritten to "/cbt-assets/<name>" so the hall loads it from the host. A medium that
// cannot be fetched, or is not a picture, keeps its cloud URL; nothing here fails a download.
// A link that moves is followed (at most 5 times, http and https only) and the last reply is
// the one judged; a file takes its cached name only once its bytes are on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.hpp"
#include "db/sqlite.hpp"
#include "lib/runtime.hpp"

namespace quorvex {
class HostState;
}

namespace quorvex::cloud {

inline constexpr std::string_view cached_prefix = "/cbt-assets";
inline constexpr std::chrono::seconds media_limit{30};
inline constexpr std::size_t media_size_cap = 20u * 1024 * 1024;
inline constexpr long media_max_redirects = 5;

// 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view text);

// The file name inside "/cbt-assets/<name>"; nothing for any other text.
std::optional<std::string> cached_asset_name(std::string_view reference);

// The extension a fetched medium is stored under, or nothing when it is refused. Only
// picture extensions are ever chosen, so the host never serves markup or script (an SVG,
// an HTML page) from its own address.
std::optional<std::string> choose_extension(std::string_view url, std::optional<std::string_view> content_type);

// Every image text the stored questions and their options hold.
Result<std::vector<std::string>> asset_refs_query(sql::Connection& conn);

// Rewrites the exam's cached image fields in place, then removes files of the folder that
// neither a stored question nor this exam references.
asio::awaitable<void> cache_exam_assets(const HostState& state, Exam& exam);

// One media-and-store step at a time in the whole process: a prune must not remove a file
// another download fetched for an exam it has not stored yet. Waiting holds no thread.
class MediaTurn {
public:
    MediaTurn() = default;
    MediaTurn(MediaTurn&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    MediaTurn& operator=(MediaTurn&&) = delete;
    ~MediaTurn();

private:
    friend asio::awaitable<MediaTurn> take_media_turn();
    bool held_ = false;
};

asio::awaitable<MediaTurn> take_media_turn();

}  // namespace quorvex::cloud
