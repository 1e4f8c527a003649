/*
 * Writes a downloaded exam into the local database and answers the counts that the download guards
 * ask for. submit_exam_write hands store_downloaded_exam to the database's writer. That function
 * opens a transaction, checks again that no session of the exam is in progress, runs run_all and
 * commits. run_all writes the subject, upserts the exam and replaces its questions, then upserts
 * each student and links it to the exam. Any failing statement returns before the commit.
 */
#include "cloud/exam_store.hpp"

#include <utility>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"

namespace quorvex::cloud {
namespace {

// Any conflicting Subject row is replaced, so the cloud's name for the subject wins.
constexpr std::string_view subject_sql = "INSERT OR REPLACE INTO Subject (id, name) VALUES (?1, ?2)";

// A repeated id updates the row in place. isOffline, isExternalExam, subjectId and examGroupId
// keep their first stored values, because the SET list leaves them out.
constexpr std::string_view exam_sql =
    "INSERT INTO OfflineExam\n"
    "           (id,name,startDate,endDate,duration,totalMark,totalTheoryMark,pin,hasPin,instruction,\n"
    "            enabled,isOffline,isExternalExam,showScoreOnSubmission,showCorrections,scoreNotification,\n"
    "            strictMode,maxWarningCount,showCalculator,shuffleCBTQuestions,subjectId,examGroupId,\n"
    "            examGroupName,spaceId,classGroupId,classGroupName,questionCount,serverAnchorAt,lastSyncedAt,\n"
    "            examTemplate,questionsUpdatedAt,downloadedAt)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?"
    "26,?27,?28,?29,?30,?31,?32)\n"
    "         ON CONFLICT(id) DO UPDATE SET\n"
    "           name=excluded.name,startDate=excluded.startDate,endDate=excluded.endDate,\n"
    "           duration=excluded.duration,totalMark=excluded.totalMark,totalTheoryMark=excluded.totalTheoryMark,\n"
    "           pin=excluded.pin,hasPin=excluded.hasPin,instruction=excluded.instruction,enabled=excluded.enabled,\n"
    "           showScoreOnSubmission=excluded.showScoreOnSubmission,showCorrections=excluded.showCorrections,\n"
    "           scoreNotification=excluded.scoreNotification,strictMode=excluded.strictMode,\n"
    "           maxWarningCount=excluded.maxWarningCount,showCalculator=excluded.showCalculator,\n"
    "           shuffleCBTQuestions=excluded.shuffleCBTQuestions,examGroupName=excluded.examGroupName,\n"
    "           spaceId=excluded.spaceId,\n"
    "           classGroupId=excluded.classGroupId,classGroupName=excluded.classGroupName,\n"
    "           questionCount=excluded.questionCount,\n"
    "           serverAnchorAt=excluded.serverAnchorAt,lastSyncedAt=excluded.lastSyncedAt,\n"
    "           examTemplate=excluded.examTemplate,\n"
    "           questionsUpdatedAt=excluded.questionsUpdatedAt,\n"
    "           downloadedAt=excluded.downloadedAt";

// Questions are deleted and inserted again, so the stored list matches the download exactly,
// including questions removed online.
constexpr std::string_view delete_questions_sql = "DELETE FROM OfflineExamQuestion WHERE examId = ?1";

constexpr std::string_view question_sql =
    "INSERT INTO OfflineExamQuestion\n"
    "               (id,questionId,question,questionImage,type,options,mark,examId,\n"
    "                questionSectionId,questionSectionName,questionSectionInstruction)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

// New students are inserted as approved; on a repeated id, username, isPublic and approved are
// left as stored.
constexpr std::string_view student_sql =
    "INSERT INTO Student (id,email,username,firstName,lastName,classId,className,isPublic,approved,profileImageUrl)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,1,?9)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "               email=excluded.email,firstName=excluded.firstName,lastName=excluded.lastName,\n"
    "               classId=excluded.classId,className=excluded.className,\n"
    "               profileImageUrl=excluded.profileImageUrl";

// A student already linked to the exam is left as it is.
constexpr std::string_view link_sql =
    "INSERT INTO _OfflineExamToStudent (A,B) VALUES (?1,?2)\n"
    "             ON CONFLICT(A,B) DO NOTHING";

// Only in_progress sessions block a store; submitted and auto_submitted sessions feed the question
// change guard instead.
constexpr std::string_view in_progress_sql =
    "SELECT count(*) FROM OfflineExamSession WHERE examId = ?1 AND status = 'in_progress'";
constexpr std::string_view submitted_sql =
    "SELECT COUNT(*) FROM OfflineExamSession WHERE examId = ?1 AND status IN ('submitted','auto_submitted')";

// The arguments line up with ?1, ?2 and so on in the order given, so each caller must pass them in
// the order of the placeholders in sql.
template <class... Args>
Result<void> run(sql::Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(args...);
    return stmt->run();
}

Result<void> run_all(sql::Connection& conn, const Exam& e, const std::vector<Student>& students) {
    if (e.subject) {
        if (auto r = run(conn, subject_sql, e.subject->id, e.subject->name); !r) return r;
    }
    // A single stamp, taken once per store, becomes the exam's downloadedAt.
    const std::string stamp = format_rfc3339(now_utc());
    if (auto r = run(conn, exam_sql, e.id, e.name, e.startDate, e.endDate, e.duration, e.totalMark, e.totalTheoryMark,
                     e.pin, e.hasPin, e.instruction, e.enabled, e.isOffline, e.isExternalExam, e.showScoreOnSubmission,
                     e.showCorrections, e.scoreNotification, e.strictMode, e.maxWarningCount, e.showCalculator,
                     e.shuffleCBTQuestions, e.subjectId, e.examGroupId, e.examGroupName, e.spaceId, e.classGroupId,
                     e.classGroupName, e.questionCount, e.serverAnchorAt, e.lastSyncedAt, e.examTemplate,
                     e.questionsUpdatedAt, stamp);
        !r)
        return r;
    // Runs after the exam row is written and before any question is inserted.
    if (auto r = run(conn, delete_questions_sql, e.id); !r) return r;
    for (const auto& q : e.questions) {
        const std::string options = options_to_json(q.options);
        // An empty options text is stored as [] instead.
        if (auto r = run(conn, question_sql, q.id, q.questionId, q.question, q.questionImage, to_text(q.type),
                         options.empty() ? std::string("[]") : options, q.mark, e.id, q.questionSectionId,
                         q.questionSectionName, q.questionSectionInstruction);
            !r)
            return r;
    }
    for (const auto& s : students) {
        if (auto r = run(conn, student_sql, s.id, s.email, s.username, s.firstName, s.lastName, s.classId, s.className,
                         s.isPublic, s.profileImageUrl);
            !r)
            return r;
        // The link puts the exam id in A and the student id in B.
        if (auto r = run(conn, link_sql, e.id, s.id); !r) return r;
    }
    return ok();
}

// Binds exam_id to ?1 and reads the single count the query returns.
Result<std::int64_t> count(sql::Connection& conn, std::string_view sql, const std::string& exam_id) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, exam_id);
    return single_count(*stmt);
}

}  // namespace

