/*
 * Serializes answers, options, questions, exams and students through a streaming JsonWriter,
 * always writing keys in a fixed order and leaving out empty optionals instead of writing null.
 * Each `*_to_json` function creates a writer, calls the matching `write_*` function and takes the
 * text. The `write_*` functions emit one value into a writer that the caller has already
 * positioned. The exam is split in two: write_exam_head leaves both the object and its "questions"
 * array open, and write_exam_json writes the questions and closes both. answers_to_value builds
 * the same answer content as an nlohmann::json tree rather than text.
 */
#include "db/json_forms.hpp"

#include <cmath>
#include <optional>
#include <string_view>

namespace quorvex {
namespace {

// Absent values are left out with their key; null never stands for them.
void optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
    // An empty optional writes neither the key nor a value.
    if (value) w.key(key).string(*value);
}

void optional_real(JsonWriter& w, std::string_view key, const std::optional<double>& value) {
    if (value) w.key(key).real(*value);
}

void write_answer(JsonWriter& w, const Answer& a) {
    w.begin_object();
    w.key("questionId").string(a.questionId);
    w.key("answer").string(a.answer);
    // isCorrect is written when present, including when it is false; only an absent value is left
    // out.
    if (a.isCorrect) w.key("isCorrect").boolean(*a.isCorrect);
    optional_real(w, "score", a.score);
    // An empty resources list is left out entirely rather than written as [].
    if (!a.resources.empty()) {
        w.key("resources").begin_array();
        for (const auto& r : a.resources) w.string(r);
        w.end_array();
    }
    w.end_object();
}

}  // namespace

void write_answers(JsonWriter& w, const std::vector<Answer>& answers) {
    w.begin_array();
    // An empty vector is written as [].
    for (const auto& a : answers) write_answer(w, a);
    w.end_array();
}

std::string answers_to_json(const std::vector<Answer>& answers) {
    JsonWriter w;
    write_answers(w, answers);
    return w.take();
}

void write_answers_entry(JsonWriter& w, const std::vector<Answer>& answers) {
    // The caller has to be inside an open object, since this writes a key followed by its value.
    w.key("answers");
    write_answers(w, answers);
}

nlohmann::json answers_to_value(const std::vector<Answer>& answers) {
    auto list = nlohmann::json::array();
    for (const auto& a : answers) {
        nlohmann::json item = nlohmann::json::object();
        item["questionId"] = a.questionId;
        item["answer"] = a.answer;
        if (a.isCorrect) item["isCorrect"] = *a.isCorrect;
        // JSON has no NaN or infinity, so a non-finite score becomes null. For example, a NaN
        // score gives "score": null, while an absent score leaves the key out.
        if (a.score) item["score"] = std::isfinite(*a.score) ? nlohmann::json(*a.score) : nlohmann::json(nullptr);
        // Only non-empty resource lists are stored, which matches write_answer.
        if (!a.resources.empty()) item["resources"] = a.resources;
        list.push_back(std::move(item));
    }
    return list;
}

void write_options(JsonWriter& w, const std::vector<Option_>& options) {
    w.begin_array();
    for (const auto& o : options) {
        w.begin_object();
        // label is always written, even when it is empty.
        w.key("label").string(o.label);
        // Not correct is the reader's default, so only true is written.
        if (o.correct) w.key("correct").boolean(true);
        // A missing image leaves the key out.
        optional_string(w, "image", o.image);
        w.end_object();
    }
    w.end_array();
}

std::string options_to_json(const std::vector<Option_>& options) {
    JsonWriter w;
    write_options(w, options);
    return w.take();
}

void write_question_type(JsonWriter& w, QuestionType type) { w.key("type").string(to_text(type)); }

