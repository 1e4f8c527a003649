/*
 * Tests that the record-to-JSON forms for answers, options and exams produce exact text, leave
 * absent optional values out, and read back to equal values. Expected strings are compared byte
 * for byte, so key order, number layout and escaping are all part of what is checked. The
 * writer-based entry points must splice the same text into an object already open in a JsonWriter.
 * The round-trip tests parse the output back with the strict reader and the json_read helpers.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/json_forms.hpp"
#include "db/records.hpp"
#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"

using namespace quorvex;

namespace {

// A NaN score shows that a non-finite number is written as null, rather than being dropped or
// printed raw.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Sets every optional exam and question field, and includes non-ASCII bytes, quotes, a tab and a
// control byte, so that full_exam_text covers escaping as well as field order.
Exam full_exam() {
    Exam e;
    e.id = "e1";
    e.name = "F\xC3\xADsica \"A\"";
    e.startDate = "2024-05-01";
    e.endDate = "2024-05-31";
    e.duration = 45;
    e.totalMark = 50.0;
    e.totalTheoryMark = 12.5;
    e.pin = "0042";
    e.hasPin = true;
    e.instruction = "Read/answer\tall";
    e.enabled = true;
    e.isOffline = true;
    e.showScoreOnSubmission = true;
    e.scoreNotification = true;
    e.strictMode = true;
    e.maxWarningCount = 3;
    e.shuffleCBTQuestions = true;
    e.subjectId = "sub1";
    e.subject = ExamSubject{"sub1", "Science"};
    e.examGroupId = "g1";
    e.examGroupName = "Group";
    e.classGroupId = "c1";
    e.classGroupName = "JSS 1";
    e.questionCount = 2;
    e.serverAnchorAt = "anchor";
    e.lastSyncedAt = "2024-05-02T10:00:00Z";
    e.examTemplate = "classic";
    e.questionsUpdatedAt = "2024-04-30T00:00:00Z";
    e.downloadedAt = "2024-05-03T08:00:00.000Z";

    Question q1;
    q1.id = "q1";
    q1.questionId = "qq1";
    q1.question = "2+2?";
    q1.questionImage = "q1.png";
    q1.type = QuestionType::objective;
    // The first option is not correct and has no image, so only its label is expected. The second
    // option carries both correct and image.
    q1.options = {{"3", false, std::nullopt}, {"4", true, "four.png"}};
    q1.mark = 2.0;
    q1.questionSectionId = "s1";
    q1.questionSectionName = "A";
    q1.questionSectionInstruction = "Pick one";

    Question q2;
    q2.id = "q2";
    q2.questionId = "qq2";
    q2.question = "Explain\x01";
    // q2 sets no options, so its expected text still carries "options":[], while its absent image
    // and section fields are left out.
    q2.type = QuestionType::pin_on_image;

    e.questions = {q1, q2};
    return e;
}

// Expected text for full_exam(). Fields it never sets (isExternalExam, showCorrections,
// showCalculator, spaceId) still appear with false or "". The non-ASCII bytes are spliced in as a
// plain literal because they are written unescaped, and the slash in instruction also stays
// unescaped.
const char* const full_exam_text =
    R"({"id":"e1","name":"F)"
    "\xC3\xAD"
    R"(sica \"A\"","startDate":"2024-05-01","endDate":"2024-05-31","duration":45,)"
    R"("totalMark":50.0,"totalTheoryMark":12.5,"pin":"0042","hasPin":true,"instruction":"Read/answer\tall",)"
    R"("enabled":true,"isOffline":true,"isExternalExam":false,"showScoreOnSubmission":true,)"
    R"("showCorrections":false,"scoreNotification":true,"strictMode":true,"maxWarningCount":3,)"
    R"("showCalculator":false,"shuffleCBTQuestions":true,"subjectId":"sub1",)"
    R"("subject":{"id":"sub1","name":"Science"},"examGroupId":"g1","examGroupName":"Group","spaceId":"",)"
    R"("classGroupId":"c1","classGroupName":"JSS 1","questionCount":2,"serverAnchorAt":"anchor",)"
    R"("lastSyncedAt":"2024-05-02T10:00:00Z","examTemplate":"classic",)"
    R"("questionsUpdatedAt":"2024-04-30T00:00:00Z","downloadedAt":"2024-05-03T08:00:00.000Z",)"
    R"("questions":[{"id":"q1","questionId":"qq1","question":"2+2?","questionImage":"q1.png",)"
    R"("type":"objective","options":[{"label":"3"},{"label":"4","correct":true,"image":"four.png"}],)"
    R"("mark":2.0,"questionSectionId":"s1","questionSectionName":"A","questionSectionInstruction":"Pick one"},)"
    R"({"id":"q2","questionId":"qq2","question":"Explain\u0001","type":"pin_on_image","options":[]}]})";

}  // namespace

// Each case pairs an answer list with its exact text. isCorrect and score appear only when
// present, resources only when non-empty, and answer always appears, even when empty. A NaN score
// becomes "score":null.
TEST(JsonFormsAnswers, ListText) {
    struct Case { std::vector<Answer> answers; const char* text; };
    const std::vector<Case> cases = {
        {{}, "[]"},
        {{{"q1", "2", std::nullopt, std::nullopt, {}}}, R"([{"questionId":"q1","answer":"2"}])"},
        {{{"q1", "2", false, 0.0, {}}}, R"([{"questionId":"q1","answer":"2","isCorrect":false,"score":0.0}])"},
        {{{"q1", "0", true, 2.0, {}}}, R"([{"questionId":"q1","answer":"0","isCorrect":true,"score":2.0}])"},
        {{{"q1", "1", true, 1.5, {"a.png", "b.png"}}},
         R"([{"questionId":"q1","answer":"1","isCorrect":true,"score":1.5,"resources":["a.png","b.png"]}])"},
        {{{"t1", "essay", std::nullopt, std::nullopt, {"r"}}, {"q2", "", std::nullopt, std::nullopt, {}}},
         R"([{"questionId":"t1","answer":"essay","resources":["r"]},{"questionId":"q2","answer":""}])"},
        {{{"q1", "say \"hi\"\n\\", std::nullopt, nan_value, {}}},
         R"([{"questionId":"q1","answer":"say \"hi\"\n\\","score":null}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(answers_to_json(c.answers), c.text);
}

// write_answers_entry adds an "answers" key and list to an object already open in the writer. The
// second writer shows that it follows earlier keys with the comma in place and that further keys
// can follow it.
TEST(JsonFormsAnswers, EntryIsAddedAfterEarlierKeys) {
    const std::vector<Answer> answers = {{"q1", "1", std::nullopt, std::nullopt, {}}};

    JsonWriter first;
    first.begin_object();
    write_answers_entry(first, {});
    first.end_object();
    EXPECT_EQ(first.text(), R"({"answers":[]})");

    JsonWriter later;
    later.begin_object();
    later.key("sessionId").string("s1");
    write_answers_entry(later, answers);
    later.key("timeLeft").real(60.0);
    later.end_object();
    EXPECT_EQ(later.text(), R"({"sessionId":"s1","answers":[{"questionId":"q1","answer":"1"}],"timeLeft":60.0})");
}

// answers_to_value builds a generic value instead of text. When it is printed with to_json_text
// its keys come out sorted by bytes, unlike answers_to_json, which keeps field order.
TEST(JsonFormsAnswers, ValueHoldsKeysInByteOrder) {
    EXPECT_EQ(to_json_text(answers_to_value({})), "[]");

    const auto graded = answers_to_value({{"q1", "1", true, 2.0, {"r1", "r2"}}});
    EXPECT_EQ(to_json_text(graded),
              R"([{"answer":"1","isCorrect":true,"questionId":"q1","resources":["r1","r2"],"score":2.0}])");

    const auto plain = answers_to_value({{"q1", "1", std::nullopt, std::nullopt, {}}});
    EXPECT_EQ(to_json_text(plain), R"([{"answer":"1","questionId":"q1"}])");

    // Even in the generic form a NaN score is kept as a null entry instead of being left out.
    const auto broken = answers_to_value({{"q1", "1", false, nan_value, {}}});
    ASSERT_TRUE(broken[0].contains("score"));
    EXPECT_TRUE(broken[0]["score"].is_null());
}

// Options follow the same rule as answers: after the label, correct is written only when true and
// image only when present.
TEST(JsonFormsOptions, ListText) {
    struct Case { std::vector<Option_> options; const char* text; };
    const std::vector<Case> cases = {
        {{}, "[]"},
        {{{"A", false, std::nullopt}}, R"([{"label":"A"}])"},
        {{{"A", false, "a.png"}, {"B", true, std::nullopt}}, R"([{"label":"A","image":"a.png"},{"label":"B","correct":true}])"},
        {{{"He said \"yes\"\nthen left", true, "x/y.png"}},
         R"([{"label":"He said \"yes\"\nthen left","correct":true,"image":"x/y.png"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(options_to_json(c.options), c.text);
}

TEST(JsonFormsExam, FullExamByteForByte) {
    EXPECT_EQ(exam_to_json(full_exam()), full_exam_text);
}

// With only the required fields set, every plain field is still written with its zero or empty
// value. Optional ones such as pin, instruction, subject, group names and timestamps are dropped.
TEST(JsonFormsExam, AbsentValuesAreLeftOut) {
    Exam e;
    e.id = "e2";
    e.name = "N";
    e.startDate = "s";
    e.endDate = "t";
    e.subjectId = "sub9";
    // The question is built by position: its type is theory and every optional slot is nullopt, so
    // only id, questionId, question, type and an empty options list are expected.
    e.questions = {Question{"q", "qq", "?", std::nullopt, QuestionType::theory, {}, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_EQ(exam_to_json(e),
              R"({"id":"e2","name":"N","startDate":"s","endDate":"t","duration":0,"totalMark":0.0,)"
              R"("totalTheoryMark":0.0,"hasPin":false,"enabled":false,"isOffline":false,"isExternalExam":false,)"
              R"("showScoreOnSubmission":false,"showCorrections":false,"scoreNotification":false,)"
              R"("strictMode":false,"maxWarningCount":0,"showCalculator":false,"shuffleCBTQuestions":false,)"
              R"("subjectId":"sub9","examGroupId":"","spaceId":"","classGroupId":"","questionCount":0,)"
              R"("examTemplate":"","questions":[{"id":"q","questionId":"qq","question":"?","type":"theory",)"
              R"("options":[]}]})");

    // With no questions the list is still written, as an empty array that closes the object.
    e.questions.clear();
    const std::string text = exam_to_json(e);
    EXPECT_TRUE(text.ends_with(R"("examTemplate":"","questions":[]})")) << text;
}

// write_exam_json writes exactly the exam_to_json text into the value slot after a key, so the
// surrounding object keeps correct commas and can continue.
TEST(JsonFormsExam, WriterFormEmbedsTheSameText) {
    const Exam e = full_exam();
    JsonWriter w;
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("exam");
    write_exam_json(w, e);
    w.key("count").integer(1);
    w.end_object();
    EXPECT_EQ(w.text(), std::string(R"({"ok":true,"exam":)") + exam_to_json(e) + R"(,"count":1})");
}

// For each type in all_question_types, write_question_type adds a "type" key holding the to_text
// name, placed after a key that is already written.
TEST(JsonFormsExam, QuestionTypeEntry) {
    for (const auto type : all_question_types) {
        JsonWriter w;
        w.begin_object();
        w.key("id").string("q");
        write_question_type(w, type);
        w.end_object();
        EXPECT_EQ(w.text(), std::string(R"({"id":"q","type":")") + std::string(to_text(type)) + "\"}");
    }
}

// Each list is written, parsed back and must compare equal. The cases include 0.1+0.2, 1e16, tiny
// negatives, escapes, control bytes and non-ASCII text, so every written real must read back as
// the same double.
TEST(JsonFormsRoundTrip, AnswersReadBackEqual) {
    const std::vector<std::vector<Answer>> lists = {
        {},
        {{"q1", "2", std::nullopt, std::nullopt, {}}},
        {{"q1", "0", false, 0.0, {}}, {"q2", "3", true, 0.1 + 0.2, {"a", ""}}},
        {{"q\xE2\x82\xAC/\\", "tab\tctl\x1F\"", true, 1e16, {"\xF0\x9F\x98\x80"}}},
        {{"q", "x", std::nullopt, -2.5e-7, {}}, {"q", "y", false, 123456789.125, {}}},
    };
    for (const auto& list : lists) {
        const std::string text = answers_to_json(list);
        auto back = answers_from_json(text);
        // back.error() is only evaluated for the failure message, when back holds no value.
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
        EXPECT_EQ(*back, list) << text;
    }
}

// Round-trip for options, including an empty label, an empty image string that must stay distinct
// from no image, and a 0x7F byte that is written unescaped.
TEST(JsonFormsRoundTrip, OptionsReadBackEqual) {
    const std::vector<std::vector<Option_>> lists = {
        {},
        {{"A", false, std::nullopt}},
        {{"He said \"yes\"\n", true, "x/y.png"}, {"", false, ""}, {"\xC3\xA9\x7F", true, std::nullopt}},
    };
    for (const auto& list : lists) {
        const std::string text = options_to_json(list);
        auto back = options_from_json(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
        EXPECT_EQ(*back, list) << text;
    }
}

// Trailing::refuse makes any text after the exam a failure. Each question's options are then read
// with option_from_value and its type with question_type_from_text, and both are checked against
// the source exam.
TEST(JsonFormsRoundTrip, ExamTextIsStrictJsonWithReadableOptions) {
    const Exam e = full_exam();
    auto parsed = parse_json(exam_to_json(e), Trailing::refuse);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto& questions = (*parsed)["questions"];
    ASSERT_EQ(questions.size(), e.questions.size());
    for (std::size_t i = 0; i < e.questions.size(); ++i) {
        auto options = json_read::list<Option_>(questions[i]["options"], option_from_value);
        ASSERT_TRUE(options.has_value()) << options.error().message();
        EXPECT_EQ(*options, e.questions[i].options);
        EXPECT_EQ(question_type_from_text(questions[i]["type"].get<std::string>()), e.questions[i].type);
    }
}
