// Backing the exam database up to a chosen file, and restoring one. A restore is checked
// first, then staged beside the database as a complete copy and taken in at the next start,
// before the store opens, so the running host never has the file pulled from under it and
// a crash at any step leaves either the old database or the restored one, never a mix.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "admin/answer.hpp"
#include "lib/runtime.hpp"
#include "lib/timestamp.hpp"
#include "shell.hpp"

namespace quorvex::admin {

inline constexpr std::string_view backup_copy_text = "backup copy";
inline constexpr std::string_view backup_onto_live_text =
    "A backup cannot be written over the live database or its -wal and -shm files; choose another file.";
inline constexpr std::string_view restore_copy_text = "restore copy";
inline constexpr std::string_view restore_refused_prefix = "This file is not a backup of the exam database: ";
inline constexpr std::string_view restart_failed_text =
    "The program could not restart; the backup is taken in at its next start.";

// Beside the database: the staged copy, the copy ready to swap in, and the copy of the
// database being replaced while the swap is under way.
std::filesystem::path staged_restore_path(const std::filesystem::path& db_path);
std::filesystem::path ready_restore_path(const std::filesystem::path& db_path);
std::filesystem::path kept_database_path(const std::filesystem::path& db_path);
// Where a replaced database stays for good: "exam.db.before-restore-" and the UTC time
// (20261215T101500Z). Each restore keeps its own; a taken name gets "-2", "-3", ... instead.
std::filesystem::path replaced_database_path(const std::filesystem::path& db_path, Instant at);

// Fails with backup_onto_live_text when `dest` is the database at `db_path` or its -wal or
// -shm file, under any spelling of the path. Every command that writes a file the
// administrator chose asks this first.
Result<void> refuse_live_database(const std::string& db_path, const std::filesystem::path& dest);
// A consistent copy of the live database at `dest`; never over the live files.
Result<void> back_up(const std::string& db_path, const std::filesystem::path& dest);
// Checks `src` and stages a complete copy of it. Errors are the console's texts: "restore
// copy" when the file cannot be read or copied, the refusal when it reads but is not a
// sound database of this program.
Result<void> stage_restore(const std::string& db_path, const std::filesystem::path& src);
// At start-up, before the database is opened: swaps a staged copy in, keeping the replaced
// database beside it under a name of its own (the time is `at`), never over an earlier
// one. Safe to run again after a crash at any point. Never fails the start.
void take_in_staged_restore(const std::string& db_path, Instant at = now_utc());

asio::awaitable<CommandResult> backup_now(std::shared_ptr<Shell> shell, std::string dest);
// Stages the copy and restarts the program; answers only when the restart could not happen.
asio::awaitable<CommandResult> restore_backup(std::shared_ptr<Shell> shell, std::string src);

}  // namespace quorvex::admin
