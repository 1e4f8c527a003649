#include "grading.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "lib/text.hpp"

namespace quorvex {

const Question* find_question(const Exam& exam, std::string_view key) {
    for (const auto& q : exam.questions)
        if (q.questionId == key || q.id == key) return &q;
    return nullptr;
}

QuestionIndex::QuestionIndex(const Exam& exam) {
    // First insertion wins, so a key shared by two questions names the earlier one.
    for (const auto& q : exam.questions) {
        by_key_.emplace(q.questionId, &q);
        by_key_.emplace(q.id, &q);
    }
}

const Question* QuestionIndex::find(std::string_view key) const {
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
}

void remove_answers_for_question(std::vector<Answer>& answers, std::string_view question_id) {
    std::erase_if(answers, [&](const Answer& a) { return a.questionId == question_id; });
}

void merge_answers(std::vector<Answer>& stored, std::vector<Answer> batch, const Exam& exam) {
    const QuestionIndex index(exam);
    // In one pass rather than one per batch answer: the batch's last answer for each question
    // (whichever of its two keys it uses), or for each key text no question has, replaces
    // every stored one and goes to the end, in batch order.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> last_by_question(exam.questions.size(), none);
    std::unordered_map<std::string_view, std::size_t> last_by_text;
    last_by_text.reserve(batch.size());
    // Where the batch's last answer for `a`'s question stands; `add` makes room for a new key text.
    const auto last_for = [&](const Answer& a, bool add) -> std::size_t* {
        if (const Question* q = index.find(a.questionId))
            return &last_by_question[static_cast<std::size_t>(q - exam.questions.data())];
        if (add) return &last_by_text.try_emplace(a.questionId, none).first->second;
        const auto it = last_by_text.find(a.questionId);
        return it == last_by_text.end() ? nullptr : &it->second;
    };
    for (std::size_t i = 0; i < batch.size(); ++i) *last_for(batch[i], true) = i;
    std::erase_if(stored, [&](const Answer& a) {
        const std::size_t* last = last_for(a, false);
        return last && *last != none;
    });
    // Which answers stay is settled before any moves: the map's keys view the batch's texts.
    std::vector<bool> kept(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) kept[i] = *last_for(batch[i], false) == i;
    stored.reserve(stored.size() + batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (kept[i]) stored.push_back(std::move(batch[i]));
}

std::optional<std::uint64_t> option_index(std::string_view text) {
    std::string_view s = trim_white_space(text);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool has_gradable_question(const Exam& exam) {
    return std::ranges::any_of(exam.questions, [](const Question& q) { return is_gradable(q.type); });
}

double grade_answers(std::vector<Answer>& answers, const Exam& exam) {
    const auto gradable = std::ranges::count_if(exam.questions, [](const Question& q) { return is_gradable(q.type); });
    const double derived =
        std::max(0.0, exam.totalMark - exam.totalTheoryMark) / std::max(1.0, static_cast<double>(gradable));

    const QuestionIndex questions(exam);
    double sum = 0;
    for (auto& answer : answers) {
        const Question* q = questions.find(answer.questionId);
        if (q == nullptr || !is_gradable(q->type)) {
            // Nothing the browser claimed about an answer we cannot judge is kept.
            answer.isCorrect.reset();
            answer.score.reset();
            continue;
        }
        const double mark = q->mark.value_or(derived);
        const auto index = option_index(answer.answer);
        if (index && *index < q->options.size() && q->options[*index].correct) {
            answer.isCorrect = true;
            answer.score = mark;
            sum += mark;
        } else {
            answer.isCorrect = false;
            answer.score = 0.0;
        }
    }
    return sum;
}

std::optional<double> session_total(const Exam& exam, double sum) {
    if (!has_gradable_question(exam)) return std::nullopt;
    return sum;
}

}  // namespace quorvex
