/*
 * Brings one cloud exam onto the host. download_exam refuses while a session of the exam is in
 * progress, posts DownloadOfflineExam, reads the reply under downloadOfflineExam, checks that it
 * holds the exam asked for and converts it. It also refuses when the new questions would replace
 * questions that already have answers. It then overlays class names from the space's class groups
 * and passes exam and students to cache_and_store_exam, which caches media inside a media turn and
 * submits the database write. Any step that fails ends the command with its error before anything
 * is stored.
 */
#include "cloud/download.hpp"

#include <map>
#include <utility>

#include "cloud/class_labels.hpp"
#include "cloud/client.hpp"
#include "cloud/exam_store.hpp"
#include "cloud/media_cache.hpp"
#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "state.hpp"

namespace quorvex::cloud {

const std::string_view download_offline_exam_query =
    "\nquery DownloadOfflineExam($input: GetExamInput!) {\n"
    "  downloadOfflineExam(input: $input) {\n"
    "    exam { id name startDate endDate duration totalMark totalTheoryMark pin hasPin\n"
    "           instruction enabled isOffline showScoreOnSubmission showCorrections\n"
    "           scoreNotification strictMode maxWarningCount showCalculator\n"
    "           shuffleCBTQuestions subjectId examGroupId questionCount\n"
    "           assets questionsUpdatedAt\n"
    "           subject { id name }\n"
    "           classes { id classGroup { id name } }\n"
    "           questions { id question questionImage type mark options\n"
    "                       questionSection { id name instruction } } }\n"
    "    eligibleStudents { id email username firstName lastName classId profileImageUrl }\n"
    "  }\n"
    "}";

namespace {

// Used when the cloud sends a maxWarningCount of zero or less.
constexpr std::int64_t default_warning_count = 3;

Question convert_question(RawQuestion raw) {
    Question q;
    q.id = raw.id;
    // id is copied before raw.id is moved into questionId; swapping these two lines would leave id
    // empty.
    q.questionId = std::move(raw.id);
    q.question = std::move(raw.question);
    q.questionImage = std::move(raw.questionImage);
    q.type = raw.type;
    q.options = std::move(raw.options);
    q.mark = raw.mark;
    // A question without a section keeps all three section fields at their defaults.
    if (raw.questionSection) {
        q.questionSectionId = std::move(raw.questionSection->id);
        q.questionSectionName = std::move(raw.questionSection->name);
        q.questionSectionInstruction = std::move(raw.questionSection->instruction);
    }
    return q;
}

std::string changed_questions_text(std::int64_t submitted) {
    return "The questions for this exam were changed online. " + std::to_string(submitted) +
           " student submission(s) cannot be safely overwritten. Upload or delete existing submissions first, then "
           "re-download.";
}

// Fails with the change message when the stored questions differ and answers to them exist.
// A read that fails refuses too: what it would have found is unknown.
asio::awaitable<Result<void>> question_change_guard(const Db& db, const std::string& exam_id, const Exam& incoming) {
    auto load_op = load_exam(db, exam_id);
    auto stored = co_await std::move(load_op);
    if (!stored) co_return fail(std::move(stored.error()));
    // No exam is stored under this id yet, so there is nothing to overwrite.
    if (!*stored) co_return ok();
    const auto fresh = question_id_set(incoming.questions);
    // Sets ignore order and repeats, so stored {a,b} and incoming {b,a} count as unchanged. An
    // incoming list with no questions is never treated as a change.
    if (fresh.empty() || fresh == question_id_set((*stored)->questions)) co_return ok();
    auto count_op = count_submitted_for_exam(db, exam_id);
    auto submitted = co_await std::move(count_op);
    if (!submitted) co_return fail(std::move(submitted.error()));
    // With 2 submitted or auto-submitted sessions the message reads "2 student submission(s)
    // cannot be safely overwritten".
    if (*submitted > 0) co_return fail(changed_questions_text(*submitted));
    co_return ok();
}

}  // namespace

ConvertedDownload convert_downloaded_exam(RawDownload raw) {
    RawExam& r = raw.exam;
    // Maps a class id to its group's name, taking only classes that have both; a repeated class id
    // keeps the last name seen.
    std::map<std::string, std::string> class_groups;
    for (const auto& c : r.classes)
        if (c.id && c.classGroup) class_groups[*c.id] = c.classGroup->name;

    Exam e;
    e.id = std::move(r.id);
    e.name = std::move(r.name);
    // Missing dates are stored as empty strings.
    e.startDate = r.startDate.value_or("");
    e.endDate = r.endDate.value_or("");
    e.duration = r.duration;
    e.totalMark = r.totalMark;
    e.totalTheoryMark = r.totalTheoryMark;
    e.pin = std::move(r.pin);
    e.hasPin = r.hasPin;
    e.instruction = std::move(r.instruction);
    e.enabled = r.enabled;
    e.isOffline = r.isOffline;
    e.isExternalExam = false;
    e.showScoreOnSubmission = r.showScoreOnSubmission;
    e.showCorrections = r.showCorrections;
    e.scoreNotification = r.scoreNotification;
    e.strictMode = r.strictMode;
    // For example, 0 becomes 3, while 5 stays 5.
    e.maxWarningCount = r.maxWarningCount > 0 ? r.maxWarningCount : default_warning_count;
    e.showCalculator = r.showCalculator;
    e.shuffleCBTQuestions = r.shuffleCBTQuestions;
    e.subjectId = std::move(r.subjectId);
    e.examGroupId = std::move(r.examGroupId);
    // Takes the group of the first class that has one, whether or not that class has an id.
    for (const auto& c : r.classes)
        if (c.classGroup) {
            e.classGroupId = c.classGroup->id;
            e.classGroupName = c.classGroup->name;
            break;
        }
    e.questionCount = r.questionCount;
    // Uses the first template named in assets, or "classic" when there are no assets or the list
    // is empty.
    e.examTemplate = r.assets && !r.assets->examTemplates.empty() ? r.assets->examTemplates.front() : "classic";
    e.questionsUpdatedAt = std::move(r.questionsUpdatedAt);
    if (r.subject) e.subject = ExamSubject{std::move(r.subject->id), std::move(r.subject->name)};
    e.questions.reserve(r.questions.size());
    for (auto& q : r.questions) e.questions.push_back(convert_question(std::move(q)));

    std::vector<Student> students = std::move(raw.eligibleStudents);
    // Only fills a student whose className is missing; a name the cloud already sent is kept.
    for (auto& s : students)
        if (!s.className && s.classId)
            if (const auto it = class_groups.find(*s.classId); it != class_groups.end()) s.className = it->second;
    return {std::move(e), std::move(students)};
}

asio::awaitable<admin::CommandResult> download_exam(std::shared_ptr<Shell> shell, std::string space_id,
                                                    std::string exam_group_id, std::string exam_group_name,
                                                    std::string exam_id) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    const std::shared_ptr<HostState> state = std::move(*host);

