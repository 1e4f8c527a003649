// Reopening one student's session: in progress again with a fresh amount of time, upload
// state back to local, a live countdown started and every page told the new time. The
// answers, score and warnings stay as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "admin/answer.hpp"
#include "db/sqlite.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::admin {

inline constexpr std::string_view session_not_found_text = "Exam session not found";
inline constexpr std::string_view reset_not_finite_text = "Reset time must be a finite number of minutes.";
inline constexpr std::string_view reset_negative_text = "Reset time cannot be negative.";
inline constexpr std::string_view reset_out_of_range_text =
    "Cannot reset to that time: the session's end time would be out of range.";
inline constexpr std::string_view reset_session_deleted_text =
    "This session was deleted meanwhile; nothing was reset.";

// "Duration cannot exceed the exam's total duration of N minutes"
std::string duration_exceeded_text(std::int64_t duration_minutes);

// Without minutes the session's stored time left is given again. The reset is on disk
// before the answer; a session deleted before its write is refused and gets no timer.
asio::awaitable<CommandResult> reset_session(std::shared_ptr<Shell> shell, std::string session_id,
                                             std::optional<double> minutes);

Result<std::int64_t> exam_duration_query(sql::Connection& conn, const std::string& exam_id);
// Answers the number of rows changed. `extra_time` is what the row then remembers as given
// past the exam's length: the time left less the length, so a resume's cap keeps it.
Result<std::int64_t> reset_session_job(sql::Connection& conn, const std::string& session_id, double time_left,
                                       const std::string& expected_end, const std::string& now, double extra_time);

}  // namespace quorvex::admin
