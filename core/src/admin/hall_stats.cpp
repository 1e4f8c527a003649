/*
 * Counts the dashboard figures in one SQL statement and returns them as a JSON object. hall_stats
 * takes the host handle, runs hall_stats_query through the database's read path, and turns the
 * single row into a HallStats with stats_from_row. write_hall_stats then writes that struct as
 * JSON, using the same keys as the SQL aliases. The optional space id is bound once as ?1, and
 * every subquery tests it the same way: NULL lets all rows count, while a text keeps only exams of
 * that space or rows tied to such exams.
 */
#include "admin/hall_stats.hpp"

#include <utility>

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

// The day of a submission is that of its last save, in UTC; exam windows compare dates only.
constexpr std::string_view hall_stats_sql =
    "SELECT\n"
    "  (SELECT count(*) FROM OfflineExam e\n"
    "   WHERE (?1 IS NULL OR e.spaceId = ?1)) AS exams,\n"
    "  (SELECT count(*) FROM OfflineExam e\n"
    "   WHERE e.enabled = 1\n"
    "   AND date(e.startDate) <= date('now')\n"
    "   AND date(e.endDate)   >= date('now')\n"
    "   AND (?1 IS NULL OR e.spaceId = ?1)) AS examsToday,\n"
    "  (SELECT count(DISTINCT s.id) FROM Student s\n"
    "   WHERE (s.isPublic = 0 OR s.approved = 1)\n"
    "   AND (?1 IS NULL OR EXISTS (\n"
    "   SELECT 1 FROM _OfflineExamToStudent es\n"
    "   JOIN OfflineExam e ON e.id = es.A\n"
    "   WHERE es.B = s.id AND e.spaceId = ?1))) AS students,\n"
    "  (SELECT count(*) FROM OfflineExamSession ses\n"
    "   WHERE ses.status IN ('submitted','auto_submitted')\n"
    "   AND date(ses.lastSavedAt) = date('now')\n"
    "   AND (?1 IS NULL OR EXISTS (\n"
    "   SELECT 1 FROM OfflineExam e\n"
    "   WHERE e.id = ses.examId AND e.spaceId = ?1))) AS submissionsToday,\n"
    "  (SELECT count(*) FROM OfflineExamSession ses\n"
    "   WHERE ses.status IN ('submitted','auto_submitted')\n"
    "   AND date(ses.lastSavedAt) = date('now')\n"
    "   AND ses.syncState = 'synced'\n"
    "   AND (?1 IS NULL OR EXISTS (\n"
    "   SELECT 1 FROM OfflineExam e\n"
    "   WHERE e.id = ses.examId AND e.spaceId = ?1))) AS submissionsTodaySynced,\n"
    "  (SELECT count(*) FROM OfflineExamSession ses\n"
    "   WHERE ses.status IN ('submitted','auto_submitted')\n"
    "   AND (?1 IS NULL OR EXISTS (\n"
    "   SELECT 1 FROM OfflineExam e\n"
    "   WHERE e.id = ses.examId AND e.spaceId = ?1))) AS totalSubmissions,\n"
    "  (SELECT count(*) FROM OfflineExamSession ses\n"
    "   WHERE ses.status IN ('submitted','auto_submitted')\n"
    "   AND ses.syncState = 'synced'\n"
    "   AND (?1 IS NULL OR EXISTS (\n"
    "   SELECT 1 FROM OfflineExam e\n"
    "   WHERE e.id = ses.examId AND e.spaceId = ?1))) AS totalSubmissionsSynced,\n"
    "  (SELECT count(*) FROM OfflineExamSession ses\n"
    "   WHERE ses.status = 'in_progress'\n"
    "   AND (?1 IS NULL OR EXISTS (\n"
    "   SELECT 1 FROM OfflineExam e\n"
    "   WHERE e.id = ses.examId AND e.spaceId = ?1))) AS inProgress";

// Each column name must match its SQL alias exactly; all reads go through one ColumnReader, and
// finish hands back the filled struct as the result.
Result<HallStats> stats_from_row(const sql::Row& row) {
    HallStats s;
    ColumnReader r(row);
    r.integer("exams", s.exams)
        .integer("examsToday", s.examsToday)
        .integer("students", s.students)
        .integer("submissionsToday", s.submissionsToday)
        .integer("submissionsTodaySynced", s.submissionsTodaySynced)
        .integer("totalSubmissions", s.totalSubmissions)
        .integer("totalSubmissionsSynced", s.totalSubmissionsSynced)
        .integer("inProgress", s.inProgress);
    return r.finish(std::move(s));
}

// The id is moved into the closure, so the query reads an optional the closure owns rather than
// one in the caller's frame.
asio::awaitable<Result<HallStats>> read_stats(const Db& db, std::optional<std::string> space_id) {
    return db.read([id = std::move(space_id)](sql::Connection& c) { return hall_stats_query(c, id); });
}

}  // namespace

// The statement selects only scalar subqueries with no FROM, so it always yields exactly one row,
// which only_row expects; no space id binds ?1 so that every "?1 IS NULL" test passes.
Result<HallStats> hall_stats_query(sql::Connection& conn, const std::optional<std::string>& space_id) {
    auto stmt = conn.prepare_cached(hall_stats_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, space_id);
    return only_row(*stmt, stats_from_row);
}

// Keys follow the struct's field order, which is also the alias order; each Synced count is never
// above its plain counterpart, since it adds only syncState = 'synced' to the same filter.
void write_hall_stats(JsonWriter& w, const HallStats& s) {
    w.begin_object();
    w.key("exams").integer(s.exams);
    w.key("examsToday").integer(s.examsToday);
    w.key("students").integer(s.students);
    w.key("submissionsToday").integer(s.submissionsToday);
    w.key("submissionsTodaySynced").integer(s.submissionsTodaySynced);
    w.key("totalSubmissions").integer(s.totalSubmissions);
    w.key("totalSubmissionsSynced").integer(s.totalSubmissionsSynced);
    w.key("inProgress").integer(s.inProgress);
    w.end_object();
}

// A missing host handle or a failed read is returned as the failure itself, never as a set of zero
// counts.
asio::awaitable<CommandResult> hall_stats(std::shared_ptr<Shell> shell, std::optional<std::string> space_id) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_stats((*host)->db, std::move(space_id));
    auto stats = co_await std::move(op);
    if (!stats) co_return fail(std::move(stats.error()));
    JsonWriter w;
    write_hall_stats(w, *stats);
    co_return JsonAnswer::written(w.take());
}

}  // namespace quorvex::admin
