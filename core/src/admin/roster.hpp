// What the host holds: the stored exams (without their questions), the student roster,
// and the approval of walk-in students.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admin/answer.hpp"
#include "db/records.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::admin {

// Newest start date first; each exam as the console's exam object, questions always [].
asio::awaitable<CommandResult> list_exams(std::shared_ptr<Shell> shell);
// In first-name order (byte order).
asio::awaitable<CommandResult> list_students(std::shared_ptr<Shell> shell);
// Sets or clears the flag; an unknown id changes nothing and still answers null.
asio::awaitable<CommandResult> approve_student(std::shared_ptr<Shell> shell, std::string student_id, bool approved);

Result<std::vector<Exam>> list_exams_query(sql::Connection& conn);
Result<void> set_student_approved(sql::Connection& conn, const std::string& student_id, bool approved);

}  // namespace quorvex::admin
