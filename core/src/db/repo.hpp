// The store's shared statements: read queries (run on a lent read connection through
// Db::read), writer jobs (run on the write connection through Db::write) and the loaders
// that wrap the most used reads. A read that may find nothing answers an empty optional
// and its caller chooses the message; a writer job whose row must exist fails with
// "Query returned no rows".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/records.hpp"
#include "db/rows.hpp"

namespace quorvex {

// The console's PIN lock as stored.
struct AppLockRow {
    std::string pinHash;
    std::string identifier;
    std::optional<std::string> userId;

    friend bool operator==(const AppLockRow&, const AppLockRow&) = default;
};

// --- read queries ---
Result<std::optional<Student>> student_by_username_query(sql::Connection& conn, const std::string& username);
Result<std::optional<Exam>> exam_by_id_query(sql::Connection& conn, const std::string& exam_id);
Result<std::optional<ExamSession>> session_by_id_query(sql::Connection& conn, const std::string& session_id);
// Enabled exams within their date window that the student may sit and has not submitted, newest first.
Result<std::vector<Exam>> exams_for_student_query(sql::Connection& conn, const std::string& student_id);
Result<std::optional<AppLockRow>> app_lock_query(sql::Connection& conn);
Result<std::vector<Student>> students_query(sql::Connection& conn);

// --- loaders ---
asio::awaitable<Result<std::optional<ExamSession>>> load_session(const Db& db, std::string session_id);
asio::awaitable<Result<std::optional<Exam>>> load_exam(const Db& db, std::string exam_id);
asio::awaitable<Result<std::optional<AppLockRow>>> read_app_lock(const Db& db);
asio::awaitable<Result<std::vector<Student>>> read_students(const Db& db);

// --- writer jobs ---
struct NewPublicStudent {
    std::string id;
    std::optional<std::string> email;
    std::string username;
    std::string firstName;
    std::string lastName;
    std::optional<std::string> classId;
    std::optional<std::string> className;
};

// Stores a walk-in (isPublic 1, approved 0). A student with that id or username already
// stored is left alone and the job fails with "Query returned no rows".
Result<void> insert_public_student(sql::Connection& conn, const NewPublicStudent& student);

// Returns the new row's id.
Result<std::int64_t> insert_journal_entry(sql::Connection& conn, const std::string& session_id, std::int64_t seq,
                                          const std::string& payload);

// Answers the length of the answers text it stored.
Result<std::size_t> update_session_answers(sql::Connection& conn, const std::string& session_id,
                                          const std::vector<Answer>& answers, std::optional<double> total_score,
                                          double time_left, std::int64_t warning_count, SessionStatus status);

Result<void> mark_journal_applied(sql::Connection& conn, std::int64_t journal_id);

struct NewSession {
    std::string id;
    std::string examId;
    std::string studentId;
    std::string timeStarted;
    double timeLeft = 0;
    std::optional<std::string> expectedEndTime;
    std::string lastSavedAt;
    SessionStatus status = SessionStatus::in_progress;
    std::vector<Answer> answers;
    std::optional<double> totalScore;
    std::int64_t warningCount = 0;
};

// What a start needs of the session's row for its countdown; its answers are read apart,
// off the writer.
struct SessionStart {
    std::string id;
    SessionStatus status = SessionStatus::not_started;
    double timeLeft = 0;
    double extraTime = 0;  // seconds an administrator gave past the exam's length, in all
};

// Inserts the session unless that exam and student already have one; either way answers
// the stored session's id, status and times.
Result<SessionStart> create_or_resume_session(sql::Connection& conn, const NewSession& session);

// The session's answers as stored (their JSON text); nothing when the session is gone.
Result<std::optional<std::string>> session_answers_text_query(sql::Connection& conn, const std::string& session_id);

}  // namespace quorvex