Result<void> store_downloaded_exam(sql::Connection& conn, const Exam& exam, const std::vector<Student>& students) {
    // Everything up to the commit is one transaction; an early return leaves it uncommitted.
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    // Sessions start through this same writer, so none can begin between this look and the commit.
    auto busy = count(conn, in_progress_sql, exam.id);
    if (!busy) return fail(std::move(busy.error()));
    if (*busy > 0) return fail(std::string(hall_in_progress_text));
    if (auto r = run_all(conn, exam, students); !r) return r;
    return tx->commit();
}

asio::awaitable<Result<void>> submit_exam_write(std::shared_ptr<HostState> state, Exam exam,
                                                std::vector<Student> students) {
    const Db& db = state->db;
    // The lambda owns state, exam and students by value, so nothing it uses refers back to this
    // call's arguments.
    return db.write([state = std::move(state), e = std::move(exam), s = std::move(students)](sql::Connection& conn) {
        auto stored = store_downloaded_exam(conn, e, s);
        // Right after the commit, on the writer: whoever asks for an exam's text from now on
        // is sent what is stored.
        if (stored) state->examTexts.invalidate();
        return stored;
    });
}

asio::awaitable<Result<bool>> count_in_progress_for_exam(const Db& db, std::string exam_id) {
    // Yields true when any session of the exam is in progress; for example, a count of 2 gives
    // true.
    return db.read([id = std::move(exam_id)](sql::Connection& c) -> Result<bool> {
        auto n = count(c, in_progress_sql, id);
        if (!n) return fail(std::move(n.error()));
        return *n > 0;
    });
}

asio::awaitable<Result<std::int64_t>> count_submitted_for_exam(const Db& db, std::string exam_id) {
    return db.read([id = std::move(exam_id)](sql::Connection& c) { return count(c, submitted_sql, id); });
}

// Keys on questionId, so two questions sharing one id give a single entry, and the order of the
// questions does not matter.
std::set<std::string> question_id_set(const std::vector<Question>& questions) {
    std::set<std::string> ids;
    for (const auto& q : questions) ids.insert(q.questionId);
    return ids;
}

}  // namespace quorvex::cloud
