// Writing a downloaded exam into the store: subject, exam row (updated in place so its
// sessions stay), its questions replaced as a whole, its students upserted and linked.
// Also the reads both download commands guard with.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/records.hpp"

namespace quorvex {
class HostState;
}

namespace quorvex::cloud {

inline constexpr std::string_view hall_in_progress_text = "Hall in progress \u2014 cannot re-download this exam";

// All statements in one transaction: a failing one (a repeated question id, a username
// held by another student) leaves the former exam, questions and students as they were.
// Refuses with hall_in_progress_text when a session of the exam is in progress: the
// download's earlier guard ran before its cloud requests, and a student may have started since.
Result<void> store_downloaded_exam(sql::Connection& conn, const Exam& exam, const std::vector<Student>& students);

// Runs store_downloaded_exam on the writer thread; once stored, the exams' texts that
// students are sent are built anew (a subject's name is shared by its exams).
asio::awaitable<Result<void>> submit_exam_write(std::shared_ptr<HostState> state, Exam exam,
                                                std::vector<Student> students);

asio::awaitable<Result<bool>> count_in_progress_for_exam(const Db& db, std::string exam_id);
asio::awaitable<Result<std::int64_t>> count_submitted_for_exam(const Db& db, std::string exam_id);

std::set<std::string> question_id_set(const std::vector<Question>& questions);

}  // namespace quorvex::cloud
