/*
 * Tests `exam_from_json` and the smaller readers it is built from, which turn a JSON value into an
 * `Exam` with its questions and options. Fixtures pair a minimal object (six required keys) and a
 * full object (every key set to a non-default value) with the `Exam` each must produce. `with` and
 * `without` patch copies of those fixtures. Parameterised suites cover accepted values, rejected
 * values with their exact error text, missing keys, question and option patches, the positional
 * array form with its length limits, and the question type field. Order tests pin which fault is
 * reported when several are present.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/exam_reader.hpp"
#include "db/records.hpp"

using namespace quorvex;

namespace {

// Holds only the keys the missing-key cases treat as required. `totalMark` is written as the
// integer 50, so reading it also checks that an integer is widened to the real 50.0.
Json minimal_json() {
    return Json::parse(R"({"id": "e1", "name": "Physics", "startDate": "2024-05-01",
                           "endDate": "2024-05-31", "duration": 45, "totalMark": 50})");
}

// What the minimal object must give: the six keys plus every default.
Exam minimal_exam() {
    Exam e;
    e.id = "e1";
    e.name = "Physics";
    e.startDate = "2024-05-01";
    e.endDate = "2024-05-31";
    e.duration = 45;
    e.totalMark = 50.0;
    // These four are the values the reader must fill in when their keys are absent. Every field
    // not set here is compared at `Exam`'s own default.
    e.enabled = true;
    e.isOffline = true;
    e.maxWarningCount = 3;
    e.examTemplate = "classic";
    return e;
}

// Takes the JSON by value, so each call patches a copy and the fixtures stay unchanged; an
// existing key is overwritten and a new one is added.
Json with(Json j, const std::string& key, Json value) {
    j[key] = std::move(value);
    return j;
}

// Removes every listed key from a copy before any read happens, so the order of `keys` cannot
// affect which missing key gets reported.
Json without(Json j, const std::vector<std::string>& keys) {
    for (const auto& k : keys) j.erase(k);
    return j;
}

// A minimal exam carrying one question, patched at the question and option level.
Json exam_with_question(Json question) { return with(minimal_json(), "questions", Json::array({std::move(question)})); }

// The second option has no `correct` or `image`, so `base_question` expects false and no image for
// it.
Json question_json() {
    return Json::parse(R"({"id": "q1", "question": "2+2?", "type": "objective",
                           "options": [{"label": "4", "correct": true}, {"label": "5"}]})");
}

// Collapses the result to one string so tests can compare exact messages. An unexpected success
// returns a fixed text that matches no expected error, so the test fails and shows a readable
// value.
std::string error_of(const Json& j) {
    auto r = exam_from_json(j);
    if (r) return "(read succeeded)";
    return r.error().message();
}

// The ten type names in the order the error lists them, with `poll` last; appended to each
// unknown-variant message in the question and type suites.
const std::string unknown_variant_tail =
    ", expected one of `objective`, `theory`, `subjective`, `puzzle`, `pin_on_image`, `slider`, "
    "`categorize`, `match`, `true_or_false`, `poll`";

// Keys of an exam in field order, the order of its array form.
const std::vector<std::string> exam_keys = {
    "id", "name", "startDate", "endDate", "duration", "totalMark", "totalTheoryMark", "pin", "hasPin",
    "instruction", "enabled", "isOffline", "isExternalExam", "showScoreOnSubmission", "showCorrections",
    "scoreNotification", "strictMode", "maxWarningCount", "showCalculator", "shuffleCBTQuestions", "subjectId",
    "subject", "examGroupId", "examGroupName", "spaceId", "classGroupId", "classGroupName", "questionCount",
    "serverAnchorAt", "lastSyncedAt", "examTemplate", "questionsUpdatedAt", "downloadedAt", "questions",
};

// Every key given a value other than its default, so a value landing in the wrong field shows.
Json full_json() {
    // Distinct values expose a value read into the wrong field: `totalMark` 50.5 is non-integral,
    // and `pin` "0042" is a string whose leading zeros must survive. The second question carries
    // only `id`, `question` and `type`, so its other fields must take defaults.
    return Json::parse(R"({
        "id": "e1", "name": "Physics", "startDate": "2024-05-01", "endDate": "2024-05-31",
        "duration": 45, "totalMark": 50.5, "totalTheoryMark": 12.5, "pin": "0042", "hasPin": true,
        "instruction": "Answer all", "enabled": false, "isOffline": false, "isExternalExam": true,
        "showScoreOnSubmission": true, "showCorrections": true, "scoreNotification": true,
        "strictMode": true, "maxWarningCount": 7, "showCalculator": true, "shuffleCBTQuestions": true,
        "subjectId": "s1", "subject": {"id": "s1", "name": "Science"}, "examGroupId": "g1",
        "examGroupName": "Group", "spaceId": "sp1", "classGroupId": "cg1", "classGroupName": "JSS1",
        "questionCount": 2, "serverAnchorAt": "anchor", "lastSyncedAt": "synced", "examTemplate": "modern",
        "questionsUpdatedAt": "qu", "downloadedAt": "dl",
        "questions": [
            {"id": "q1", "questionId": "qq1", "question": "2+2?", "questionImage": "img.png",
             "type": "objective", "options": [{"label": "4", "correct": true, "image": "4.png"}, {"label": "5"}],
             "mark": 2, "questionSectionId": "sec1", "questionSectionName": "Section A",
             "questionSectionInstruction": "Pick one"},
            {"id": "q2", "question": "Explain", "type": "theory"}
        ]})");
}

// The record `full_json` must read as. `q2` sets only the three keys its JSON gives, and `q1`'s
// second option reads as not correct with no image.
Exam full_exam() {
    Exam e;
    e.id = "e1";
    e.name = "Physics";
    e.startDate = "2024-05-01";
    e.endDate = "2024-05-31";
    e.duration = 45;
    e.totalMark = 50.5;
    e.totalTheoryMark = 12.5;
    e.pin = "0042";
    e.hasPin = true;
    e.instruction = "Answer all";
    e.enabled = false;
    e.isOffline = false;
    e.isExternalExam = true;
    e.showScoreOnSubmission = true;
    e.showCorrections = true;
    e.scoreNotification = true;
    e.strictMode = true;
    e.maxWarningCount = 7;
    e.showCalculator = true;
    e.shuffleCBTQuestions = true;
    e.subjectId = "s1";
    e.subject = ExamSubject{"s1", "Science"};
    e.examGroupId = "g1";
    e.examGroupName = "Group";
    e.spaceId = "sp1";
    e.classGroupId = "cg1";
    e.classGroupName = "JSS1";
    e.questionCount = 2;
    e.serverAnchorAt = "anchor";
    e.lastSyncedAt = "synced";
    e.examTemplate = "modern";
    e.questionsUpdatedAt = "qu";
    e.downloadedAt = "dl";
    Question q1;
    q1.id = "q1";
    q1.questionId = "qq1";
    q1.question = "2+2?";
    q1.questionImage = "img.png";
    q1.type = QuestionType::objective;
    q1.options = {Option_{"4", true, "4.png"}, Option_{"5", false, std::nullopt}};
    q1.mark = 2.0;
    q1.questionSectionId = "sec1";
    q1.questionSectionName = "Section A";
    q1.questionSectionInstruction = "Pick one";
    Question q2;
    q2.id = "q2";
    q2.question = "Explain";
    q2.type = QuestionType::theory;
    e.questions = {q1, q2};
    return e;
}

TEST(ExamReader, MinimalObjectTakesEveryDefault) {
    auto r = exam_from_json(minimal_json());
    // ASSERT stops the test before `*r` is dereferenced on a failed read, and streams the reader's
    // message into the failure output.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, minimal_exam());
}

TEST(ExamReader, EveryKeyLandsInItsField) {
    auto r = exam_from_json(full_json());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, full_exam());
}

// Extra keys hold values of several JSON types, including null, at the exam, subject, question and
// option levels; none of them may change the result or cause an error.
TEST(ExamReader, UnknownKeysAreSkippedAtEveryLevel) {
    Json j = full_json();
    j["assets"] = Json::parse(R"({"video": [1, 2]})");
    j["subject"]["assets"] = nullptr;
    j["questions"][0]["assets"] = "x";
    j["questions"][0]["options"][0]["assets"] = 3;
    auto r = exam_from_json(j);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, full_exam());
}

struct MissingCase {
    // Keys deleted from the minimal object before reading; `error` is the exact message expected.
    std::vector<std::string> removed;
    std::string error;
};

class ExamReaderMissing : public testing::TestWithParam<MissingCase> {};

// Several cases remove two keys, and the expected name is the one earlier in field order, not the
// one listed first. For example, {"duration", "id"} reports `id`, and {"startDate", "totalMark"}
// reports `startDate`.
TEST_P(ExamReaderMissing, NamesFirstRequiredKeyInFieldOrder) {
    EXPECT_EQ(error_of(without(minimal_json(), GetParam().removed)), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(ExamReaderKeys, ExamReaderMissing,
                         testing::Values(MissingCase{{"duration", "id"}, "missing field `id`"},
                                         MissingCase{{"totalMark"}, "missing field `totalMark`"},
                                         MissingCase{{"endDate", "name"}, "missing field `name`"},
                                         MissingCase{{"startDate", "totalMark"}, "missing field `startDate`"},
                                         MissingCase{{"duration"}, "missing field `duration`"}));

// A key set to a value that is accepted: the exam must equal the defaults with `expect` applied.
struct AcceptCase {
    std::string name;
    std::string key;
    Json value;
    // Applied to a fresh `minimal_exam()` to build the expected record; an empty lambda means the
    // value must read as the default, as with a null `pin`.
    std::function<void(Exam&)> expect;
};

class ExamReaderAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(ExamReaderAccepts, Value) {
    const auto& c = GetParam();
    auto r = exam_from_json(with(minimal_json(), c.key, c.value));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Exam expected = minimal_exam();
    c.expect(expected);
    EXPECT_EQ(*r, expected);
}

// Integers are widened for real-valued marks, e.g. 50 gives 50.0. Null is accepted for `pin`,
// `subject` and `instruction` and leaves them unset. An empty `examTemplate` is kept rather than
// replaced by "classic". `subject` may be the two-element array [id, name]. 9223372036854775807 is
// the top of the signed 64-bit range; the next value up is refused in `HugeDuration`.
INSTANTIATE_TEST_SUITE_P(
    ExamReaderKeys, ExamReaderAccepts,
    testing::Values(
        AcceptCase{"IntegerDuration", "duration", 45, [](Exam& e) { e.duration = 45; }},
        AcceptCase{"NegativeDuration", "duration", -5, [](Exam& e) { e.duration = -5; }},
        AcceptCase{"IntegerTotalMarkAsReal", "totalMark", 50, [](Exam& e) { e.totalMark = 50.0; }},
        AcceptCase{"RealTotalMark", "totalMark", 49.5, [](Exam& e) { e.totalMark = 49.5; }},
        AcceptCase{"IntegerTheoryMarkAsReal", "totalTheoryMark", 10, [](Exam& e) { e.totalTheoryMark = 10.0; }},
        AcceptCase{"NullPin", "pin", nullptr, [](Exam&) {}},
        AcceptCase{"NullSubject", "subject", nullptr, [](Exam&) {}},
        AcceptCase{"NullInstruction", "instruction", nullptr, [](Exam&) {}},
        AcceptCase{"SubjectArray", "subject", Json::array({"s1", "Science"}),
                   [](Exam& e) { e.subject = ExamSubject{"s1", "Science"}; }},
        AcceptCase{"EmptyTemplateStaysEmpty", "examTemplate", "", [](Exam& e) { e.examTemplate = ""; }},
        AcceptCase{"EmptyQuestions", "questions", Json::array(), [](Exam&) {}},
        AcceptCase{"LargestInteger", "maxWarningCount", Json(9223372036854775807LL),
                   [](Exam& e) { e.maxWarningCount = 9223372036854775807LL; }}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

struct RejectCase {
    std::string name;
    std::string key;
    Json value;
    std::string error;
};

class ExamReaderRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ExamReaderRejects, Value) {
    const auto& c = GetParam();
    EXPECT_EQ(error_of(with(minimal_json(), c.key, c.value)), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    ExamReaderKeys, ExamReaderRejects,
    testing::Values(
        RejectCase{"FractionalDuration", "duration", 45.0,
                   "invalid type: floating point `45.0`, expected a signed 64-bit integer"},
        RejectCase{"HugeDuration", "duration", Json(9223372036854775808ULL),
                   "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
        RejectCase{"TextTotalMark", "totalMark", "50", "invalid type: string \"50\", expected a real number"},
        RejectCase{"NullTotalMark", "totalMark", nullptr, "invalid type: null, expected a real number"},
        RejectCase{"NullEnabled", "enabled", nullptr, "invalid type: null, expected a boolean"},
        RejectCase{"IntegerHasPin", "hasPin", 1, "invalid type: integer `1`, expected a boolean"},
        RejectCase{"NullSubjectId", "subjectId", nullptr, "invalid type: null, expected a string"},
        RejectCase{"NullExamTemplate", "examTemplate", nullptr, "invalid type: null, expected a string"},
        RejectCase{"NullQuestions", "questions", nullptr, "invalid type: null, expected a list"},
        RejectCase{"MapQuestions", "questions", Json::object(), "invalid type: map, expected a list"},
        RejectCase{"FractionalWarnings", "maxWarningCount", 3.5,
                   "invalid type: floating point `3.5`, expected a signed 64-bit integer"},
        RejectCase{"NumberPin", "pin", 1234, "invalid type: integer `1234`, expected a string"},
        RejectCase{"TextSubject", "subject", "Science", "invalid type: string \"Science\", expected subject"},
        RejectCase{"SubjectWithoutName", "subject", Json::parse(R"({"id": "s1"})"), "missing field `name`"},
        RejectCase{"SubjectWithoutId", "subject", Json::parse(R"({"name": "S"})"), "missing field `id`"},
        RejectCase{"ShortSubjectArray", "subject", Json::array({"s1"}),
                   "invalid length 1, expected subject array of 2 elements"},
        RejectCase{"LongSubjectArray", "subject", Json::array({"s1", "S", "x"}),
                   "invalid length 3, expected fewer elements in array"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// With `id` = 7 and `duration` = "long" both wrong, `duration` is reported because "duration"
// sorts before "id" byte by byte.
TEST(ExamReaderOrder, WrongKeyFirstInByteOrderIsReported) {
    Json j = with(with(minimal_json(), "id", 7), "duration", "long");
    EXPECT_EQ(error_of(j), "invalid type: string \"long\", expected a signed 64-bit integer");
    // Field order would pick startDate; byte order picks endDate.
    j = with(with(minimal_json(), "startDate", 1), "endDate", 2);
    EXPECT_EQ(error_of(j), "invalid type: integer `2`, expected a string");
    // Within a question: field order has questionId before question, byte order the reverse.
    Json q = question_json();
    q["questionId"] = true;
    q["question"] = 5;
    // "question" is a prefix of "questionId", so it sorts first and its bad integer is reported,
    // not the boolean in `questionId`.
    EXPECT_EQ(error_of(exam_with_question(q)), "invalid type: integer `5`, expected a string");
}

// Missing-key errors are reported only when every present value has read cleanly, so a wrong value
// anywhere in the record, even inside one question, takes priority.
TEST(ExamReaderOrder, WrongValueBeatsMissingKey) {
    // "id" is missing and comes first in field order, yet the bad "totalMark" is reported.
    Json j = with(without(minimal_json(), {"id"}), "totalMark", true);
    EXPECT_EQ(error_of(j), "invalid type: boolean `true`, expected a real number");
    // A bad question deep inside "questions" also beats a missing top-level key.
    Json q = question_json();
    q.erase("type");
    EXPECT_EQ(error_of(without(exam_with_question(q), {"id"})), "missing field `type`");
}

// A value that is neither object nor array is refused with the name of the record expected at that
// level: exam at the top, question inside `questions`.
TEST(ExamReaderOrder, NonRecordValueNamesTheRecord) {
    EXPECT_EQ(error_of(Json("exam")), "invalid type: string \"exam\", expected exam");
    EXPECT_EQ(error_of(Json(nullptr)), "invalid type: null, expected exam");
    EXPECT_EQ(error_of(exam_with_question(Json(1))), "invalid type: integer `1`, expected question");
}

// A question patched with `key` = `value` inside an otherwise valid exam.
struct QuestionCase {
    std::string name;
    std::string key;
    Json value;  // a discarded value removes the key
    std::function<void(Question&)> expect;
};

// The record `question_json` reads as. `type` is not set here, so every case in this suite relies
// on `Question`'s default type comparing equal to the `objective` read from the JSON.
Question base_question() {
    Question q;
    q.id = "q1";
    q.question = "2+2?";
    q.options = {Option_{"4", true, std::nullopt}, Option_{"5", false, std::nullopt}};
    return q;
}

class ExamReaderQuestion : public testing::TestWithParam<QuestionCase> {};

TEST_P(ExamReaderQuestion, Reads) {
    const auto& c = GetParam();
    Json q = question_json();
    // A discarded value marks a case that deletes the key instead of setting it.
    if (c.value.is_discarded())
        q.erase(c.key);
    else
        q[c.key] = c.value;
    auto r = exam_from_json(exam_with_question(q));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Question expected = base_question();
    c.expect(expected);
    // Checked before indexing so that a wrong question count fails cleanly instead of reading out
    // of range.
    ASSERT_EQ(r->questions.size(), 1u);
    EXPECT_EQ(r->questions[0], expected);
}

// The sentinel for "remove this key". A discarded value cannot appear in any fixture, so it never
// clashes with a real value.
const Json absent = Json(Json::value_t::discarded);

// A missing `options` reads as an empty list, and a null `mark` leaves it unset. `type` may be a
// single-key map whose value is null. An option may be an array [label, correct, image] with
// trailing positions left off, so ["A"] reads as not correct with no image.
INSTANTIATE_TEST_SUITE_P(
    ExamReaderKeys, ExamReaderQuestion,
    testing::Values(
        QuestionCase{"WithoutQuestionId", "questionId", absent, [](Question&) {}},
        QuestionCase{"WithoutOptions", "options", absent, [](Question& q) { q.options.clear(); }},
        QuestionCase{"NullMark", "mark", nullptr, [](Question&) {}},
        QuestionCase{"IntegerMark", "mark", 2, [](Question& q) { q.mark = 2.0; }},
        QuestionCase{"SingleKeyMapType", "type", Json::parse(R"({"true_or_false": null})"),
                     [](Question& q) { q.type = QuestionType::true_or_false; }},
        QuestionCase{"LastTypeName", "type", "poll", [](Question& q) { q.type = QuestionType::poll; }},
        QuestionCase{"OptionWithoutCorrect", "options", Json::parse(R"([{"label": "A"}])"),
                     [](Question& q) { q.options = {Option_{"A", false, std::nullopt}}; }},
        QuestionCase{"OptionArrays", "options", Json::parse(R"([["A"], ["B", true, "b.png"]])"),
                     [](Question& q) {
                         q.options = {Option_{"A", false, std::nullopt}, Option_{"B", true, "b.png"}};
                     }},
        QuestionCase{"NullOptionImage", "options", Json::parse(R"([{"label": "A", "image": null}])"),
                     [](Question& q) { q.options = {Option_{"A", false, std::nullopt}}; }}),
    [](const testing::TestParamInfo<QuestionCase>& info) { return info.param.name; });

struct QuestionErrorCase {
    std::string name;
    std::string key;
    Json value;
    std::string error;
};

class ExamReaderQuestionError : public testing::TestWithParam<QuestionErrorCase> {};

// Any fault in a question fails the whole exam and reports the question's own message, not an
// exam-level one.
TEST_P(ExamReaderQuestionError, FailsWholeExam) {
    const auto& c = GetParam();
    Json q = question_json();
    if (c.value.is_discarded())
        q.erase(c.key);
    else
        q[c.key] = c.value;
    EXPECT_EQ(error_of(exam_with_question(q)), c.error);
}

// Type names are matched case-sensitively, so "Objective" is unknown. An option array must have 1
// to 3 elements: an empty one reports 3 expected, and four elements ask for fewer.
INSTANTIATE_TEST_SUITE_P(
    ExamReaderKeys, ExamReaderQuestionError,
    testing::Values(
        QuestionErrorCase{"UnknownType", "type", "essay", "unknown variant `essay`" + unknown_variant_tail},
        QuestionErrorCase{"CapitalisedType", "type", "Objective", "unknown variant `Objective`" + unknown_variant_tail},
        QuestionErrorCase{"MissingId", "id", absent, "missing field `id`"},
        QuestionErrorCase{"MissingQuestion", "question", absent, "missing field `question`"},
        QuestionErrorCase{"MissingType", "type", absent, "missing field `type`"},
        QuestionErrorCase{"TextMark", "mark", "2", "invalid type: string \"2\", expected a real number"},
        QuestionErrorCase{"NullOptions", "options", nullptr, "invalid type: null, expected a list"},
        QuestionErrorCase{"NullCorrect", "options", Json::parse(R"([{"label": "A", "correct": null}])"),
                          "invalid type: null, expected a boolean"},
        QuestionErrorCase{"OptionWithoutLabel", "options", Json::parse(R"([{"label": "A"}, {"correct": true}])"),
                          "missing field `label`"},
        QuestionErrorCase{"TextOption", "options", Json::parse(R"(["A"])"),
                          "invalid type: string \"A\", expected option"},
        QuestionErrorCase{"EmptyOptionArray", "options", Json::parse(R"([[]])"),
                          "invalid length 0, expected option array of 3 elements"},
        QuestionErrorCase{"LongOptionArray", "options", Json::parse(R"([["A", true, null, 1]])"),
                          "invalid length 4, expected fewer elements in array"}),
    [](const testing::TestParamInfo<QuestionErrorCase>& info) { return info.param.name; });

// The array form reads the same values as the object form, position by field order.
TEST(ExamReaderArrayForm, FullArrayMatchesObject) {
    const Json obj = full_json();
    Json arr = Json::array();
    // `at` throws if a key in `exam_keys` is missing from `full_json`, so the two lists must stay
    // in step.
    for (const auto& k : exam_keys) arr.push_back(obj.at(k));
    // 34 fields in all, the same count the length errors quote for the exam array.
    ASSERT_EQ(arr.size(), 34u);
    // Questions and options in their array forms too.
    Json& q1 = arr.back()[0];
    // Ten positions in field order: id, questionId, question, questionImage, type, options, mark,
    // then the three section fields. The second option is given as its label alone.
    q1 = Json::array({"q1", "qq1", "2+2?", "img.png", "objective", Json::array({Json::array({"4", true, "4.png"}),
                                                                                 Json::array({"5"})}),
                      2, "sec1", "Section A", "Pick one"});
    // Five elements stop at `type`, which is written in its single-key map form; `questionImage`
    // is given as null so that `type` stays at its position.
    arr.back()[1] = Json::array({"q2", "", "Explain", nullptr, Json::parse(R"({"theory": null})")});
    // Index 21 is `subject` in `exam_keys`; the object copied from `full_json` is replaced by its
    // [id, name] array form.
    arr[21] = Json::array({"s1", "Science"});

    auto r = exam_from_json(arr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, full_exam());
}

TEST(ExamReaderArrayForm, ShortArrayTakesDefaults) {
    // Six elements cover exactly the required fields; positions 6 to 33 are absent and take
    // defaults.
    auto r = exam_from_json(Json::parse(R"(["e1", "Physics", "2024-05-01", "2024-05-31", 45, 50])"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, minimal_exam());
}

struct LengthCase {
    std::string name;
    Json value;
    std::string error;
};

class ExamReaderArrayLength : public testing::TestWithParam<LengthCase> {};

TEST_P(ExamReaderArrayLength, Refused) { EXPECT_EQ(error_of(GetParam().value), GetParam().error); }

// Drops trailing elements until at most `n` remain; an `n` of 6 or more returns all six.
Json exam_array(std::size_t n) {
    Json arr = Json::parse(R"(["e1", "Physics", "2024-05-01", "2024-05-31", 45, 50])");
    while (arr.size() > n) arr.erase(arr.size() - 1);
    return arr;
}

// Five elements fall short of the six required and report the full 34; zero is refused the same
// way. A question needs at least 5 elements, since `type` sits at index 4, and at most 10.
INSTANTIATE_TEST_SUITE_P(
    ExamReaderRecords, ExamReaderArrayLength,
    testing::Values(
        LengthCase{"ShortExam", exam_array(5), "invalid length 5, expected exam array of 34 elements"},
        LengthCase{"EmptyExam", Json::array(), "invalid length 0, expected exam array of 34 elements"},
        LengthCase{"LongExam",
                   [] {
                       Json a = exam_array(6);
                       // Pads from 6 to 35 elements, one past 34. Index 10 (`enabled`) is now
                       // null, which `NullEnabled` shows is refused, yet the expected error is the
                       // length, so the length check must win over value errors.
                       for (int i = 6; i < 35; ++i) a.push_back(nullptr);
                       return a;
                   }(),
                   "invalid length 35, expected fewer elements in array"},
        LengthCase{"ShortQuestion", exam_with_question(Json::parse(R"(["q1", "", "2+2?", null])")),
                   "invalid length 4, expected question array of 10 elements"},
        LengthCase{"LongQuestion",
                   exam_with_question(
                       Json::parse(R"(["q1", "", "2+2?", null, "poll", [], null, null, null, null, "x"])")),
                   "invalid length 11, expected fewer elements in array"}),
    [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST(ExamReaderArrayForm, ExactLengthsAccepted) {
    // Five elements, the shortest accepted question: the array ends right after `type`.
    Json q = Json::parse(R"(["q1", "", "2+2?", null, "poll"])");
    auto r = exam_from_json(exam_with_question(q));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->questions.at(0).type, QuestionType::poll);

    // Ten elements, the longest accepted; the last one lands in `questionSectionInstruction`.
    q = Json::parse(R"(["q1", "", "2+2?", null, "poll", [], 1.5, null, null, "last"])");
    r = exam_from_json(exam_with_question(q));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->questions.at(0).mark, 1.5);
    EXPECT_EQ(r->questions.at(0).questionSectionInstruction, "last");

}

struct TypeCase {
    std::string name;
    Json value;
    std::string result;  // the type's text, or the error
};

class ExamReaderType : public testing::TestWithParam<TypeCase> {};

TEST_P(ExamReaderType, QuestionTextField) {
    auto r = question_text_field(GetParam().value);
    // Success is turned back into the type's name with `to_text`, so a single `result` string
    // covers both outcomes.
    EXPECT_EQ(r ? std::string(to_text(*r)) : r.error().message(), GetParam().result);
}

// Text is not trimmed, so " theory" is unknown. The map form needs exactly one key, and its value
// must be null. An array is refused here, even though a whole question may be an array.
INSTANTIATE_TEST_SUITE_P(
    ExamReaderForms, ExamReaderType,
    testing::Values(TypeCase{"Name", "pin_on_image", "pin_on_image"},
                    TypeCase{"SingleKeyMap", Json::parse(R"({"match": null})"), "match"},
                    TypeCase{"LeadingSpace", " theory", "unknown variant ` theory`" + unknown_variant_tail},
                    TypeCase{"UnknownKeyInMap", Json::parse(R"({"essay": null})"),
                             "unknown variant `essay`" + unknown_variant_tail},
                    TypeCase{"MapValueNotNull", Json::parse(R"({"theory": 1})"),
                             "invalid type: integer `1`, expected null"},
                    TypeCase{"EmptyMap", Json::object(), "invalid value: map, expected map with a single key"},
                    TypeCase{"TwoKeyMap", Json::parse(R"({"poll": null, "theory": null})"),
                             "invalid value: map, expected map with a single key"},
                    TypeCase{"Number", 3, "invalid type: integer `3`, expected string or map"},
                    TypeCase{"Null", nullptr, "invalid type: null, expected string or map"},
                    TypeCase{"Array", Json::array({"poll"}), "invalid type: sequence, expected string or map"}),
    [](const testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

TEST(ExamReaderParts, QuestionValueField) {
    // Null gives an empty optional rather than an error; an integer is widened, so 3 reads as 3.0.
    EXPECT_EQ(question_value_field(Json(nullptr)).value(), std::nullopt);
    EXPECT_EQ(question_value_field(Json(3)).value(), 3.0);
    EXPECT_EQ(question_value_field(Json(-0.25)).value(), -0.25);
    EXPECT_EQ(question_value_field(Json(false)).error().message(),
              "invalid type: boolean `false`, expected a real number");
}

// Each reader reads the element at the given index. The result nests three layers: the outer one
// holds any error, the middle one is empty past the end of the array, and the inner one is empty
// for null.
TEST(ExamReaderParts, ArrayNextReadersStopAtTheEnd) {
    const Json q = Json::parse(R"(["q1", "", "Q", null, "theory", [], 4])");
    auto type = question_options_next(q, 4);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*type, std::optional<QuestionType>(QuestionType::theory));
    auto mark = question_array_next(q, 6);
    ASSERT_TRUE(mark.has_value());
    ASSERT_TRUE(mark->has_value());
    EXPECT_EQ(**mark, std::optional<double>(4.0));

    // Index 7 equals the array's size, so both readers report the end instead of an error.
    EXPECT_EQ(question_options_next(q, 7).value(), std::nullopt);
    EXPECT_EQ(question_array_next(q, 7).value(), std::nullopt);

    // A null mark is present-but-absent, not the end of the array.
    auto null_mark = question_array_next(Json::parse(R"([null])"), 0);
    ASSERT_TRUE(null_mark.has_value());
    ASSERT_TRUE(null_mark->has_value());
    EXPECT_EQ(**null_mark, std::nullopt);

    // Index 0 holds "q1", the `id`, so each reader refuses it with its own expectation: an unknown
    // type name for one, a non-number for the other.
    EXPECT_EQ(question_options_next(q, 0).error().message(), "unknown variant `q1`" + unknown_variant_tail);
    EXPECT_EQ(question_array_next(q, 0).error().message(), "invalid type: string \"q1\", expected a real number");
}

TEST(ExamReaderParts, OptionsFromValue) {
    // Object and array option forms may be mixed in one list, and each reads as it would alone.
    auto r = options_from_value(Json::parse(R"([{"label": "A", "correct": true}, ["B"]])"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, (std::vector<Option_>{{"A", true, std::nullopt}, {"B", false, std::nullopt}}));
    EXPECT_EQ(options_from_value(Json::parse(R"({"label": "A"})")).error().message(),
              "invalid type: map, expected a list");
    // The first bad element is the one reported.
    EXPECT_EQ(options_from_value(Json::parse(R"([{"label": 1}, {"correct": 2}])")).error().message(),
              "invalid type: integer `1`, expected a string");
}

TEST(ExamReaderParts, IdNameField) {
    // Only the exact, case-sensitive texts "id" and "name" match; "Id", "ids" and the empty string
    // all fall to `other`.
    EXPECT_EQ(id_name_field("id"), IdNameField::id);
    EXPECT_EQ(id_name_field("name"), IdNameField::name);
    EXPECT_EQ(id_name_field("Id"), IdNameField::other);
    EXPECT_EQ(id_name_field("ids"), IdNameField::other);
    EXPECT_EQ(id_name_field(""), IdNameField::other);
}

}  // namespace
