// One student's corrected script: every question of the exam in order, paired with the
// student's answer, whether it was right and what it scored. Reads only.
#pragma once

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

inline constexpr std::string_view unknown_student_text = "Unknown student";

struct CorrectionItem {
    std::string questionId;
    std::string question;
    std::optional<std::string> questionImage;
    QuestionType type = QuestionType::objective;
    std::vector<Option_> options;
    std::string studentAnswer;  // empty when nothing matched
    std::optional<bool> isCorrect;
    std::optional<double> score;
    std::optional<double> mark;

    friend bool operator==(const CorrectionItem&, const CorrectionItem&) = default;
};

// Each question takes the first stored answer keyed by its questionId or its id.
std::vector<CorrectionItem> build_corrections(const std::vector<Question>& questions,
                                              const std::vector<Answer>& answers);
// Adds the key "items" with the list.
void write_corrections_json(JsonWriter& w, const std::vector<CorrectionItem>& items);

// null when the session or its exam is not stored.
asio::awaitable<CommandResult> session_correction(std::shared_ptr<Shell> shell, std::string session_id);

Result<std::optional<Student>> student_by_id_query(sql::Connection& conn, const std::string& student_id);

}  // namespace quorvex::admin
