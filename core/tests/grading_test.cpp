#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grading.hpp"

using namespace quorvex;

namespace {

Question question(std::string id, std::string question_id, QuestionType type, int options, int correct,
                  std::optional<double> mark = std::nullopt) {
    Question q;
    q.id = std::move(id);
    q.questionId = std::move(question_id);
    q.type = type;
    q.mark = mark;
    for (int i = 0; i < options; ++i) q.options.push_back(Option_{"option " + std::to_string(i), i == correct, {}});
    return q;
}

Answer answer(std::string key, std::string text) {
    Answer a;
    a.questionId = std::move(key);
    a.answer = std::move(text);
    return a;
}

// totalMark 20 with 10 for theory and four gradable questions: 2.5 each unless a question has its own mark.
Exam sample_exam() {
    Exam e;
    e.totalMark = 20;
    e.totalTheoryMark = 10;
    e.questions = {
        question("q1", "bank-1", QuestionType::objective, 4, 1),
        question("q2", "bank-2", QuestionType::true_or_false, 2, 0),
        question("q3", "bank-3", QuestionType::poll, 3, 2),
        question("q4", "bank-4", QuestionType::objective, 4, 3, 3.0),
        question("q5", "bank-5", QuestionType::theory, 0, -1),
    };
    return e;
}

}  // namespace

TEST(GradingIndexTest, ReadsOptionIndexes) {
    struct Case { const char* text; std::optional<std::uint64_t> index; };
    const Case cases[] = {
        {"1", 1}, {" 1 ", 1}, {"+1", 1}, {"01", 1}, {"+0", 0}, {"\u00A01\u3000", 1}, {"\t\n2\r", 2},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, {"99999999999999999999999", std::nullopt},
        {"1\u200B", std::nullopt}, {"1.0", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"", std::nullopt}, {"++1", std::nullopt}, {"1 2", std::nullopt},
        {"\uFF11", std::nullopt},  // a full-width digit is not an ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(option_index(c.text), c.index) << c.text;
}

TEST(GradingTest, ScoresGradableAnswersByOptionIndex) {
    struct Case { const char* key; const char* text; std::optional<bool> correct; std::optional<double> score; };
    const Case cases[] = {
        {"q1", "1", true, 2.5},           // derived mark (20 - 10) / 4
        {"bank-1", " +01 ", true, 2.5},   // questionId works as the key too
        {"q1", "0", false, 0.0},
        {"q1", "4", false, 0.0},          // index equal to the option count
        {"q1", "", false, 0.0},
        {"q1", "18446744073709551616", false, 0.0},
        {"q2", "0", true, 2.5},
        {"q3", "2", true, 2.5},
        {"q4", "3", true, 3.0},           // its own mark wins
        {"q5", "anything", std::nullopt, std::nullopt},  // theory: left for a human
    };
    for (const auto& c : cases) {
        std::vector<Answer> answers{answer(c.key, c.text)};
        answers[0].isCorrect = true;  // whatever the browser claimed is replaced
        answers[0].score = 99;
        const double sum = grade_answers(answers, sample_exam());
        EXPECT_EQ(answers[0].isCorrect, c.correct) << c.key << " " << c.text;
        EXPECT_EQ(answers[0].score, c.score) << c.key << " " << c.text;
        EXPECT_EQ(sum, c.correct.value_or(false) ? *c.score : 0.0) << c.key << " " << c.text;
    }
}

TEST(GradingTest, AnswersToUnknownQuestionsCarryNoClaimedScore) {
    std::vector<Answer> answers{answer("nope", "1")};
    answers[0].isCorrect = true;
    answers[0].score = 50;
    EXPECT_EQ(grade_answers(answers, sample_exam()), 0.0);
    EXPECT_FALSE(answers[0].isCorrect);
    EXPECT_FALSE(answers[0].score);
}

TEST(GradingTest, DerivedMarkEdges) {
    Exam e = sample_exam();
    e.totalMark = 5;  // below the theory mark: correct answers score nothing
    std::vector<Answer> answers{answer("q1", "1")};
    EXPECT_EQ(grade_answers(answers, e), 0.0);
    EXPECT_EQ(answers[0].isCorrect, true);
    EXPECT_EQ(answers[0].score, 0.0);

    Exam theory_only;
    theory_only.totalMark = 10;
    theory_only.questions = {question("t", "t", QuestionType::theory, 0, -1)};
    std::vector<Answer> t{answer("t", "essay")};
    EXPECT_EQ(grade_answers(t, theory_only), 0.0);
    EXPECT_FALSE(session_total(theory_only, 0.0));
    EXPECT_EQ(session_total(sample_exam(), 7.5), 7.5);
}

TEST(GradingTest, SharedKeyGradesAgainstTheFirstQuestion) {
    Exam e;
    e.totalMark = 2;
    e.questions = {question("a", "shared", QuestionType::objective, 2, 0), question("shared", "b", QuestionType::objective, 2, 1)};
    std::vector<Answer> answers{answer("shared", "0")};
    EXPECT_EQ(grade_answers(answers, e), 1.0);
    EXPECT_EQ(answers[0].isCorrect, true);
}

TEST(MergeTest, RemovesExactKeyMatchesOnly) {
    std::vector<Answer> answers{answer("q1", "a"), answer("x", "b"), answer("q1", "c"), answer("Q1", "d"), answer("q1", "e")};
    remove_answers_for_question(answers, "q1");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].answer, "b");
    EXPECT_EQ(answers[1].answer, "d");
}

