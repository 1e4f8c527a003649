// The cloud's exam groups of a space and the offline exams of a group, as the cloud link
// hands them to the console: `ExamGroupSummary` and `ExamSummary`, with their JSON forms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/answer.hpp"
#include "cloud/client.hpp"
#include "cloud/records.hpp"
#include "lib/json_writer.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

// One exam group as the console sees it. examCount counts the group's exam ids rather than holding
// them, and the defaulted == compares every field.
struct ExamGroupSummary {
    std::string id;
    std::string name;
    bool groupEnabled = false;
    std::optional<std::string> description;
    std::int64_t examCount = 0;
    friend bool operator==(const ExamGroupSummary&, const ExamGroupSummary&) = default;
};

// One offline exam as the console sees it. Absent optionals are left out of its JSON, and
// classGroupName comes from the first class that has a group.
struct ExamSummary {
    std::string id;
    std::string name;
    std::optional<NamedRef> subject;
    std::optional<std::string> startDate;
    std::optional<std::string> endDate;
    std::int64_t duration = 0;
    std::int64_t questionCount = 0;
    double totalMark = 0;
    bool isOffline = true;
    bool enabled = true;
    std::string examGroupId;
    std::optional<std::string> classGroupName;
    std::optional<std::string> questionsUpdatedAt;
    std::vector<std::string> questionIds;
    friend bool operator==(const ExamSummary&, const ExamSummary&) = default;
};

extern const std::string_view get_exam_groups_query;
extern const std::string_view get_exams_query;

// The class group of the first class that has one.
ExamSummary exam_summary_of(RawExamSummary raw);

// sessionId and termId go into the filter only when set.
asio::awaitable<Result<std::vector<ExamGroupSummary>>> fetch_exam_groups(CloudClient client, std::string space_id,
                                                                        std::optional<std::string> session_id,
                                                                        std::optional<std::string> term_id);
// Asks only for exams of the one group, with isOffline true.
asio::awaitable<Result<std::vector<ExamSummary>>> fetch_cloud_exams(CloudClient client, std::string space_id,
                                                                   std::string exam_group_id);

// Each writes a single JSON array of objects into w.
void write_exam_groups_json(JsonWriter& w, const std::vector<ExamGroupSummary>& groups);
void write_exam_summaries_json(JsonWriter& w, const std::vector<ExamSummary>& exams);

// Console commands: each one fetches, then answers with the list as JSON or fails with the fetch's
// error.
asio::awaitable<admin::CommandResult> cloud_exam_groups(std::shared_ptr<Shell> shell, std::string space_id);
asio::awaitable<admin::CommandResult> cloud_exams(std::shared_ptr<Shell> shell, std::string space_id,
                                                  std::string exam_group_id);

}  // namespace quorvex::cloud
