// Disk use of the exam database and its snapshots, and the clean-ups that free it:
// every snapshot, the sessions already uploaded, or one session with its journal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/answer.hpp"
#include "db/sqlite.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::admin {

// {dbBytes, snapshotCount, snapshotBytes, uploadedSessions}. Unreadable files count as
// nothing; the session count needs the host.
asio::awaitable<CommandResult> storage_info(std::shared_ptr<Shell> shell);

// Removes each snapshot entry as a single file (a folder stays, even an empty one),
// ignoring failures; answers how many entries were found, folders included. Needs no host
// and never fails.
asio::awaitable<CommandResult> delete_all_snapshots(std::shared_ptr<Shell> shell);

// Deletes the uploaded sessions and their journal rows; answers how many sessions went.
// A deleted session's countdown goes with it.
asio::awaitable<CommandResult> delete_uploaded_sessions(std::shared_ptr<Shell> shell);

// Deletes a session unless it is in progress, and then its journal rows and its countdown
// too; answers null whether or not anything was deleted.
asio::awaitable<CommandResult> delete_session(std::shared_ptr<Shell> shell, std::string session_id);

Result<std::int64_t> count_synced_sessions(sql::Connection& conn);
// Answers the ids of the sessions deleted.
Result<std::vector<std::string>> delete_uploaded_rows(sql::Connection& conn);
// Answers the number of sessions deleted (0 or 1).
Result<std::int64_t> delete_session_rows(sql::Connection& conn, const std::string& session_id);

}  // namespace quorvex::admin
