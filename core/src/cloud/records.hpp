// The cloud's reply records and the one way they are read: from a JSON object, keys
// compared exactly and visited in byte order, unknown keys skipped, the first value that
// does not fit its kind failing the whole read, required keys checked last, every other
// key taking its default. Each record is described by a table of fields; the field makers
// below fix what an absent key and a null give for each kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.hpp"
#include "lib/error.hpp"
#include "lib/json_reader.hpp"

namespace quorvex::cloud {

namespace read {

using json_read::Field;

// A record is an object and nothing else: null, a list or a scalar fails.
Result<void> object(const Json& value, std::string_view name, std::span<const Field> fields);

// Required texts fail when absent; every kind but the optional ones fails on null.
Field text(std::string_view key, std::string& out, bool required = false);
Field optional_text(std::string_view key, std::optional<std::string>& out);  // null is absent
Field flag(std::string_view key, bool& out);
// Numbers without fraction or exponent within 64 bits; null reads 0 when `null_is_zero`.
Field integer(std::string_view key, std::int64_t& out, bool null_is_zero);
Field real(std::string_view key, double& out);
Field optional_real(std::string_view key, std::optional<double>& out);
Field text_list(std::string_view key, std::vector<std::string>& out, bool null_is_empty);

template <class T, class F>
Field list(std::string_view key, std::vector<T>& out, F element, bool null_is_empty) {
    return {key, false, [&out, element, null_is_empty](const Json& v) -> Result<void> {
                if (v.is_null() && null_is_empty) return ok();
                auto items = json_read::list<T>(v, element);
                if (!items) return fail(std::move(items.error()));
                out = std::move(*items);
                return ok();
            }};
}

// A nested record that may be absent; null reads as absent.
template <class T, class F>
Field optional_record(std::string_view key, std::optional<T>& out, F reader) {
    return {key, false, [&out, reader](const Json& v) -> Result<void> {
                if (v.is_null()) return ok();
                auto r = reader(v);
                if (!r) return fail(std::move(r.error()));
                out = std::move(*r);
                return ok();
            }};
}

}  // namespace read

struct NamedRef {
    std::string id;
    std::string name;
    friend bool operator==(const NamedRef&, const NamedRef&) = default;
};

struct RawClass {
    std::optional<std::string> id;
    std::optional<NamedRef> classGroup;
};

struct LoginResult {
    std::string token;
    bool isVerified = false;
};

struct Space {
    std::string id;
    std::string name;
    std::optional<std::string> alias;
    std::optional<std::string> logo;
    std::optional<std::string> currentSpaceSessionId;
    std::optional<std::string> currentSpaceTermId;
};

struct RawClassNamed {
    std::string id;
    std::string name;
};

struct RawClassGroup {
    std::string name;
    std::vector<RawClassNamed> classes;
};

struct RawExamGroup {
    std::string id;
    std::string name;
    bool groupEnabled = false;
    std::optional<std::string> description;
    std::vector<std::string> examIds;
};

struct RawExamSummary {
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
    std::vector<RawClass> classes;
    std::optional<std::string> questionsUpdatedAt;
    std::vector<std::string> questionIds;
};

Result<NamedRef> read_named_ref(const Json& v);
Result<RawClass> read_raw_class(const Json& v);
Result<LoginResult> read_login_result(const Json& v);
Result<Space> read_space(const Json& v);
Result<RawClassNamed> read_raw_class_named(const Json& v);
Result<RawClassGroup> read_raw_class_group(const Json& v);
Result<RawExamGroup> read_raw_exam_group(const Json& v);
Result<RawExamSummary> read_raw_exam_summary(const Json& v);

struct RawSection {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> instruction;
};

struct RawExamAssets {
    std::vector<std::string> examTemplates;
};

struct RawQuestion {
    std::string id;
    std::string question;
    std::optional<std::string> questionImage;
    QuestionType type = QuestionType::objective;
    std::optional<double> mark;
    std::vector<Option_> options;
    std::optional<RawSection> questionSection;
};

struct RawExam {
    std::string id;
    std::string name;
    std::optional<std::string> startDate;
    std::optional<std::string> endDate;
    std::int64_t duration = 0;
    double totalMark = 0;
    double totalTheoryMark = 0;
    std::optional<std::string> pin;
    bool hasPin = false;
    std::optional<std::string> instruction;
    bool enabled = true;
    bool isOffline = true;
    bool showScoreOnSubmission = false;
    bool showCorrections = false;
    bool scoreNotification = false;
    bool strictMode = false;
    std::int64_t maxWarningCount = 0;
    bool showCalculator = false;
    bool shuffleCBTQuestions = false;
    std::string subjectId;
    std::optional<NamedRef> subject;
    std::string examGroupId;
    std::vector<RawClass> classes;
    std::int64_t questionCount = 0;
    std::vector<RawQuestion> questions;
    std::optional<RawExamAssets> assets;
    std::optional<std::string> questionsUpdatedAt;
};

struct RawDownload {
    RawExam exam;
    std::vector<Student> eligibleStudents;
};

// A question-bank draw, already in the stored exam's form.
struct DownloadedExam {
    Exam exam;
    std::vector<Student> students;
};

Result<RawSection> read_raw_section(const Json& v);
Result<RawExamAssets> read_raw_exam_assets(const Json& v);
Result<RawQuestion> read_raw_question(const Json& v);
Result<RawExam> read_raw_exam(const Json& v);
// The cloud's student: "profilePicture" is read into profileImageUrl; both keys fail.
Result<Student> read_cloud_student(const Json& v);
Result<RawDownload> read_raw_download(const Json& v);
Result<DownloadedExam> read_downloaded_exam(const Json& v);

}  // namespace quorvex::cloud
