/*
 * Holds the SQL the host runs against the exam database and the functions that bind, run and map
 * each statement. Read queries prepare a statement, bind the key and pass rows to the mappers from
 * records.hpp through first_row, all_rows or only_row. The loaders wrap some of these queries in
 * Db::read so coroutines can await them. Writer jobs take a Connection directly, stamp rows with
 * now_text, and return a result value or the error from prepare or run. A session row is created
 * once per exam and student, its answers are later rewritten as one JSON text, and AnswerJournal
 * entries are inserted unapplied and marked applied afterwards.
 */
#include "db/repo.hpp"

#include <string_view>
#include <utility>

#include "db/json_forms.hpp"
#include "lib/timestamp.hpp"

namespace quorvex {
namespace {

constexpr std::string_view student_by_username_sql = "SELECT * FROM Student WHERE username = ?1";

// The LEFT JOIN keeps an exam whose subject row is missing, with subjectName NULL, and
// exam_from_row requires that column to be present either way.
constexpr std::string_view exam_by_id_sql =
    "SELECT e.*, s.name AS subjectName FROM OfflineExam e\n"
    "                     LEFT JOIN Subject s ON s.id = e.subjectId\n"
    "                     WHERE e.id = ?1";

constexpr std::string_view questions_of_exam_sql = "SELECT * FROM OfflineExamQuestion WHERE examId = ?1";

constexpr std::string_view session_by_id_sql = "SELECT * FROM OfflineExamSession WHERE id = ?1";

// Lists enabled exams whose date range covers today, compared with date(); date('now') is the
// current UTC date and both bounds are inclusive. An exam is offered if it is assigned to the
// student, to the student's class, or to no student and no class at all; AND binds tighter than
// OR, so the two NOT EXISTS form one alternative. Exams this student has submitted or
// auto_submitted are left out. The link tables differ: A is the exam in _OfflineExamToStudent, B
// is the exam in _OfflineExamToClass.
constexpr std::string_view exams_for_student_sql =
    "SELECT DISTINCT e.*, s.name AS subjectName FROM OfflineExam e\n"
    "                 LEFT JOIN Subject s ON s.id = e.subjectId\n"
    "                 LEFT JOIN _OfflineExamToStudent es ON es.A = e.id AND es.B = ?1\n"
    "                 LEFT JOIN Student st ON st.id = ?1\n"
    "                 LEFT JOIN _OfflineExamToClass ec ON ec.B = e.id AND ec.A = st.classId\n"
    "                 WHERE e.enabled = 1\n"
    "                   AND date(e.startDate) <= date('now')\n"
    "                   AND date(e.endDate)   >= date('now')\n"
    "                   AND (es.B IS NOT NULL OR ec.A IS NOT NULL\n"
    "                        OR NOT EXISTS (SELECT 1 FROM _OfflineExamToStudent x WHERE x.A = e.id)\n"
    "                           AND NOT EXISTS (SELECT 1 FROM _OfflineExamToClass y WHERE y.B = e.id))\n"
    "                   AND NOT EXISTS (\n"
    "                     SELECT 1 FROM OfflineExamSession ses\n"
    "                     WHERE ses.examId = e.id AND ses.studentId = ?1\n"
    "                       AND ses.status IN ('submitted', 'auto_submitted')\n"
    "                   )\n"
    "                 ORDER BY e.startDate DESC";

// The lock is the single row with id 1; first_row gives nothing when that row is absent.
constexpr std::string_view app_lock_sql = "SELECT pinHash, identifier, userId FROM AppLock WHERE id = 1";

constexpr std::string_view students_sql = "SELECT * FROM Student ORDER BY firstName";

// isPublic and approved are fixed at 1 and 0 for every student added here; ?1 to ?7 follow the
// order that insert_public_student binds.
constexpr std::string_view insert_public_student_sql =
    "INSERT OR IGNORE INTO Student (id,email,username,firstName,lastName,classId,className,isPublic,approved)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,1,0)";

// New entries start with applied 0; mark_journal_applied sets it to 1 and stamps appliedAt.
constexpr std::string_view insert_journal_entry_sql =
    "INSERT INTO AnswerJournal (sessionId, seq, payload, applied, createdAt)\n"
    "                 VALUES (?1, ?2, ?3, 0, ?4)";

// A stored change makes an uploaded session pending again: the cloud holds the old result.
constexpr std::string_view update_session_answers_sql =
    "UPDATE OfflineExamSession\n"
    "                 SET answers=?2,totalScore=?3,timeLeft=?4,warningCount=?5,status=?6,\n"
    "                     lastSavedAt=?7,updatedAt=?7,\n"
    "                     syncState='local', serverSessionId=NULL, syncedAt=NULL\n"
    "                 WHERE id=?1";

constexpr std::string_view mark_journal_applied_sql = "UPDATE AnswerJournal SET applied=1, appliedAt=?2 WHERE id=?1";

// ON CONFLICT(examId,studentId) requires a unique index on that pair, so there is at most one
// session per exam and student, and a second start leaves the first row untouched. syncState
// starts as 'local', and ?12 stamps both createdAt and updatedAt.
constexpr std::string_view insert_session_sql =
    "INSERT INTO OfflineExamSession\n"
    "                   (id,examId,studentId,timeStarted,timeLeft,expectedEndTime,lastSavedAt,\n"
    "                    status,answers,totalScore,warningCount,syncState,createdAt,updatedAt)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,'local',?12,?12)\n"
    "                 ON CONFLICT(examId,studentId) DO NOTHING";

// extraTime is not a field of ExamSession; it reaches the caller only through SessionStart.
constexpr std::string_view session_start_sql =
    "SELECT id, status, timeLeft, extraTime FROM OfflineExamSession WHERE examId = ?1 AND studentId = ?2";

constexpr std::string_view session_answers_text_sql = "SELECT answers FROM OfflineExamSession WHERE id = ?1";

// userId may be NULL; pinHash and identifier must be readable text.
Result<AppLockRow> app_lock_from_row(const sql::Row& row) {
    AppLockRow lock;
    ColumnReader r(row);
    r.text("pinHash", lock.pinHash).text("identifier", lock.identifier).optional_text("userId", lock.userId);
    return r.finish(std::move(lock));
}

// Gives the current UTC time as RFC 3339 text. Each writer job calls it once, so every column the
// job stamps gets the same instant.
std::string now_text() { return format_rfc3339(now_utc()); }

}  // namespace

// --- read queries ---

Result<std::optional<Student>> student_by_username_query(sql::Connection& conn, const std::string& username) {
    auto stmt = conn.prepare(student_by_username_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, username);
    // nullopt when no row matches; a row the mapper cannot read comes back as an error.
    return first_row(*stmt, student_from_row);
}

Result<std::optional<Exam>> exam_by_id_query(sql::Connection& conn, const std::string& exam_id) {
    auto stmt = conn.prepare_cached(exam_by_id_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, exam_id);
    auto exam = first_row(*stmt, exam_from_row);
    // An error or a missing exam is returned as is, and the question query is not run.
    if (!exam || !*exam) return exam;

    auto questions_stmt = conn.prepare_cached(questions_of_exam_sql);
    if (!questions_stmt) return fail(std::move(questions_stmt.error()));
    questions_stmt->bind(1, exam_id);
    // Each question row goes through question_from_row; if this read fails, the whole load fails
    // even though the exam row was good.
    auto questions = all_rows(*questions_stmt, question_from_row);
    if (!questions) return fail(std::move(questions.error()));
    (*exam)->questions = std::move(*questions);
    return exam;
}

Result<std::optional<ExamSession>> session_by_id_query(sql::Connection& conn, const std::string& session_id) {
    auto stmt = conn.prepare_cached(session_by_id_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, session_id);
    return first_row(*stmt, session_from_row);
}

Result<std::vector<Exam>> exams_for_student_query(sql::Connection& conn, const std::string& student_id) {
    auto stmt = conn.prepare(exams_for_student_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, student_id);
    // Each row goes through exam_from_row, so these exams carry no questions.
    return all_rows(*stmt, exam_from_row);
}

Result<std::optional<AppLockRow>> app_lock_query(sql::Connection& conn) {
    auto stmt = conn.prepare(app_lock_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return first_row(*stmt, app_lock_from_row);
}

Result<std::vector<Student>> students_query(sql::Connection& conn) {
    auto stmt = conn.prepare(students_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return all_rows(*stmt, student_from_row);
}

// --- loaders ---
// Plain functions handing back Db::read's awaitable: g++ 12 mishandles lambdas captured
// inside co_await expressions in coroutines.

asio::awaitable<Result<std::optional<ExamSession>>> load_session(const Db& db, std::string session_id) {
    // The id is moved into the lambda, so the query still has it after the caller's argument is
    // gone.
    return db.read([id = std::move(session_id)](sql::Connection& c) { return session_by_id_query(c, id); });
}

asio::awaitable<Result<std::optional<Exam>>> load_exam(const Db& db, std::string exam_id) {
    return db.read([id = std::move(exam_id)](sql::Connection& c) { return exam_by_id_query(c, id); });
}

asio::awaitable<Result<std::optional<AppLockRow>>> read_app_lock(const Db& db) {
    return db.read([](sql::Connection& c) { return app_lock_query(c); });
}

asio::awaitable<Result<std::vector<Student>>> read_students(const Db& db) {
    return db.read([](sql::Connection& c) { return students_query(c); });
}

// --- writer jobs ---

Result<void> insert_public_student(sql::Connection& conn, const NewPublicStudent& student) {
    auto stmt = conn.prepare(insert_public_student_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(student.id, student.email, student.username, student.firstName, student.lastName,
                   student.classId, student.className);
    if (auto r = stmt->run(); !r) return r;
    // OR IGNORE swallows a taken id or username; the caller must still learn of it.
    if (conn.changes() == 0) return fail(std::string(sql::no_rows_text));
    return ok();
}

Result<std::int64_t> insert_journal_entry(sql::Connection& conn, const std::string& session_id, std::int64_t seq,
                                          const std::string& payload) {
    const std::string now = now_text();
    auto stmt = conn.prepare_cached(insert_journal_entry_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(session_id, seq, payload, now);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    // Read on the same connection right after the insert, so this is the rowid of the new entry.
    return conn.last_insert_rowid();
}

Result<std::size_t> update_session_answers(sql::Connection& conn, const std::string& session_id,
                                          const std::vector<Answer>& answers, std::optional<double> total_score,
                                          double time_left, std::int64_t warning_count, SessionStatus status) {
    // The answers are turned into JSON once, and that same text is both stored and measured.
    const std::string answers_json = answers_to_json(answers);
    const std::string now = now_text();
    auto stmt = conn.prepare_cached(update_session_answers_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    // The bound values fill ?1 to ?7; the timestamp in ?7 goes to both lastSavedAt and updatedAt.
    stmt->bind_all(session_id, answers_json, total_score, time_left, warning_count, to_text(status), now);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    // Returns the byte length of the JSON written, not the number of rows changed.
    return answers_json.size();
}

Result<void> mark_journal_applied(sql::Connection& conn, std::int64_t journal_id) {
    const std::string now = now_text();
    auto stmt = conn.prepare_cached(mark_journal_applied_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(journal_id, now);
    // Returns run's result directly; an id that matches no row still runs without error.
    return stmt->run();
}

Result<std::optional<std::string>> session_answers_text_query(sql::Connection& conn, const std::string& session_id) {
    auto stmt = conn.prepare_cached(session_answers_text_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, session_id);
    // Returns the answers column as raw text, without parsing it; nullopt when the session does
    // not exist.
    return first_row(*stmt, [](const sql::Row& row) { return row.text("answers"); });
}

Result<SessionStart> create_or_resume_session(sql::Connection& conn, const NewSession& session) {
    const std::string answers_json = answers_to_json(session.answers);
    const std::string now = now_text();
    auto insert = conn.prepare_cached(insert_session_sql);
    if (!insert) return fail(std::move(insert.error()));
    insert->bind_all(session.id, session.examId, session.studentId, session.timeStarted, session.timeLeft,
                     session.expectedEndTime, session.lastSavedAt, to_text(session.status), answers_json,
                     session.totalScore, session.warningCount, now);
    if (auto r = insert->run(); !r) return fail(std::move(r.error()));

    // The writer runs one job at a time, so this reads either the row just inserted or
    // the one that was already there.
    auto select = conn.prepare_cached(session_start_sql);
    if (!select) return fail(std::move(select.error()));
    select->bind_all(session.examId, session.studentId);
    // only_row reads the one row the unique pair allows. status is mapped leniently, so an unknown
    // stored status comes back as not_started.
    return only_row(*select, [](const sql::Row& row) -> Result<SessionStart> {
        SessionStart start;
        std::string status;
        ColumnReader read(row);
        read.text("id", start.id).text("status", status).real("timeLeft", start.timeLeft).real("extraTime", start.extraTime);
        start.status = session_status_from_text(status);
        return read.finish(std::move(start));
    });
}

}  // namespace quorvex
