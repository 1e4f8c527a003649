// Hourly copies of the exam database in a folder "snapshots" beside it, newest 24 kept:
// a coarser safety net than the answer journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "lib/timestamp.hpp"

namespace quorvex {

inline constexpr std::size_t snapshots_kept = 24;
inline constexpr std::chrono::seconds snapshot_period{3600};
// A snapshot is skipped when it would leave less free on the database's disk than this, or
// than this share of the disk if that is more: the hall's saves need the room more.
inline constexpr std::uintmax_t snapshot_floor_bytes = std::uintmax_t{1} << 30;
inline constexpr std::uintmax_t snapshot_floor_percent = 5;

// The database's folder joined with "snapshots" ("." when the path has no folder).
std::filesystem::path snapshots_dir(const std::filesystem::path& db_path);

// Any folder entry whose name begins with "exam-".
bool is_snapshot_file(const std::filesystem::directory_entry& entry);

// "exam-" + the UTC time as %Y%m%dT%H%M%S + ".db".
std::string snapshot_file_name(Instant at);

// A consistent copy of the database at `source` as one self-contained file at `target`
// (no -wal beside it), written to a temporary file beside `target` and moved into place
// with platform::move_into_place, so `target` is never half written, also after a power
// cut; an existing file there is replaced. Blocking.
Result<void> copy_database_to(const std::string& source, const std::filesystem::path& target);

// Copies the live database into a new snapshot and deletes the oldest beyond `keep`;
// answers the new snapshot's path. A copy that would take the disk below the floor (at
// least `floor_bytes`) is skipped with a warning, and nothing is pruned. Blocking file work:
// never call it on a runtime worker.
Result<std::filesystem::path> write_snapshot(const std::string& db_path, std::size_t keep,
                                             std::uintmax_t floor_bytes = snapshot_floor_bytes);

// Snapshots at once and then every `period`; ticks missed while a copy ran long or the
// computer slept follow one right after another. `tick_limit` stops it after that many
// ticks (for tests); otherwise it never returns.
asio::awaitable<void> snapshot_loop(std::string db_path, std::size_t keep,
                                    std::chrono::steady_clock::duration period = snapshot_period,
                                    std::optional<std::uint64_t> tick_limit = std::nullopt);

// Starts `snapshot_loop` with the newest 24 kept, detached on `executor`.
void spawn_snapshot_loop(const asio::any_io_executor& executor, std::string db_path);

}  // namespace quorvex
