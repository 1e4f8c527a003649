/*
 * Builds field tables that read cloud JSON into records. Each Field pairs a key and a required
 * flag with a setter that writes into a caller's variable. read::object rejects non-objects and
 * passes the table to json_read::record. read_record creates a fresh record, builds a table of
 * references into it, runs the read and returns the record, and each read_* function below lists
 * the keys of one record type. Setters write only after their value reads successfully.
 */
#include "cloud/records.hpp"

#include <array>

#include "db/exam_reader.hpp"

namespace quorvex::cloud {
namespace read {

// A non-object fails with a type error that carries the given name, such as "struct Space".
Result<void> object(const Json& value, std::string_view name, std::span<const Field> fields) {
    if (!value.is_object()) return fail(json_read::invalid_type(value, name));
    return json_read::record(value, name, fields);
}

// out changes only after the value reads as a string; a failed read leaves it as it was.
Field text(std::string_view key, std::string& out, bool required) {
    return {key, required, [&out](const Json& v) -> Result<void> {
                auto s = json_read::string(v);
                if (!s) return fail(std::move(s.error()));
                out = std::move(*s);
                return ok();
            }};
}

Field optional_text(std::string_view key, std::optional<std::string>& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto s = json_read::optional_string(v);
                if (!s) return fail(std::move(s.error()));
                out = std::move(*s);
                return ok();
            }};
}

Field flag(std::string_view key, bool& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto b = json_read::boolean(v);
                if (!b) return fail(std::move(b.error()));
                out = *b;
                return ok();
            }};
}

// null becomes 0 only when null_is_zero is set; otherwise null goes to json_read::i64 like any
// other value.
Field integer(std::string_view key, std::int64_t& out, bool null_is_zero) {
    return {key, false, [&out, null_is_zero](const Json& v) -> Result<void> {
                if (v.is_null() && null_is_zero) {
                    out = 0;
                    return ok();
                }
                auto n = json_read::i64(v);
                if (!n) return fail(std::move(n.error()));
                out = *n;
                return ok();
            }};
}

Field real(std::string_view key, double& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto n = json_read::f64(v);
                if (!n) return fail(std::move(n.error()));
                out = *n;
                return ok();
            }};
}

Field optional_real(std::string_view key, std::optional<double>& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto n = json_read::optional_f64(v);
                if (!n) return fail(std::move(n.error()));
                out = *n;
                return ok();
            }};
}

// With null_is_empty, null leaves out untouched, which is empty for a fresh record; otherwise null
// goes to string_list.
Field text_list(std::string_view key, std::vector<std::string>& out, bool null_is_empty) {
    return {key, false, [&out, null_is_empty](const Json& v) -> Result<void> {
                if (v.is_null() && null_is_empty) return ok();
                auto items = json_read::string_list(v);
                if (!items) return fail(std::move(items.error()));
                out = std::move(*items);
                return ok();
            }};
}

}  // namespace read

namespace {

// Reads `value` into a fresh record through the table `fields(record)` gives.
template <class T, class Fields>
Result<T> read_record(const Json& value, std::string_view name, Fields fields) {
    // Value-initialised, so fields whose keys are absent keep their defaults.
    T record{};
    // The table holds references into record, so it is used only while record is still this local.
    const auto table = fields(record);
    if (auto r = read::object(value, name, table); !r) return fail(std::move(r.error()));
    return record;
}

}  // namespace

Result<NamedRef> read_named_ref(const Json& v) {
    return read_record<NamedRef>(v, "struct NamedRef", [](NamedRef& r) {
        return std::array{read::text("id", r.id, true), read::text("name", r.name, true)};
    });
}

Result<RawClass> read_raw_class(const Json& v) {
    return read_record<RawClass>(v, "struct RawClass", [](RawClass& r) {
        return std::array{read::optional_text("id", r.id), read::optional_record("classGroup", r.classGroup, read_named_ref)};
    });
}

Result<LoginResult> read_login_result(const Json& v) {
    return read_record<LoginResult>(v, "struct LoginResult", [](LoginResult& r) {
        return std::array{read::text("token", r.token, true), read::flag("isVerified", r.isVerified)};
    });
}

Result<Space> read_space(const Json& v) {
    return read_record<Space>(v, "struct Space", [](Space& r) {
        return std::array{read::text("id", r.id, true),
                          read::text("name", r.name, true),
                          read::optional_text("alias", r.alias),
                          read::optional_text("logo", r.logo),
                          read::optional_text("currentSpaceSessionId", r.currentSpaceSessionId),
                          read::optional_text("currentSpaceTermId", r.currentSpaceTermId)};
    });
}

