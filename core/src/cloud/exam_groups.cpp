/*
 * Reads a space's exam groups, and one group's offline exams, from the cloud and turns them into
 * the console's JSON. fetch_exam_groups and fetch_cloud_exams each build a GraphQL input and post
 * it. Each takes the list under the query's data member, reads every element with its raw reader
 * and converts it into a summary. cloud_exam_groups and cloud_exams each pair a fetch with its
 * writer to make a JsonAnswer. A failing step returns its error and nothing is written. Each
 * request sends pageSize 100 and asks for no further page.
 */
#include "cloud/exam_groups.hpp"

#include <utility>

namespace quorvex::cloud {

const std::string_view get_exam_groups_query =
    "\nquery GetExamGroups($input: ExamGroupFilterInput!) {\n"
    "  getExamGroups(input: $input) {\n"
    "    data { id name groupEnabled description examIds }\n"
    "  }\n"
    "}";

const std::string_view get_exams_query =
    "\nquery GetExams($input: GetExamsInput!) {\n"
    "  getExams(input: $input) {\n"
    "    data {\n"
    "      id name duration questionCount totalMark isOffline enabled\n"
    "      subject { id name }\n"
    "      startDate endDate\n"
    "      classes { id classGroup { id name } }\n"
    "      questionsUpdatedAt\n"
    "      questionIds\n"
    "    }\n"
    "  }\n"
    "}";

namespace {

constexpr std::int64_t page_size = 100;

// Forwards to json_read::list, binding the element type T to the reader passed in.
template <class T, class F>
Result<std::vector<T>> read_list(const nlohmann::json& v, F element) {
    return json_read::list<T>(v, element);
}

}  // namespace

// Moves the raw record's fields across and keeps only the name of the first class group found, so
// an exam given to several classes shows a single group.
ExamSummary exam_summary_of(RawExamSummary raw) {
    ExamSummary s;
    s.id = std::move(raw.id);
    s.name = std::move(raw.name);
    s.subject = std::move(raw.subject);
    s.startDate = std::move(raw.startDate);
    s.endDate = std::move(raw.endDate);
    s.duration = raw.duration;
    s.questionCount = raw.questionCount;
    s.totalMark = raw.totalMark;
    s.isOffline = raw.isOffline;
    s.enabled = raw.enabled;
    s.examGroupId = std::move(raw.examGroupId);
    for (auto& c : raw.classes)
        if (c.classGroup) {
            s.classGroupName = std::move(c.classGroup->name);
            break;
        }
    s.questionsUpdatedAt = std::move(raw.questionsUpdatedAt);
    s.questionIds = std::move(raw.questionIds);
    return s;
}

asio::awaitable<Result<std::vector<ExamGroupSummary>>> fetch_exam_groups(CloudClient client, std::string space_id,
                                                                        std::optional<std::string> session_id,
                                                                        std::optional<std::string> term_id) {
    nlohmann::json input = {{"spaceId", space_id}, {"classGroupId", nlohmann::json::array()}, {"pageSize", page_size}};
    // The session and term filters are only sent when given; cloud_exam_groups passes neither.
    if (session_id) input["sessionId"] = *session_id;
    if (term_id) input["termId"] = *term_id;
    auto op = graphql_post(std::move(client), std::string(get_exam_groups_query), {{"input", std::move(input)}});
    auto data = co_await std::move(op);
    if (!data) co_return fail(std::move(data.error()));
    auto list = required_member(*data, {"getExamGroups", "data"});
    if (!list) co_return fail(std::move(list.error()));
    auto raw = read_list<RawExamGroup>(*list, read_raw_exam_group);
    if (!raw) co_return fail(std::move(raw.error()));
    std::vector<ExamGroupSummary> groups;
    groups.reserve(raw->size());
    // examCount is the number of exam ids the group lists, so three ids give 3; the ids themselves
    // are dropped.
    for (auto& g : *raw)
        groups.push_back({std::move(g.id), std::move(g.name), g.groupEnabled, std::move(g.description),
                          static_cast<std::int64_t>(g.examIds.size())});
    co_return groups;
}

asio::awaitable<Result<std::vector<ExamSummary>>> fetch_cloud_exams(CloudClient client, std::string space_id,
                                                                   std::string exam_group_id) {
    // Asks for the group's exams with isOffline set to true in the filter.
    nlohmann::json input = {
        {"spaceId", space_id}, {"examGroupId", exam_group_id}, {"isOffline", true}, {"pageSize", page_size}};
    auto op = graphql_post(std::move(client), std::string(get_exams_query), {{"input", std::move(input)}});
    auto data = co_await std::move(op);
    if (!data) co_return fail(std::move(data.error()));
    auto list = required_member(*data, {"getExams", "data"});
    if (!list) co_return fail(std::move(list.error()));
    auto raw = read_list<RawExamSummary>(*list, read_raw_exam_summary);
    if (!raw) co_return fail(std::move(raw.error()));
    std::vector<ExamSummary> exams;
    exams.reserve(raw->size());
    for (auto& e : *raw) exams.push_back(exam_summary_of(std::move(e)));
    co_return exams;
}

// Writes each group as an object; a missing description is written as null rather than left out.
void write_exam_groups_json(JsonWriter& w, const std::vector<ExamGroupSummary>& groups) {
    w.begin_array();
    for (const auto& g : groups) {
        w.begin_object();
        w.key("id").string(g.id);
        w.key("name").string(g.name);
        w.key("groupEnabled").boolean(g.groupEnabled);
        w.key("description").string_or_null(g.description);
        w.key("examCount").integer(g.examCount);
        w.end_object();
    }
    w.end_array();
}

// Unlike the groups writer, this one leaves absent optional fields out of the object instead of
// writing null. questionIds is always written, as an empty array when there are none.
void write_exam_summaries_json(JsonWriter& w, const std::vector<ExamSummary>& exams) {
    w.begin_array();
    for (const auto& e : exams) {
        w.begin_object();
        w.key("id").string(e.id);
        w.key("name").string(e.name);
        if (e.subject) {
            w.key("subject").begin_object();
            w.key("id").string(e.subject->id);
            w.key("name").string(e.subject->name);
            w.end_object();
        }
        if (e.startDate) w.key("startDate").string(*e.startDate);
        if (e.endDate) w.key("endDate").string(*e.endDate);
        w.key("duration").integer(e.duration);
        w.key("questionCount").integer(e.questionCount);
        // totalMark is fractional, so it is written as a real, while duration and questionCount
        // are written as integers.
        w.key("totalMark").real(e.totalMark);
        w.key("isOffline").boolean(e.isOffline);
        w.key("enabled").boolean(e.enabled);
        w.key("examGroupId").string(e.examGroupId);
        if (e.classGroupName) w.key("classGroupName").string(*e.classGroupName);
        if (e.questionsUpdatedAt) w.key("questionsUpdatedAt").string(*e.questionsUpdatedAt);
        w.key("questionIds").begin_array();
        for (const auto& id : e.questionIds) w.string(id);
        w.end_array();
        w.end_object();
    }
    w.end_array();
}

asio::awaitable<admin::CommandResult> cloud_exam_groups(std::shared_ptr<Shell> shell, std::string space_id) {
    // Neither session nor term is given, so the query carries no such filter.
    auto op = fetch_exam_groups(cloud_client(*shell), std::move(space_id), std::nullopt, std::nullopt);
    auto groups = co_await std::move(op);
    if (!groups) co_return fail(std::move(groups.error()));
    // The writer's text becomes the answer once the array is closed.
    JsonWriter w;
    write_exam_groups_json(w, *groups);
    co_return admin::JsonAnswer::written(w.take());
}

asio::awaitable<admin::CommandResult> cloud_exams(std::shared_ptr<Shell> shell, std::string space_id,
                                                  std::string exam_group_id) {
    auto op = fetch_cloud_exams(cloud_client(*shell), std::move(space_id), std::move(exam_group_id));
    auto exams = co_await std::move(op);
    if (!exams) co_return fail(std::move(exams.error()));
    JsonWriter w;
    write_exam_summaries_json(w, *exams);
    co_return admin::JsonAnswer::written(w.take());
}

}  // namespace quorvex::cloud
