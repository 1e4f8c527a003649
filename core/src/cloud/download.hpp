// Bringing one cloud exam onto the host: DownloadOfflineExam, its conversion into the
// store's records, the guards against replacing an exam that is being sat or whose old
// questions were already answered, class labels, and the media cache and store steps
// that the question-bank draw ends with too.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/answer.hpp"
#include "cloud/records.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

extern const std::string_view download_offline_exam_query;

struct ConvertedDownload {
    Exam exam;
    std::vector<Student> students;
};

ConvertedDownload convert_downloaded_exam(RawDownload raw);

asio::awaitable<admin::CommandResult> download_exam(std::shared_ptr<Shell> shell, std::string space_id,
                                                    std::string exam_group_id, std::string exam_group_name,
                                                    std::string exam_id);

// The end both exam downloads share: within one media turn, caches the exam's pictures and
// stores it with its students; answers the exam as stored, pictures rewritten.
asio::awaitable<admin::CommandResult> cache_and_store_exam(std::shared_ptr<HostState> state, Exam exam,
                                                           std::vector<Student> students);

}  // namespace quorvex::cloud