Result<RawClassNamed> read_raw_class_named(const Json& v) {
    return read_record<RawClassNamed>(v, "struct RawClassNamed", [](RawClassNamed& r) {
        return std::array{read::text("id", r.id, true), read::text("name", r.name)};
    });
}

Result<RawClassGroup> read_raw_class_group(const Json& v) {
    return read_record<RawClassGroup>(v, "struct RawClassGroup", [](RawClassGroup& r) {
        // Here a null class list reads as empty.
        return std::array{read::text("name", r.name),
                          read::list("classes", r.classes, read_raw_class_named, /*null_is_empty=*/true)};
    });
}

Result<RawExamGroup> read_raw_exam_group(const Json& v) {
    return read_record<RawExamGroup>(v, "struct RawExamGroup", [](RawExamGroup& r) {
        // examIds may not be null: null_is_empty is false.
        return std::array{read::text("id", r.id, true), read::text("name", r.name, true),
                          read::flag("groupEnabled", r.groupEnabled), read::optional_text("description", r.description),
                          read::text_list("examIds", r.examIds, /*null_is_empty=*/false)};
    });
}

Result<RawExamSummary> read_raw_exam_summary(const Json& v) {
    return read_record<RawExamSummary>(v, "struct RawExamSummary", [](RawExamSummary& r) {
        return std::array{read::text("id", r.id, true),
                          read::text("name", r.name, true),
                          read::optional_record("subject", r.subject, read_named_ref),
                          read::optional_text("startDate", r.startDate),
                          read::optional_text("endDate", r.endDate),
                          read::integer("duration", r.duration, /*null_is_zero=*/true),
                          read::integer("questionCount", r.questionCount, /*null_is_zero=*/true),
                          read::real("totalMark", r.totalMark),
                          read::flag("isOffline", r.isOffline),
                          read::flag("enabled", r.enabled),
                          read::text("examGroupId", r.examGroupId),
                          read::list("classes", r.classes, read_raw_class, /*null_is_empty=*/false),
                          read::optional_text("questionsUpdatedAt", r.questionsUpdatedAt),
                          read::text_list("questionIds", r.questionIds, /*null_is_empty=*/false)};
    });
}

Result<RawSection> read_raw_section(const Json& v) {
    return read_record<RawSection>(v, "struct RawSection", [](RawSection& r) {
        return std::array{read::optional_text("id", r.id), read::optional_text("name", r.name),
                          read::optional_text("instruction", r.instruction)};
    });
}

Result<RawExamAssets> read_raw_exam_assets(const Json& v) {
    return read_record<RawExamAssets>(v, "struct RawExamAssets", [](RawExamAssets& r) {
        return std::array{read::text_list("examTemplates", r.examTemplates, /*null_is_empty=*/false)};
    });
}

namespace {

// The only required non-text field in this file: a question must carry a type.
read::Field question_type(std::string_view key, QuestionType& out) {
    return {key, true, [&out](const Json& v) -> Result<void> {
                // Strings only: the stored form's {name: null} map is not the cloud's.
                if (!v.is_string()) return fail(json_read::invalid_type(v, "a question type name"));
                auto t = question_text_field(v);
                if (!t) return fail(std::move(t.error()));
                out = *t;
                return ok();
            }};
}

read::Field options(std::string_view key, std::vector<Option_>& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                // Null options leave the list empty; any other value must parse through
                // options_from_value.
                if (v.is_null()) return ok();
                auto items = options_from_value(v);
                if (!items) return fail(std::move(items.error()));
                out = std::move(*items);
                return ok();
            }};
}

}  // namespace

Result<RawQuestion> read_raw_question(const Json& v) {
    return read_record<RawQuestion>(v, "struct RawQuestion", [](RawQuestion& r) {
        return std::array{read::text("id", r.id, true),
                          read::text("question", r.question, true),
                          read::optional_text("questionImage", r.questionImage),
                          question_type("type", r.type),
                          read::optional_real("mark", r.mark),
                          options("options", r.options),
                          read::optional_record("questionSection", r.questionSection, read_raw_section)};
    });
}

