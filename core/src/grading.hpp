// Turning a session's answers into marks. The host grades only the question types it can
// judge alone (an option index: objective, true_or_false, poll); others wait for a human.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/records.hpp"

namespace quorvex {

// The question an answer key names: the first whose questionId or id equals it.
const Question* find_question(const Exam& exam, std::string_view key);

// find_question for many keys: built once per exam, so a save stays linear in its answers.
class QuestionIndex {
public:
    explicit QuestionIndex(const Exam& exam);
    const Question* find(std::string_view key) const;

private:
    std::unordered_map<std::string_view, const Question*> by_key_;
};

// Drops every answer whose questionId is exactly `question_id`, keeping the others' order.
void remove_answers_for_question(std::vector<Answer>& answers, std::string_view question_id);

// Merges a batch into stored answers: each batch answer, in order, replaces every answer of
// the same question (whichever of its two keys they used) and goes to the end.
void merge_answers(std::vector<Answer>& stored, std::vector<Answer> batch, const Exam& exam);

// An answer text as an option index: trimmed of Unicode white space, an optional "+",
// then ASCII digits that fit in 64 bits.
std::optional<std::uint64_t> option_index(std::string_view text);

bool has_gradable_question(const Exam& exam);

// Sets isCorrect and score on every answer and returns the sum of the scores. Answers the
// host cannot grade, or that name no question of the exam, carry neither.
double grade_answers(std::vector<Answer>& answers, const Exam& exam);

// What a session stores as totalScore: the sum, or nothing when the exam has nothing gradable.
std::optional<double> session_total(const Exam& exam, double sum);

}  // namespace quorvex
