// The pending sessions (finished, not yet in the cloud) and their export to a file of the
// administrator's choice. The export is a copy: it moves no sync state.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/answer.hpp"
#include "db/db.hpp"
#include "db/records.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

extern const std::string_view pending_sessions_sql;
inline constexpr std::int64_t results_export_version = 2;

// Submitted or auto-submitted and not synced, oldest updatedAt first; one bad row fails all.
Result<std::vector<ExamSession>> pending_sessions_query(sql::Connection& conn);
asio::awaitable<Result<std::vector<ExamSession>>> read_pending_sessions(const Db& db);

// One session as the export writes it: absent optional values are left out, never null.
nlohmann::json export_session_value(const ExamSession& session);
// The whole document, pretty-printed with two blanks a level and no final line break.
std::string results_export_text(const std::vector<ExamSession>& sessions, const std::string& exported_at);
// Generic values laid out one member or element a line; keys in byte order.
std::string pretty_json_text(const nlohmann::json& value);

// Answers the number of bytes written. The file is written whole or not at all, and never
// over the live database or its -wal and -shm files.
asio::awaitable<admin::CommandResult> export_results(std::shared_ptr<Shell> shell, std::string dest);

}  // namespace quorvex::cloud