Result<RawExam> read_raw_exam(const Json& v) {
    return read_record<RawExam>(v, "struct RawExam", [](RawExam& r) {
        return std::array{read::text("id", r.id, true),
                          read::text("name", r.name, true),
                          read::optional_text("startDate", r.startDate),
                          read::optional_text("endDate", r.endDate),
                          read::integer("duration", r.duration, /*null_is_zero=*/true),
                          read::real("totalMark", r.totalMark),
                          read::real("totalTheoryMark", r.totalTheoryMark),
                          read::optional_text("pin", r.pin),
                          read::flag("hasPin", r.hasPin),
                          read::optional_text("instruction", r.instruction),
                          read::flag("enabled", r.enabled),
                          read::flag("isOffline", r.isOffline),
                          read::flag("showScoreOnSubmission", r.showScoreOnSubmission),
                          read::flag("showCorrections", r.showCorrections),
                          read::flag("scoreNotification", r.scoreNotification),
                          read::flag("strictMode", r.strictMode),
                          read::integer("maxWarningCount", r.maxWarningCount, /*null_is_zero=*/true),
                          read::flag("showCalculator", r.showCalculator),
                          read::flag("shuffleCBTQuestions", r.shuffleCBTQuestions),
                          read::text("subjectId", r.subjectId),
                          read::optional_record("subject", r.subject, read_named_ref),
                          read::text("examGroupId", r.examGroupId),
                          read::list("classes", r.classes, read_raw_class, /*null_is_empty=*/false),
                          read::integer("questionCount", r.questionCount, /*null_is_zero=*/true),
                          read::list("questions", r.questions, read_raw_question, /*null_is_empty=*/false),
                          read::optional_record("assets", r.assets, read_raw_exam_assets),
                          read::optional_text("questionsUpdatedAt", r.questionsUpdatedAt)};
    });
}

Result<Student> read_cloud_student(const Json& v) {
    Student s;
    // Set before reading, so a student without an "approved" key stays approved, while an explicit
    // value overwrites it.
    s.approved = true;
    // Either key fills the same field; the second one met is a repeat of profileImageUrl.
    bool picture_met = false;
    // Shared by both keys, so the second key met fails as a duplicate even when the first carried
    // null.
    auto picture = [&](const Json& value) -> Result<void> {
        if (picture_met) return fail(json_read::duplicate_field("profileImageUrl"));
        picture_met = true;
        auto p = json_read::optional_string(value);
        if (!p) return fail(std::move(p.error()));
        s.profileImageUrl = std::move(*p);
        return ok();
    };
    const std::array fields{read::text("id", s.id, true),
                            read::optional_text("email", s.email),
                            read::text("username", s.username, true),
                            read::text("firstName", s.firstName, true),
                            read::text("lastName", s.lastName, true),
                            read::optional_text("classId", s.classId),
                            read::optional_text("className", s.className),
                            read::flag("isPublic", s.isPublic),
                            read::flag("approved", s.approved),
                            read::Field{"profileImageUrl", false, picture},
                            read::Field{"profilePicture", false, picture}};
    // Built by hand rather than through read_record because approved is preset and picture_met is
    // state shared between two fields.
    if (auto r = read::object(v, "struct Student", fields); !r) return fail(std::move(r.error()));
    return s;
}

// Here a null eligibleStudents list reads as empty.
Result<RawDownload> read_raw_download(const Json& v) {
    return read_record<RawDownload>(v, "struct RawDownload", [](RawDownload& r) {
        return std::array{read::Field{"exam", true,
                                      [&r](const Json& value) -> Result<void> {
                                          auto e = read_raw_exam(value);
                                          if (!e) return fail(std::move(e.error()));
                                          r.exam = std::move(*e);
                                          return ok();
                                      }},
                          read::list("eligibleStudents", r.eligibleStudents, read_cloud_student,
                                     /*null_is_empty=*/true)};
    });
}

// Unlike RawDownload, the exam is read in its stored form by exam_from_json, and a null students
// list is not read as empty.
Result<DownloadedExam> read_downloaded_exam(const Json& v) {
    return read_record<DownloadedExam>(v, "struct DownloadedExam", [](DownloadedExam& r) {
        return std::array{read::Field{"exam", true,
                                      [&r](const Json& value) -> Result<void> {
                                          auto e = exam_from_json(value);
                                          if (!e) return fail(std::move(e.error()));
                                          r.exam = std::move(*e);
                                          return ok();
                                      }},
                          read::list("students", r.students, read_cloud_student, /*null_is_empty=*/false)};
    });
}

}  // namespace quorvex::cloud