TEST(MergeTest, OneAnswerPerQuestionWhicheverKeyWasUsed) {
    const Exam e = sample_exam();
    std::vector<Answer> stored{answer("q1", "1"), answer("q2", "0"), answer("stray", "x")};
    // The batch answers q1 by its questionId, q3 twice and a key no question has.
    const std::vector<Answer> batch{answer("bank-1", "2"), answer("q3", "0"), answer("bank-3", "2"), answer("stray", "y")};
    merge_answers(stored, batch, e);

    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : stored) got.emplace_back(a.questionId, a.answer);
    const std::vector<std::pair<std::string, std::string>> want{
        {"q2", "0"}, {"bank-1", "2"}, {"bank-3", "2"}, {"stray", "y"}};
    EXPECT_EQ(got, want);

    // The total can no longer count one question twice.
    const double sum = grade_answers(stored, e);
    EXPECT_EQ(sum, 5.0);  // q2 and q3 right, q1 wrong
    EXPECT_LE(sum, e.totalMark);
}

// The merge runs in one pass; it must keep what merging the batch one answer at a time
// gives: each answer drops every earlier one of its question (either key, or the same text
// for a key no question has) and goes to the end.
TEST(MergeTest, OnePassKeepsTheOneAtATimeResult) {
    const Exam e = sample_exam();
    const std::vector<std::string> keys{"q1", "bank-1", "q2", "bank-3", "q3", "stray", "Stray", "other"};
    const auto one_at_a_time = [&](std::vector<Answer> stored, const std::vector<Answer>& batch) {
        for (const auto& b : batch) {
            const Question* q = find_question(e, b.questionId);
            std::erase_if(stored, [&](const Answer& a) {
                return q ? find_question(e, a.questionId) == q : a.questionId == b.questionId;
            });
            stored.push_back(b);
        }
        return stored;
    };
    std::mt19937 random(7);
    const auto some_answers = [&](std::size_t most) {
        std::vector<Answer> out(random() % (most + 1));
        for (auto& a : out) a = answer(keys[random() % keys.size()], std::to_string(random() % 100));
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        const std::vector<Answer> stored = some_answers(6), batch = some_answers(8);
        std::vector<Answer> merged = stored;
        merge_answers(merged, batch, e);
        ASSERT_EQ(merged, one_at_a_time(stored, batch)) << "round " << round;
    }
}
