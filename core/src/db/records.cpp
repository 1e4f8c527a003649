/*
 * Turns database rows and the JSON lists stored in columns into the plain records the host uses,
 * and turns enum values to and from their stored text. Each row mapper drives a ColumnReader
 * through the row's columns. It reads first the columns it must convert itself (options, answers,
 * type, status) and returns early if that first read fails, then chains the remaining columns and
 * lets finish report the first column error. JSON lists go through list_from_json, which parses
 * the text once and hands each array element to an element reader such as option_from_value or
 * answer_from_value. The enum readers share find_named, a scan over the all_* arrays that compares
 * each value's to_text form.
 */
#include "db/records.hpp"

#include <array>
#include <utility>

#include "db/rows.hpp"
#include "lib/json_writer.hpp"

namespace quorvex {
namespace {

// Scans the array in order, comparing each value's to_text with the text exactly and
// case-sensitively, and returns the first match. For example "poll" gives QuestionType::poll,
// while "Poll" or an empty text give nullopt. The lookup depends on every value in the array
// having a distinct to_text.
template <class E, std::size_t N>
std::optional<E> find_named(std::string_view text, const std::array<E, N>& values) {
    for (const E v : values)
        if (to_text(v) == text) return v;
    return std::nullopt;
}

// Only the parser's message is carried into the Error; nothing else from the JsonParseError is
// kept.
Error parse_failure(JsonParseError e) { return Error(std::move(e.message)); }

// Element by element, never holding the list twice: a session's answers may run to
// megabytes and are read on every save. The first element that cannot be read fails the
// list, once the text has parsed.
template <class T, class F>
Result<std::vector<T>> list_from_json(std::string_view text, F element) {
    std::vector<T> out;
    // Holds the first element error. Once it is set, the callback skips every later element, so
    // out stops at the element before the fault while parsing still runs to the end of the text.
    std::optional<Error> fault;
    ParseOptions options;
    options.stream = ParseOptions::Stream{{}, 0, [&](Json&& value) {
                                              if (fault) return true;
                                              auto read = element(value);
                                              if (read)
                                                  out.push_back(std::move(*read));
                                              else
                                                  fault = std::move(read.error());
                                              return true;
                                          },
                                          true};
    // The checks below run in a fixed order. Text that does not parse reports the parse error even
    // if an element already failed, and a top level that is not an array reports a type error. An
    // element fault is returned only for well-formed array text.
    auto parsed = parse_json(text, options);
    if (!parsed) return fail(parse_failure(std::move(parsed.error())));
    if (!parsed->is_array()) return fail(json_read::invalid_type(*parsed, json_read::expect_list));
    if (fault) return fail(std::move(*fault));
    // On success out holds the elements in the order they appear in the text; an empty array gives
    // an empty vector.
    return out;
}

}  // namespace

// Each case returns the exact text stored in columns and matched by find_named, so renaming one
// stops rows written with the old text from being recognised.
std::string_view to_text(QuestionType type) {
    switch (type) {
        case QuestionType::objective: return "objective";
        case QuestionType::theory: return "theory";
        case QuestionType::subjective: return "subjective";
        case QuestionType::puzzle: return "puzzle";
        case QuestionType::pin_on_image: return "pin_on_image";
        case QuestionType::slider: return "slider";
        case QuestionType::categorize: return "categorize";
        case QuestionType::match: return "match";
        case QuestionType::true_or_false: return "true_or_false";
        case QuestionType::poll: return "poll";
    }
    // Reached only by a value outside the enumerators, such as one made by casting an integer. It
    // falls back to the first value's text, the same default the lenient reader applies.
    return "objective";
}

std::string_view to_text(SessionStatus status) {
    switch (status) {
        case SessionStatus::not_started: return "not_started";
        case SessionStatus::in_progress: return "in_progress";
        case SessionStatus::submitted: return "submitted";
        case SessionStatus::auto_submitted: return "auto_submitted";
        case SessionStatus::abandoned: return "abandoned";
    }
    // Same fallback as above: the first value, not_started.
    return "not_started";
}

std::string_view to_text(SyncState state) {
    switch (state) {
        case SyncState::local: return "local";
        case SyncState::queued: return "queued";
        case SyncState::synced: return "synced";
        case SyncState::conflict: return "conflict";
    }
    // Same fallback as above: the first value, local.
    return "local";
}

// Unlike question_type_from_text, this lets the caller tell an unknown type apart from objective.
std::optional<QuestionType> question_type_named(std::string_view text) {
    return find_named(text, all_question_types);
}

// Unknown or empty text becomes objective, so a row with an unrecognised type is read as an
// objective question and counts as gradable.
QuestionType question_type_from_text(std::string_view text) {
    return question_type_named(text).value_or(QuestionType::objective);
}

// Goes straight to find_named. For instance "Submitted" with a capital gives not_started, so
// is_submitted is false for it.
SessionStatus session_status_from_text(std::string_view text) {
    return find_named(text, all_session_statuses).value_or(SessionStatus::not_started);
}

SyncState sync_state_from_text(std::string_view text) {
    return find_named(text, all_sync_states).value_or(SyncState::local);
}

// Builds a fresh string on each call; exam_from_row uses it when examTemplate is NULL.
std::string default_exam_template() { return "classic"; }

// Only objective, true_or_false and poll count; every other type, including theory and subjective,
// gives false.
bool is_gradable(QuestionType type) {
    return type == QuestionType::objective || type == QuestionType::true_or_false || type == QuestionType::poll;
}

Result<Exam> exam_from_row(const sql::Row& row) {
    Exam e;
    ColumnReader r(row);
    r.text("subjectId", e.subjectId);
    // subjectId is read first because the subject record below copies it. If that read fails,
    // finish returns the error before any later column is read.
    if (r.failed()) return r.finish(std::move(e));

    // The joined name is missing when the subject row is; that only means no subject.
    if (auto name = row.optional_text("subjectName"); name && *name)
        e.subject = ExamSubject{e.subjectId, std::move(**name)};

    // Read into a separate optional so that NULL can be told apart from an empty string.
    std::optional<std::string> exam_template;
    r.text("id", e.id)
        .text("name", e.name)
        .text("startDate", e.startDate)
        .text("endDate", e.endDate)
        .integer("duration", e.duration)
        .real("totalMark", e.totalMark)
        .real("totalTheoryMark", e.totalTheoryMark)
        .optional_text("pin", e.pin)
        .boolean("hasPin", e.hasPin)
        .optional_text("instruction", e.instruction)
        .boolean("enabled", e.enabled)
        .boolean("isOffline", e.isOffline)
        .boolean("isExternalExam", e.isExternalExam)
        .boolean("showScoreOnSubmission", e.showScoreOnSubmission)
        .boolean("showCorrections", e.showCorrections)
        .boolean("scoreNotification", e.scoreNotification)
        .boolean("strictMode", e.strictMode)
        .integer("maxWarningCount", e.maxWarningCount)
        .boolean("showCalculator", e.showCalculator)
        .boolean("shuffleCBTQuestions", e.shuffleCBTQuestions)
        .text("examGroupId", e.examGroupId)
        .optional_text("examGroupName", e.examGroupName)
        .text("spaceId", e.spaceId)
        .text("classGroupId", e.classGroupId)
        .optional_text("classGroupName", e.classGroupName)
        .integer("questionCount", e.questionCount)
        .optional_text("serverAnchorAt", e.serverAnchorAt)
        .optional_text("lastSyncedAt", e.lastSyncedAt)
        .optional_text("examTemplate", exam_template)
        .optional_text("questionsUpdatedAt", e.questionsUpdatedAt)
        .optional_text("downloadedAt", e.downloadedAt);
    // Only NULL takes the default; an empty template is kept as stored.
    e.examTemplate = exam_template ? std::move(*exam_template) : default_exam_template();
    // finish yields the exam or the first error any chained read hit. questions stays empty here;
    // exam_by_id_query fills it.
    return r.finish(std::move(e));
}

Result<Question> question_from_row(const sql::Row& row) {
    Question q;
    ColumnReader r(row);

    // options is read before everything else so that its failure ends the row early; a NULL column
    // leaves the question with no options.
    std::optional<std::string> options;
    r.optional_text("options", options);
    if (r.failed()) return r.finish(std::move(q));
    // A damaged options column costs the question its options, not the whole exam.
    if (options)
        if (auto list = options_from_json(*options)) q.options = std::move(*list);

    // If the type column cannot be read, the empty text maps to objective, but the reader has
    // failed and finish still reports the error.
    std::string type;
    r.text("type", type);
    q.type = question_type_from_text(type);

    r.text("id", q.id)
        .text("questionId", q.questionId)
        .text("question", q.question)
        .optional_text("questionImage", q.questionImage)
        .optional_real("mark", q.mark)
        .optional_text("questionSectionId", q.questionSectionId)
        .optional_text("questionSectionName", q.questionSectionName)
        .optional_text("questionSectionInstruction", q.questionSectionInstruction);
    // The result keeps whatever options were parsed above, even when later columns are fine but
    // the options text was not.
    return r.finish(std::move(q));
}

Result<Student> student_from_row(const sql::Row& row) {
    Student s;
    ColumnReader r(row);
    // email, classId, className and profileImageUrl may be NULL; every other column must be
    // readable.
    r.text("id", s.id)
        .optional_text("email", s.email)
        .text("username", s.username)
        .text("firstName", s.firstName)
        .text("lastName", s.lastName)
        .optional_text("classId", s.classId)
        .optional_text("className", s.className)
        .boolean("isPublic", s.isPublic)
        .boolean("approved", s.approved)
        .optional_text("profileImageUrl", s.profileImageUrl);
    return r.finish(std::move(s));
}

Result<ExamSession> session_from_row(const sql::Row& row) {
    ExamSession s;
    ColumnReader r(row);

    // answers is read as required text, so NULL fails the row, whereas text that is not a valid
    // answers list only leaves s.answers empty.
    std::string answers;
    r.text("answers", answers);
    if (r.failed()) return r.finish(std::move(s));
    if (auto list = answers_from_json(answers)) s.answers = std::move(*list);

    // Both are mapped leniently: unknown text gives not_started and local, so a stray value never
    // fails the row, though a column that cannot be read still does.
    std::string status, sync_state;
    r.text("status", status).text("syncState", sync_state);
    s.status = session_status_from_text(status);
    s.syncState = sync_state_from_text(sync_state);

    r.text("id", s.id)
        .text("examId", s.examId)
        .text("studentId", s.studentId)
        .text("timeStarted", s.timeStarted)
        .real("timeLeft", s.timeLeft)
        .optional_text("expectedEndTime", s.expectedEndTime)
        .text("lastSavedAt", s.lastSavedAt)
        .optional_real("totalScore", s.totalScore)
        .integer("warningCount", s.warningCount)
        .optional_text("syncedAt", s.syncedAt)
        .optional_text("serverSessionId", s.serverSessionId)
        .text("createdAt", s.createdAt)
        .text("updatedAt", s.updatedAt);
    return r.finish(std::move(s));
}

Result<Option_> option_from_value(const Json& value) {
    Option_ o;
    // The order of entries sets each value's position when an option arrives as an array: label,
    // correct, image. Only label is flagged true, and each lambda writes into o, captured by
    // reference.
    const std::array<json_read::Field, 3> fields{{
        {"label", true,
         [&](const Json& v) -> Result<void> {
             auto s = json_read::string(v);
             if (!s) return fail(std::move(s.error()));
             o.label = std::move(*s);
             return ok();
         }},
        {"correct", false,
         [&](const Json& v) -> Result<void> {
             auto b = json_read::boolean(v);
             if (!b) return fail(std::move(b.error()));
             o.correct = *b;
             return ok();
         }},
        {"image", false,
         [&](const Json& v) -> Result<void> {
             auto s = json_read::optional_string(v);
             if (!s) return fail(std::move(s.error()));
             o.image = std::move(*s);
             return ok();
         }},
    }};
    // record drives the lambdas above, and the first field or shape error becomes the option's
    // error. o is returned only when record succeeds.
    if (auto r = json_read::record(value, "option", fields); !r) return fail(std::move(r.error()));
    return o;
}

Result<Answer> answer_from_value(const Json& value) {
    Answer a;
    // In the array form the order is questionId, answer, isCorrect, score, resources; questionId
    // and answer are the two fields flagged true.
    const std::array<json_read::Field, 5> fields{{
        {"questionId", true,
         [&](const Json& v) -> Result<void> {
             auto s = json_read::string(v);
             if (!s) return fail(std::move(s.error()));
             a.questionId = std::move(*s);
             return ok();
         }},
        {"answer", true,
         [&](const Json& v) -> Result<void> {
             auto s = json_read::string(v);
             if (!s) return fail(std::move(s.error()));
             a.answer = std::move(*s);
             return ok();
         }},
        {"isCorrect", false,
         [&](const Json& v) -> Result<void> {
             // optional_boolean accepts null, which leaves isCorrect empty.
             auto b = json_read::optional_boolean(v);
             if (!b) return fail(std::move(b.error()));
             a.isCorrect = *b;
             return ok();
         }},
        {"score", false,
         [&](const Json& v) -> Result<void> {
             auto d = json_read::optional_f64(v);
             if (!d) return fail(std::move(d.error()));
             a.score = *d;
             return ok();
         }},
        {"resources", false,
         [&](const Json& v) -> Result<void> {
             auto list = json_read::string_list(v);
             if (!list) return fail(std::move(list.error()));
             a.resources = std::move(*list);
             return ok();
         }},
    }};
    if (auto r = json_read::record(value, "answer", fields); !r) return fail(std::move(r.error()));
    return a;
}

// question_from_row ignores a failed result here instead of failing the row.
Result<std::vector<Option_>> options_from_json(std::string_view text) {
    return list_from_json<Option_>(text, option_from_value);
}

// session_from_row uses this the same way: a failed list leaves the session with no answers.
Result<std::vector<Answer>> answers_from_json(std::string_view text) {
    return list_from_json<Answer>(text, answer_from_value);
}

// Counts only the question key, the text and each resource as JSON strings, plus one byte per
// resource; isCorrect and score add nothing. Two resources therefore add their two string lengths
// plus 2.
std::size_t answer_bytes(const Answer& answer) {
    std::size_t bytes = json_string_length(answer.questionId) + json_string_length(answer.answer);
    for (const std::string& resource : answer.resources) bytes += json_string_length(resource) + 1;
    return bytes;
}

std::size_t answers_bytes(const std::vector<Answer>& answers) {
    // Sums answer_bytes over every answer; an empty list gives 0.
    std::size_t bytes = 0;
    for (const Answer& a : answers) bytes += answer_bytes(a);
    return bytes;
}

}  // namespace quorvex
