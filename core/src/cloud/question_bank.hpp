// An exam drawn by the cloud from a subject's question bank, already in the stored form:
// cached, stored and answered like a downloaded exam, without conversion or class labels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "admin/answer.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

extern const std::string_view question_bank_exam_query;

asio::awaitable<admin::CommandResult> download_question_bank_exam(std::shared_ptr<Shell> shell,
                                                                  std::string subject_id,
                                                                  std::int64_t question_count);

}  // namespace quorvex::cloud
