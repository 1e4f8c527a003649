/*
 * Builds one session's correction as JSON. session_correction loads the session, then its exam,
 * then the student, awaiting each in turn, and answers null when the session or the exam is not
 * stored. build_corrections pairs each exam question with a stored answer. write_corrections_json
 * writes that list under "items", next to the session, student and exam fields.
 */
#include "admin/correction.hpp"

#include <utility>

#include "admin/submissions.hpp"
#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

constexpr std::string_view student_by_id_sql = "SELECT * FROM Student WHERE id = ?1";

// Runs student_by_id_query as a Db read job, with the id moved into the job's own capture.
asio::awaitable<Result<std::optional<Student>>> read_student(const Db& db, std::string student_id) {
    return db.read([id = std::move(student_id)](sql::Connection& c) { return student_by_id_query(c, id); });
}

}  // namespace

Result<std::optional<Student>> student_by_id_query(sql::Connection& conn, const std::string& student_id) {
    auto stmt = conn.prepare_cached(student_by_id_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, student_id);
    // An id with no Student row gives an empty optional rather than an error; session_correction
    // then shows the fixed unknown-student name.
    return first_row(*stmt, student_from_row);
}

std::vector<CorrectionItem> build_corrections(const std::vector<Question>& questions,
                                              const std::vector<Answer>& answers) {
    std::vector<CorrectionItem> items;
    items.reserve(questions.size());
    for (const auto& q : questions) {
        // The three empty fields are studentAnswer, isCorrect and score, which stay empty when no
        // answer matches; the mark always comes from the question.
        CorrectionItem item{q.questionId, q.question, q.questionImage, q.type, q.options, {}, {}, {}, q.mark};
        for (const auto& a : answers) {
            // An answer counts when it is keyed by the question's questionId or by its row id. The
            // break keeps the first match, so a later duplicate answer for the same question is
            // never shown.
            if (a.questionId != q.questionId && a.questionId != q.id) continue;
            item.studentAnswer = a.answer;
            item.isCorrect = a.isCorrect;
            item.score = a.score;
            break;
        }
        items.push_back(std::move(item));
    }
    return items;
}

void write_corrections_json(JsonWriter& w, const std::vector<CorrectionItem>& items) {
    w.key("items").begin_array();
    for (const auto& item : items) {
        w.begin_object();
        w.key("questionId").string(item.questionId);
        w.key("question").string(item.question);
        w.key("questionImage").string_or_null(item.questionImage);
        write_question_type(w, item.type);
        w.key("options");
        write_options(w, item.options);
        w.key("studentAnswer").string(item.studentAnswer);
        w.key("isCorrect").boolean_or_null(item.isCorrect);
        w.key("score").real_or_null(item.score);
        w.key("mark").real_or_null(item.mark);
        w.end_object();
    }
    w.end_array();
}

asio::awaitable<CommandResult> session_correction(std::shared_ptr<Shell> shell, std::string session_id) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    const Db& db = (*host)->db;

    auto session_op = load_session(db, std::move(session_id));
    auto session = co_await std::move(session_op);
    if (!session) co_return fail(std::move(session.error()));
    if (!*session) co_return JsonAnswer::null();

    auto exam_op = load_exam(db, (*session)->examId);
    auto exam = co_await std::move(exam_op);
    if (!exam) co_return fail(std::move(exam.error()));
    if (!*exam) co_return JsonAnswer::null();

    auto student_op = read_student(db, (*session)->studentId);
    auto student = co_await std::move(student_op);
    if (!student) co_return fail(std::move(student.error()));

    const ExamSession& s = **session;
    const Exam& e = **exam;
    JsonWriter w;
    w.begin_object();
    w.key("sessionId").string(s.id);
    // A missing student does not fail the command: the name becomes the fixed text and className
    // becomes null. A failed read of the student still fails it above.
    w.key("studentName").string(*student ? (*student)->firstName + " " + (*student)->lastName
                                         : std::string(unknown_student_text));
    w.key("className").string_or_null(*student ? (*student)->className : std::nullopt);
    w.key("examName").string(e.name);
    w.key("totalScore").real_or_null(s.totalScore);
    w.key("totalMark").real(e.totalMark);
    write_session_status(w, s.status);
    // Items follow the exam's question order, whatever order the answers were stored in.
    write_corrections_json(w, build_corrections(e.questions, s.answers));
    w.end_object();
    co_return JsonAnswer::written(w.take());
}

}  // namespace quorvex::admin
