// Result upload: every pending session goes to the cloud in one request per exam, with the
// walk-in students who sat it, and is marked synced or returned to local together with the
// rest of its exam. And the conflict check run before it: the exams whose questions the
// cloud now lists differently from the stored copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/answer.hpp"
#include "db/db.hpp"
#include "db/records.hpp"
#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

extern const std::string_view sync_offline_sessions_query;
extern const std::string_view update_sync_state_sql;
extern const std::string_view mark_session_synced_sql;

inline constexpr std::string_view upload_refused_text = "Brindlewax rejected this exam's results. Try again.";
inline constexpr std::string_view upload_running_text =
    "An upload is already running; wait for it to finish before starting another.";

struct SyncResponse {
    bool success = false;
    std::int64_t syncedSessions = 0;
};
Result<SyncResponse> read_sync_response(const Json& v);

struct SyncReport {
    std::uint64_t uploaded = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t remaining = 0;
    std::optional<std::string> error;
};
void write_sync_report_json(JsonWriter& w, const SyncReport& report);

// The cloud kept fewer of an exam's sessions than were sent.
std::string partly_kept_text(std::int64_t kept, std::size_t sent);

struct PublicStudent {
    std::string id;
    std::string firstName;
    std::string lastName;
    std::string username;
};

// Walk-in students only; the others are dropped.
std::map<std::string, PublicStudent> public_students_by_id(const std::vector<Student>& students);

std::string_view upload_status_text(SessionStatus status);
// One element of examSessions.
nlohmann::json session_upload_value(const ExamSession& session);

// Writer jobs; a statement that changes no row is no error.
Result<void> update_sync_state(sql::Connection& conn, const std::string& session_id, SyncState state);
// Marks `sent` synced, with its own id as the server's, only while the stored row is still
// what was uploaded; answers whether it did.
Result<bool> mark_session_synced(sql::Connection& conn, const ExamSession& sent);

struct SyncConflict {
    std::string examId;
    std::string examName;
    std::uint64_t pendingCount = 0;
};
void write_sync_conflicts_json(JsonWriter& w, const std::vector<SyncConflict>& conflicts);

// One upload at a time in the process: a call while another runs fails at once.
asio::awaitable<admin::CommandResult> sync_now(std::shared_ptr<Shell> shell);
// A cloud failure fails the command: an unreachable cloud is not "nothing differs".
asio::awaitable<admin::CommandResult> check_sync_conflicts(std::shared_ptr<Shell> shell);

}  // namespace quorvex::cloud