void write_question(JsonWriter& w, const Question& q) {
    w.begin_object();
    w.key("id").string(q.id);
    w.key("questionId").string(q.questionId);
    w.key("question").string(q.question);
    optional_string(w, "questionImage", q.questionImage);
    write_question_type(w, q.type);
    // "options" is always written, so a question with none gives "options":[].
    w.key("options");
    write_options(w, q.options);
    // A missing mark leaves the key out, and the reader takes that as absent.
    optional_real(w, "mark", q.mark);
    optional_string(w, "questionSectionId", q.questionSectionId);
    optional_string(w, "questionSectionName", q.questionSectionName);
    optional_string(w, "questionSectionInstruction", q.questionSectionInstruction);
    w.end_object();
}

void write_exam_head(JsonWriter& w, const Exam& e) {
    w.begin_object();
    w.key("id").string(e.id);
    w.key("name").string(e.name);
    w.key("startDate").string(e.startDate);
    w.key("endDate").string(e.endDate);
    w.key("duration").integer(e.duration);
    w.key("totalMark").real(e.totalMark);
    // Every non-optional member is written on each call, whatever its value, so the reader never
    // needs its defaults for these keys.
    w.key("totalTheoryMark").real(e.totalTheoryMark);
    optional_string(w, "pin", e.pin);
    w.key("hasPin").boolean(e.hasPin);
    optional_string(w, "instruction", e.instruction);
    w.key("enabled").boolean(e.enabled);
    w.key("isOffline").boolean(e.isOffline);
    w.key("isExternalExam").boolean(e.isExternalExam);
    w.key("showScoreOnSubmission").boolean(e.showScoreOnSubmission);
    w.key("showCorrections").boolean(e.showCorrections);
    w.key("scoreNotification").boolean(e.scoreNotification);
    w.key("strictMode").boolean(e.strictMode);
    w.key("maxWarningCount").integer(e.maxWarningCount);
    w.key("showCalculator").boolean(e.showCalculator);
    w.key("shuffleCBTQuestions").boolean(e.shuffleCBTQuestions);
    w.key("subjectId").string(e.subjectId);
    // The subject object is written only when one is set; otherwise the key is absent, not null.
    if (e.subject) {
        w.key("subject").begin_object();
        w.key("id").string(e.subject->id);
        w.key("name").string(e.subject->name);
        w.end_object();
    }
    w.key("examGroupId").string(e.examGroupId);
    optional_string(w, "examGroupName", e.examGroupName);
    w.key("spaceId").string(e.spaceId);
    w.key("classGroupId").string(e.classGroupId);
    optional_string(w, "classGroupName", e.classGroupName);
    w.key("questionCount").integer(e.questionCount);
    optional_string(w, "serverAnchorAt", e.serverAnchorAt);
    optional_string(w, "lastSyncedAt", e.lastSyncedAt);
    w.key("examTemplate").string(e.examTemplate);
    optional_string(w, "questionsUpdatedAt", e.questionsUpdatedAt);
    optional_string(w, "downloadedAt", e.downloadedAt);
    // The object and the array are both left open here; the caller has to close the array first
    // and then the object.
    w.key("questions").begin_array();
}

void write_exam_json(JsonWriter& w, const Exam& e) {
    write_exam_head(w, e);
    for (const auto& q : e.questions) write_question(w, q);
    // The array is closed before the object, reversing the order in which write_exam_head opened
    // them.
    w.end_array();
    w.end_object();
}

std::string exam_to_json(const Exam& exam) {
    JsonWriter w;
    write_exam_json(w, exam);
    return w.take();
}

void write_student(JsonWriter& w, const Student& s) {
    w.begin_object();
    w.key("id").string(s.id);
    // Optional student fields are written only when present; the required keys always appear, in
    // this order.
    if (s.email) w.key("email").string(*s.email);
    w.key("username").string(s.username);
    w.key("firstName").string(s.firstName);
    w.key("lastName").string(s.lastName);
    if (s.classId) w.key("classId").string(*s.classId);
    if (s.className) w.key("className").string(*s.className);
    w.key("isPublic").boolean(s.isPublic);
    w.key("approved").boolean(s.approved);
    if (s.profileImageUrl) w.key("profileImageUrl").string(*s.profileImageUrl);
    w.end_object();
}

}  // namespace quorvex
