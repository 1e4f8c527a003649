/*
 * Asks the cloud, over GraphQL, for an exam drawn from a subject's question bank and reads the
 * reply into an exam and its students. It refuses when a session of that exam id is in progress,
 * and otherwise hands the exam to cache_and_store_exam, whose result becomes the command's answer.
 */
#include "cloud/question_bank.hpp"

#include <utility>

#include "cloud/client.hpp"
#include "cloud/download.hpp"
#include "cloud/exam_store.hpp"
#include "cloud/records.hpp"
#include "state.hpp"

namespace quorvex::cloud {

// The exam arrives with its subject and questions, and the students are under "students";
// read_downloaded_exam reads the exam in its stored form.
const std::string_view question_bank_exam_query =
    "\nquery GetOfflineExamFromQuestionBank($subjectId: String!, $questionCount: Int!) {\n"
    "  getOfflineExamFromQuestionBank(subjectId: $subjectId, questionCount: $questionCount) {\n"
    "    exam { id name startDate endDate duration totalMark totalTheoryMark pin hasPin\n"
    "           instruction enabled isOffline showScoreOnSubmission showCorrections\n"
    "           scoreNotification strictMode maxWarningCount showCalculator shuffleCBTQuestions\n"
    "           subjectId examGroupId classGroupId questionCount\n"
    "           assets\n"
    "           subject { id name }\n"
    "           questions { id questionId question questionImage type options mark } }\n"
    "    students { id email username firstName lastName classId isPublic }\n"
    "  }\n"
    "}";

asio::awaitable<admin::CommandResult> download_question_bank_exam(std::shared_ptr<Shell> shell,
                                                                  std::string subject_id,
                                                                  std::int64_t question_count) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    // The host state is held for the whole command so it stays alive across every suspension
    // below.
    const std::shared_ptr<HostState> state = std::move(*host);

    nlohmann::json variables = {{"questionCount", question_count}, {"subjectId", std::move(subject_id)}};
    auto post_op = graphql_post(cloud_client(*shell), std::string(question_bank_exam_query), std::move(variables));
    auto data = co_await std::move(post_op);
    if (!data) co_return fail(std::move(data.error()));
    // The reply must contain the named member; if it is missing, the command fails before anything
    // is read.
    auto member_value = required_member(*data, {"getOfflineExamFromQuestionBank"});
    if (!member_value) co_return fail(std::move(member_value.error()));
    auto drawn = read_downloaded_exam(*member_value);
    if (!drawn) co_return fail(std::move(drawn.error()));

    // A draw that reuses the id of an exam being sat must not replace it under the students.
    auto busy_op = count_in_progress_for_exam(state->db, drawn->exam.id);
    const auto busy = co_await std::move(busy_op);
    if (!busy) co_return fail(busy.error());
    if (*busy) co_return fail(std::string(hall_in_progress_text));

    // Caching, storing and the answer all come from cache_and_store_exam.
    auto store_op = cache_and_store_exam(state, std::move(drawn->exam), std::move(drawn->students));
    co_return co_await std::move(store_op);
}

}  // namespace quorvex::cloud
