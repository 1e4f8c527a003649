// The records the whole host passes around (exams, questions, answers, students,
// sessions), how each is built from a row of its table, and the readers of the JSON
// lists kept inside columns. Plain values: no handle to the database, safe to copy
// between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "lib/error.hpp"
#include "lib/json_reader.hpp"

namespace quorvex {

enum class QuestionType {
    objective,
    theory,
    subjective,
    puzzle,
    pin_on_image,
    slider,
    categorize,
    match,
    true_or_false,
    poll,
};

enum class SessionStatus { not_started, in_progress, submitted, auto_submitted, abandoned };

// Handed in, by the student or by the clock: the script is final.
constexpr bool is_submitted(SessionStatus status) {
    return status == SessionStatus::submitted || status == SessionStatus::auto_submitted;
}

enum class SyncState { local, queued, synced, conflict };

// Every value in declaration order, for readers that list or look up the names.
inline constexpr std::array<QuestionType, 10> all_question_types{
    QuestionType::objective, QuestionType::theory,       QuestionType::subjective, QuestionType::puzzle,
    QuestionType::pin_on_image, QuestionType::slider,    QuestionType::categorize, QuestionType::match,
    QuestionType::true_or_false, QuestionType::poll,
};
inline constexpr std::array<SessionStatus, 5> all_session_statuses{
    SessionStatus::not_started, SessionStatus::in_progress, SessionStatus::submitted,
    SessionStatus::auto_submitted, SessionStatus::abandoned,
};
inline constexpr std::array<SyncState, 4> all_sync_states{
    SyncState::local, SyncState::queued, SyncState::synced, SyncState::conflict,
};

// The stored and sent text of each value ("pin_on_image", "auto_submitted", ...).
std::string_view to_text(QuestionType type);
std::string_view to_text(SessionStatus status);
std::string_view to_text(SyncState state);

// Exact, case-sensitive lookup; nothing when the text names no value.
std::optional<QuestionType> question_type_named(std::string_view text);

// Lenient readers of stored text: anything that is not exactly a value's text gives the
// first value, so a stray row never stops a read.
QuestionType question_type_from_text(std::string_view text);
SessionStatus session_status_from_text(std::string_view text);
SyncState sync_state_from_text(std::string_view text);

// The student application's exam template when none was stored.
std::string default_exam_template();

// The types the host grades itself, by option index.
bool is_gradable(QuestionType type);

struct ExamSubject {
    std::string id;
    std::string name;

    friend bool operator==(const ExamSubject&, const ExamSubject&) = default;
};

struct Option_ {
    std::string label;
    bool correct = false;
    std::optional<std::string> image;

    friend bool operator==(const Option_&, const Option_&) = default;
};

struct Question {
    std::string id;
    std::string questionId;
    std::string question;
    std::optional<std::string> questionImage;
    QuestionType type = QuestionType::objective;
    std::vector<Option_> options;  // an option's index is its position
    std::optional<double> mark;
    std::optional<std::string> questionSectionId;
    std::optional<std::string> questionSectionName;
    std::optional<std::string> questionSectionInstruction;

    friend bool operator==(const Question&, const Question&) = default;
};

struct Exam {
    std::string id;
    std::string name;
    std::string startDate;
    std::string endDate;
    std::int64_t duration = 0;  // minutes
    double totalMark = 0.0;
    double totalTheoryMark = 0.0;
    std::optional<std::string> pin;
    bool hasPin = false;
    std::optional<std::string> instruction;
    bool enabled = false;
    bool isOffline = false;
    bool isExternalExam = false;
    bool showScoreOnSubmission = false;
    bool showCorrections = false;
    bool scoreNotification = false;
    bool strictMode = false;
    std::int64_t maxWarningCount = 0;
    bool showCalculator = false;
    bool shuffleCBTQuestions = false;
    std::string subjectId;
    std::optional<ExamSubject> subject;
    std::string examGroupId;
    std::optional<std::string> examGroupName;
    std::string spaceId;
    std::string classGroupId;
    std::optional<std::string> classGroupName;
    std::int64_t questionCount = 0;
    std::optional<std::string> serverAnchorAt;
    std::optional<std::string> lastSyncedAt;
    std::string examTemplate;
    std::optional<std::string> questionsUpdatedAt;
    std::optional<std::string> downloadedAt;
    std::vector<Question> questions;

    friend bool operator==(const Exam&, const Exam&) = default;
};

struct Answer {
    std::string questionId;
    std::string answer;
    std::optional<bool> isCorrect;  // set by grading
    std::optional<double> score;    // set by grading
    std::vector<std::string> resources;

    friend bool operator==(const Answer&, const Answer&) = default;
};

// What one answer may hold (its question key, its text and its resources) and what a
// session's answers may hold in all, in bytes as they are stored: JSON strings, escapes and
// quotes counted, so what is counted is what every later save and start of the session
// carries. The student page sends a text area's text, and a long essay typed in an exam is a
// few KiB; all of a long exam's typing, a few tens of KiB. Larger answers can only be made up.
inline constexpr std::size_t max_answer_bytes = 64 * 1024;
inline constexpr std::size_t max_session_answer_bytes = 1024 * 1024;

std::size_t answer_bytes(const Answer& answer);
std::size_t answers_bytes(const std::vector<Answer>& answers);

struct Student {
    std::string id;
    std::optional<std::string> email;
    std::string username;
    std::string firstName;
    std::string lastName;
    std::optional<std::string> classId;
    std::optional<std::string> className;
    bool isPublic = false;
    bool approved = false;
    std::optional<std::string> profileImageUrl;

    friend bool operator==(const Student&, const Student&) = default;
};

struct ExamSession {
    std::string id;
    std::string examId;
    std::string studentId;
    std::string timeStarted;
    double timeLeft = 0.0;  // seconds
    std::optional<std::string> expectedEndTime;
    std::string lastSavedAt;
    SessionStatus status = SessionStatus::not_started;
    std::vector<Answer> answers;
    std::optional<double> totalScore;
    std::int64_t warningCount = 0;
    SyncState syncState = SyncState::local;
    std::optional<std::string> syncedAt;
    std::optional<std::string> serverSessionId;
    std::string createdAt;
    std::string updatedAt;

    friend bool operator==(const ExamSession&, const ExamSession&) = default;
};

// Row mappers. Columns are found by name regardless of ASCII case; the first column
// error fails the row. An unreadable subject name, options or answers column is not an
// error: the record simply goes without it.
Result<Exam> exam_from_row(const sql::Row& row);  // needs a subjectName column; no questions
Result<Question> question_from_row(const sql::Row& row);
Result<Student> student_from_row(const sql::Row& row);
Result<ExamSession> session_from_row(const sql::Row& row);

// One element of an options or answers list: an object, or an array of the values in
// field order. Shared with readers of request bodies and downloads.
Result<Option_> option_from_value(const Json& value);
Result<Answer> answer_from_value(const Json& value);

// Strict readers of a whole column text: only white space may surround the array, a
// repeated key is refused, and one bad element fails the whole list.
Result<std::vector<Option_>> options_from_json(std::string_view text);
Result<std::vector<Answer>> answers_from_json(std::string_view text);

}  // namespace quorvex
