/*
 * Builds an Exam from a parsed JSON value by seeding defaults into a record and then handing
 * json_read::record a table of Field entries, each pairing a key and a required flag with a
 * closure that reads the value and stores it in one member. Nested values follow the same pattern:
 * the subject goes through subject_from_value, and each question goes through question_from_value
 * by way of json_read::list. A question type is accepted either as a bare string or as a
 * single-key map with a null value. Unknown type names produce an error listing every known type.
 * The closures hold references into the record being filled, so each field table has to be used
 * inside the function that owns that record, before the record is moved out.
 */
#include "db/exam_reader.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvex {
namespace {

using json_read::Field;

// A field whose value is read by `reader` and stored in `target`; defaults are put in
// the record before the read, so an absent key leaves them alone.
template <class T, class Reader>
Field into(std::string_view key, bool required, T& target, Reader reader) {
    // The closure captures `target` by reference and `reader` by copy, so a Field is only usable
    // while the record it points into is alive.
    return {key, required, [&target, reader](const Json& v) -> Result<void> {
                auto r = reader(v);
                // On a read error `target` keeps its earlier value and the reader's error goes up
                // unchanged.
                if (!r) return fail(std::move(r.error()));
                target = std::move(*r);
                return ok();
            }};
}

// Joins the text of every known type, each in backticks, with ", ". For example, name "x" with
// types A and B gives "unknown variant `x`, expected one of `A`, `B`".
std::string unknown_type(std::string_view name) {
    std::string names;
    // The order of all_question_types is the order in the message.
    for (auto type : all_question_types) {
        if (!names.empty()) names += ", ";
        names += fmt::format("`{}`", to_text(type));
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, names);
}

Result<QuestionType> type_named(std::string_view name) {
    if (auto type = question_type_named(name)) return *type;
    return fail(unknown_type(name));
}

Result<std::optional<ExamSubject>> subject_from_value(const Json& value) {
    // A null subject means no subject rather than an error. Any other value has to pass the record
    // read below.
    if (value.is_null()) return std::optional<ExamSubject>{};
    ExamSubject s;
    const std::array<Field, 2> fields{{
        into("id", true, s.id, json_read::string),
        into("name", true, s.name, json_read::string),
    }};
    // On failure `s` is dropped and only the error is returned.
    if (auto r = json_read::record(value, "subject", fields); !r) return fail(std::move(r.error()));
    return std::optional<ExamSubject>{std::move(s)};
}

Result<Question> question_from_value(const Json& value) {
    // Optional keys that are left out keep the values `q` had on construction.
    Question q;
    const std::array<Field, 10> fields{{
        into("id", true, q.id, json_read::string),
        into("questionId", false, q.questionId, json_read::string),
        into("question", true, q.question, json_read::string),
        into("questionImage", false, q.questionImage, json_read::optional_string),
        into("type", true, q.type, question_text_field),
        into("options", false, q.options, options_from_value),
        into("mark", false, q.mark, question_value_field),
        into("questionSectionId", false, q.questionSectionId, json_read::optional_string),
        into("questionSectionName", false, q.questionSectionName, json_read::optional_string),
        into("questionSectionInstruction", false, q.questionSectionInstruction, json_read::optional_string),
    }};
    // Any field error ends the read, and the partly filled `q` is discarded.
    if (auto r = json_read::record(value, "question", fields); !r) return fail(std::move(r.error()));
    return q;
}

Result<std::vector<Question>> questions_from_value(const Json& value) {
    return json_read::list<Question>(value, question_from_value);
}

}  // namespace