    // This is an early refusal; store_downloaded_exam checks again inside its transaction, where
    // no session can start in the meantime.
    auto busy_op = count_in_progress_for_exam(state->db, exam_id);
    const auto busy = co_await std::move(busy_op);
    if (!busy) co_return fail(busy.error());
    if (*busy) co_return fail(std::string(hall_in_progress_text));

    nlohmann::json input = {{"examGroupId", exam_group_id}, {"id", exam_id}, {"spaceId", space_id}};
    auto post_op = graphql_post(cloud_client(*shell), std::string(download_offline_exam_query),
                                {{"input", std::move(input)}});
    auto data = co_await std::move(post_op);
    if (!data) co_return fail(std::move(data.error()));
    auto member_value = required_member(*data, {"downloadOfflineExam"});
    if (!member_value) co_return fail(std::move(member_value.error()));
    auto raw = read_raw_download(*member_value);
    if (!raw) co_return fail(std::move(raw.error()));
    // The store takes the reply's id; another exam than the one asked for must not replace it.
    if (raw->exam.id != exam_id)
        co_return fail("The cloud sent exam " + raw->exam.id + " instead of " + exam_id + "; nothing was stored.");

    ConvertedDownload download = convert_downloaded_exam(std::move(*raw));

    auto guard_op = question_change_guard(state->db, exam_id, download.exam);
    if (auto guarded = co_await std::move(guard_op); !guarded) co_return fail(std::move(guarded.error()));

    // A failed label fetch is passed over, and the students keep the names convert_downloaded_exam
    // gave them. A label found here replaces any name already set.
    auto labels_op = fetch_class_groups(cloud_client(*shell), space_id);
    if (const auto labels = co_await std::move(labels_op)) {
        for (auto& s : download.students)
            if (s.classId)
                if (const auto it = labels->find(*s.classId); it != labels->end()) s.className = it->second;
    }

    download.exam.spaceId = space_id;
    // An empty name leaves examGroupName as the conversion left it.
    if (!exam_group_name.empty()) download.exam.examGroupName = std::move(exam_group_name);

    auto store_op = cache_and_store_exam(state, std::move(download.exam), std::move(download.students));
    co_return co_await std::move(store_op);
}

asio::awaitable<admin::CommandResult> cache_and_store_exam(std::shared_ptr<HostState> state, Exam exam,
                                                           std::vector<Student> students) {
    auto turn_op = take_media_turn();
    // turn lives until the coroutine ends, so the caching and the store both run inside the same
    // media turn.
    const MediaTurn turn = co_await std::move(turn_op);
    auto cache_op = cache_exam_assets(*state, exam);
    co_await std::move(cache_op);
    // Serialised before exam is moved into the write; this JSON becomes the command's answer.
    std::string answer = exam_to_json(exam);
    auto store_op = submit_exam_write(std::move(state), std::move(exam), std::move(students));
    if (auto stored = co_await std::move(store_op); !stored) co_return fail(std::move(stored.error()));
    co_return admin::JsonAnswer::written(std::move(answer));
}

}  // namespace quorvex::cloud
