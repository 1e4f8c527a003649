/*
 * Serves the console's lists of stored exams and students and its approval switch. Each command
 * asks the shell for the host, fails at once when there is none, and then runs one job on the
 * host's database, reads on the read side and the approval on the write side. A list command
 * writes the rows it gets back as a JSON array in the order the statement gives them; the approval
 * answers null. The query functions take a bare connection, and the private wrappers move their
 * arguments into the job they hand to the database.
 */
#include "admin/roster.hpp"

#include <utility>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

// The LEFT JOIN keeps an exam whose subject is unset or gone, with subjectName then NULL, so an
// exam never drops out of the list for lack of a subject.
constexpr std::string_view list_exams_sql =
    "SELECT e.*, s.name AS subjectName FROM OfflineExam e\n"
    "                 LEFT JOIN Subject s ON s.id = e.subjectId\n"
    "                 ORDER BY e.startDate DESC";

// ?1 is the student id and ?2 the flag; an id that matches no row changes nothing and is not
// reported as an error.
constexpr std::string_view set_student_approved_sql = "UPDATE Student SET approved = ?2 WHERE id = ?1";

asio::awaitable<Result<std::vector<Exam>>> read_exams(const Db& db) {
    return db.read([](sql::Connection& c) { return list_exams_query(c); });
}

asio::awaitable<Result<void>> write_approval(const Db& db, std::string student_id, bool approved) {
    return db.write([id = std::move(student_id), approved](sql::Connection& c) {
        return set_student_approved(c, id, approved);
    });
}

}  // namespace

Result<std::vector<Exam>> list_exams_query(sql::Connection& conn) {
    auto stmt = conn.prepare_cached(list_exams_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return all_rows(*stmt, exam_from_row);
}

Result<void> set_student_approved(sql::Connection& conn, const std::string& student_id, bool approved) {
    auto stmt = conn.prepare(set_student_approved_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    // bind_all binds in order, so student_id lands on ?1 and approved on ?2; swapping the
    // arguments would write the flag into the WHERE clause.
    stmt->bind_all(student_id, approved);
    return stmt->run();
}

asio::awaitable<CommandResult> list_exams(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_exams((*host)->db);
    auto exams = co_await std::move(op);
    if (!exams) co_return fail(std::move(exams.error()));
    JsonWriter w;
    w.begin_array();
    for (const auto& exam : *exams) write_exam_json(w, exam);
    w.end_array();
    co_return JsonAnswer::written(w.take());
}

// The students come from the repository's read_students, and the answer keeps that read's order.
asio::awaitable<CommandResult> list_students(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_students((*host)->db);
    auto students = co_await std::move(op);
    if (!students) co_return fail(std::move(students.error()));
    JsonWriter w;
    w.begin_array();
    for (const auto& student : *students) write_student(w, student);
    w.end_array();
    co_return JsonAnswer::written(w.take());
}

asio::awaitable<CommandResult> approve_student(std::shared_ptr<Shell> shell, std::string student_id, bool approved) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = write_approval((*host)->db, std::move(student_id), approved);
    auto written = co_await std::move(op);
    if (!written) co_return fail(std::move(written.error()));
    co_return JsonAnswer::null();
}

}  // namespace quorvex::admin