Result<Exam> exam_from_json(const Json& value) {
    Exam e;
    // These defaults are set before the table is read so that an absent key leaves them in place.
    // enabled, isOffline and maxWarningCount match the column defaults 1, 1 and 3 in the base
    // schema.
    e.enabled = true;
    e.isOffline = true;
    e.maxWarningCount = 3;
    e.examTemplate = default_exam_template();

    using namespace json_read;
    // The array size has to equal the number of entries listed, so adding a key means raising it
    // too.
    const std::array<Field, 34> fields{{
        into("id", true, e.id, string),
        into("name", true, e.name, string),
        into("startDate", true, e.startDate, string),
        into("endDate", true, e.endDate, string),
        into("duration", true, e.duration, i64),
        into("totalMark", true, e.totalMark, f64),
        into("totalTheoryMark", false, e.totalTheoryMark, f64),
        into("pin", false, e.pin, optional_string),
        into("hasPin", false, e.hasPin, boolean),
        into("instruction", false, e.instruction, optional_string),
        into("enabled", false, e.enabled, boolean),
        into("isOffline", false, e.isOffline, boolean),
        into("isExternalExam", false, e.isExternalExam, boolean),
        into("showScoreOnSubmission", false, e.showScoreOnSubmission, boolean),
        into("showCorrections", false, e.showCorrections, boolean),
        into("scoreNotification", false, e.scoreNotification, boolean),
        into("strictMode", false, e.strictMode, boolean),
        into("maxWarningCount", false, e.maxWarningCount, i64),
        into("showCalculator", false, e.showCalculator, boolean),
        into("shuffleCBTQuestions", false, e.shuffleCBTQuestions, boolean),
        into("subjectId", false, e.subjectId, string),
        into("subject", false, e.subject, subject_from_value),
        into("examGroupId", false, e.examGroupId, string),
        into("examGroupName", false, e.examGroupName, optional_string),
        into("spaceId", false, e.spaceId, string),
        into("classGroupId", false, e.classGroupId, string),
        into("classGroupName", false, e.classGroupName, optional_string),
        into("questionCount", false, e.questionCount, i64),
        into("serverAnchorAt", false, e.serverAnchorAt, optional_string),
        into("lastSyncedAt", false, e.lastSyncedAt, optional_string),
        into("examTemplate", false, e.examTemplate, string),
        into("questionsUpdatedAt", false, e.questionsUpdatedAt, optional_string),
        into("downloadedAt", false, e.downloadedAt, optional_string),
        into("questions", false, e.questions, questions_from_value),
    }};
    // The first failing field ends the read; `e` is dropped, so no partial exam reaches the
    // caller.
    if (auto r = record(value, "exam", fields); !r) return fail(std::move(r.error()));
    return e;
}

Result<std::vector<Option_>> options_from_value(const Json& value) {
    return json_read::list<Option_>(value, option_from_value);
}

Result<QuestionType> question_text_field(const Json& value) {
    // A bare string is looked up by name, and an unknown name fails with the message from
    // unknown_type.
    if (value.is_string()) return type_named(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // For example, {} and {"A": null, "B": null} both fail here, because only a map with
        // exactly one key is accepted.
        if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
        const auto entry = value.items().begin();
        auto type = type_named(entry.key());
        // An unknown key name returns its error unchanged.
        if (!type) return type;
        // The single key's value has to be null, so {"A": 1} fails even when A is a known type.
        if (!entry.value().is_null()) return fail(json_read::invalid_type(entry.value(), "null"));
        return type;
    }
    return fail(json_read::invalid_type(value, "string or map"));
}

Result<std::optional<double>> question_value_field(const Json& value) { return json_read::optional_f64(value); }

Result<std::optional<QuestionType>> question_options_next(const Json& array, std::size_t position) {
    // A value that is not an array, or a position at or past its end, yields the empty outer
    // optional; for example, size 2 at position 2. An element that is present but bad is an error,
    // not "nothing".
    if (!array.is_array() || position >= array.size()) return std::optional<QuestionType>{};
    auto type = question_text_field(array[position]);
    if (!type) return fail(std::move(type.error()));
    return std::optional<QuestionType>{*type};
}

Result<std::optional<std::optional<double>>> question_array_next(const Json& array, std::size_t position) {
    // The outer optional empty means the array has ended. An inner optional that is empty means
    // the mark at that position was null.
    if (!array.is_array() || position >= array.size()) return std::optional<std::optional<double>>{};
    auto mark = question_value_field(array[position]);
    if (!mark) return fail(std::move(mark.error()));
    return std::optional<std::optional<double>>{*mark};
}

IdNameField id_name_field(std::string_view key) {
    // Keys are matched exactly; anything besides "id" and "name" maps to `other`.
    if (key == "id") return IdNameField::id;
    if (key == "name") return IdNameField::name;
    return IdNameField::other;
}

}  // namespace quorvex
