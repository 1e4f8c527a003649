/*
 * Builds one exam's roster with each student's session state. A single statement selects the
 * qualifying students and left-joins their session for the exam. Each row is decoded into a
 * SubmissionRow, with defaults standing in for the NULL session columns of a student who has not
 * started. The rows are then written as a JSON array in the statement's order, and nothing is
 * written back to the database.
 */
#include "admin/submissions.hpp"

#include <utility>

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

// The link tables point opposite ways: _OfflineExamToStudent holds the exam in A and the student
// in B, while _OfflineExamToClass holds the class in A and the exam in B. For example, an exam
// linked to class C lists C's students and anyone with a session for it. An exam with no links at
// all lists every student with isPublic 0 plus anyone with a session.
constexpr std::string_view exam_roster_sql =
    "SELECT s.id AS sid, s.firstName, s.lastName, s.username,\n"
    "       s.className, s.isPublic,\n"
    "       ses.id AS sessionId, ses.status, ses.totalScore,\n"
    "       ses.timeStarted, ses.lastSavedAt, ses.warningCount, ses.syncState\n"
    "FROM Student s\n"
    "LEFT JOIN OfflineExamSession ses\n"
    "  ON ses.studentId = s.id AND ses.examId = ?1\n"
    "WHERE ses.id IS NOT NULL\n"
    "   OR EXISTS (SELECT 1 FROM _OfflineExamToStudent es\n"
    "              WHERE es.A = ?1 AND es.B = s.id)\n"
    "   OR EXISTS (SELECT 1 FROM _OfflineExamToClass ec\n"
    "              WHERE ec.B = ?1 AND ec.A = s.classId)\n"
    "   OR (s.isPublic = 0\n"
    "       AND NOT EXISTS (SELECT 1 FROM _OfflineExamToStudent x WHERE x.A = ?1)\n"
    "       AND NOT EXISTS (SELECT 1 FROM _OfflineExamToClass y WHERE y.B = ?1))\n"
    "ORDER BY s.firstName, s.lastName";

asio::awaitable<Result<std::vector<SubmissionRow>>> read_roster(const Db& db, std::string exam_id) {
    return db.read([id = std::move(exam_id)](sql::Connection& c) { return exam_roster_query(c, id); });
}

}  // namespace

// status, syncState and warningCount are read into locals first, so that a NULL can be turned into
// a default rather than left missing.
Result<SubmissionRow> submission_from_row(const sql::Row& row) {
    SubmissionRow s;
    ColumnReader r(row);
    std::optional<std::string> status, sync_state;
    std::optional<std::int64_t> warnings;
    r.text("sid", s.studentId)
        .text("firstName", s.firstName)
        .text("lastName", s.lastName)
        .text("username", s.username)
        .optional_text("className", s.className)
        .boolean("isPublic", s.isPublic)
        .optional_text("sessionId", s.sessionId)
        .optional_text("status", status)
        .optional_real("totalScore", s.totalScore)
        .optional_text("timeStarted", s.timeStarted)
        .optional_text("lastSavedAt", s.lastSavedAt)
        .optional_integer("warningCount", warnings)
        .optional_text("syncState", sync_state);
    // A student with no session yet has NULL in every session column.
    s.status = status ? session_status_from_text(*status) : SessionStatus::not_started;
    // A NULL warning count, as for a student with no session, reads as 0.
    s.warningCount = warnings.value_or(0);
    // A student with no session therefore shows not_started and a local sync state.
    s.syncState = sync_state ? sync_state_from_text(*sync_state) : SyncState::local;
    return r.finish(std::move(s));
}

Result<std::vector<SubmissionRow>> exam_roster_query(sql::Connection& conn, const std::string& exam_id) {
    auto stmt = conn.prepare_cached(exam_roster_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, exam_id);
    return all_rows(*stmt, submission_from_row);
}

void write_session_status(JsonWriter& w, SessionStatus status) { w.key("status").string(to_text(status)); }

// Fields that are absent are left out entirely, except sessionId, which is written as null, so a
// reader sees an explicit null for a student who has not started.
void write_submission_row(JsonWriter& w, const SubmissionRow& r) {
    w.begin_object();
    w.key("sessionId").string_or_null(r.sessionId);
    w.key("studentId").string(r.studentId);
    w.key("firstName").string(r.firstName);
    w.key("lastName").string(r.lastName);
    w.key("username").string(r.username);
    if (r.className) w.key("className").string(*r.className);
    w.key("isPublic").boolean(r.isPublic);
    write_session_status(w, r.status);
    if (r.totalScore) w.key("totalScore").real(*r.totalScore);
    if (r.timeStarted) w.key("timeStarted").string(*r.timeStarted);
    if (r.lastSavedAt) w.key("lastSavedAt").string(*r.lastSavedAt);
    w.key("warningCount").integer(r.warningCount);
    w.key("syncState").string(to_text(r.syncState));
    w.end_object();
}

// The rows keep the statement's order, first name then last name.
asio::awaitable<CommandResult> exam_submissions(std::shared_ptr<Shell> shell, std::string exam_id) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_roster((*host)->db, std::move(exam_id));
    auto rows = co_await std::move(op);
    if (!rows) co_return fail(std::move(rows.error()));
    JsonWriter w;
    w.begin_array();
    for (const auto& r : *rows) write_submission_row(w, r);
    w.end_array();
    co_return JsonAnswer::written(w.take());
}

}  // namespace quorvex::admin
