// One exam's students and the state of each one's session: everyone who has a session for
// it, everyone linked to it directly or through a class, and, for an exam with no links,
// the whole non-walk-in roster. One read-only statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/answer.hpp"
#include "db/records.hpp"
#include "lib/json_writer.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::admin {

struct SubmissionRow {
    std::string studentId;
    std::string firstName;
    std::string lastName;
    std::string username;
    std::optional<std::string> className;
    bool isPublic = false;
    std::optional<std::string> sessionId;  // none: the student has not started
    SessionStatus status = SessionStatus::not_started;
    std::optional<double> totalScore;
    std::optional<std::string> timeStarted;
    std::optional<std::string> lastSavedAt;
    std::int64_t warningCount = 0;
    SyncState syncState = SyncState::local;

    friend bool operator==(const SubmissionRow&, const SubmissionRow&) = default;
};

asio::awaitable<CommandResult> exam_submissions(std::shared_ptr<Shell> shell, std::string exam_id);

Result<std::vector<SubmissionRow>> exam_roster_query(sql::Connection& conn, const std::string& exam_id);
Result<SubmissionRow> submission_from_row(const sql::Row& row);
void write_submission_row(JsonWriter& w, const SubmissionRow& row);
// Adds the key "status" with the status's text.
void write_session_status(JsonWriter& w, SessionStatus status);

}  // namespace quorvex::admin
