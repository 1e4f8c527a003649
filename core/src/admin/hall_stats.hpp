// The dashboard's counts of exams, students and sessions, for every space or one.
// One read-only statement; nothing cached.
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

struct HallStats {
    std::int64_t exams = 0;
    std::int64_t examsToday = 0;
    std::int64_t students = 0;
    std::int64_t submissionsToday = 0;
    std::int64_t submissionsTodaySynced = 0;
    std::int64_t totalSubmissions = 0;
    std::int64_t totalSubmissionsSynced = 0;
    std::int64_t inProgress = 0;

    friend bool operator==(const HallStats&, const HallStats&) = default;
};

// No space id counts every space; the empty text is a real filter (exams of no space).
asio::awaitable<CommandResult> hall_stats(std::shared_ptr<Shell> shell, std::optional<std::string> space_id);

Result<HallStats> hall_stats_query(sql::Connection& conn, const std::optional<std::string>& space_id);
void write_hall_stats(JsonWriter& w, const HallStats& stats);

}  // namespace quorvex::admin
