/*
 * Uploads locally recorded exam sessions to the cloud, and checks whether the exams of pending
 * sessions still match the cloud's question sets. sync_now runs behind a process-wide flag, so
 * only one upload runs at a time. It groups pending sessions by exam, marks each group queued and
 * posts it with the SyncOfflineSessions mutation. It then either marks the unchanged sessions
 * synced or returns the group to local. A session counts as unchanged when session_upload_value of
 * its stored row equals that of the sent copy. check_sync_conflicts fetches the cloud exam lists
 * for each distinct space and exam group and compares question ids.
 */
#include "cloud/sync.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <utility>

#include "cloud/client.hpp"
#include "cloud/exam_groups.hpp"
#include "cloud/exam_store.hpp"
#include "cloud/export.hpp"
#include "cloud/records.hpp"
#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "lib/json_writer.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"

namespace quorvex::cloud {

namespace {
constexpr std::string_view operation_text =
    "\nmutation SyncOfflineSessions($input: SyncOfflineSessionsInput!) {\n"
    "  syncOfflineSessions(input: $input) {\n"
    "    success\n"
    "    syncedSessions\n"
    "  }\n"
    "}";
// Compilation fails if the operation text's length changes, so any edit to the text must also
// update this check.
static_assert(operation_text.size() == 142);
}  // namespace

const std::string_view sync_offline_sessions_query = operation_text;
const std::string_view update_sync_state_sql = "UPDATE OfflineExamSession SET syncState=?2 WHERE id=?1";
const std::string_view mark_session_synced_sql =
    "UPDATE OfflineExamSession\n"
    "                 SET syncState='synced', serverSessionId=?2, syncedAt=?3 WHERE id=?1";

namespace {

using nlohmann::json;

// Two overlapping uploads would read and send the same pending sessions.
std::atomic<bool> upload_running{false};

class UploadSlot {
public:
    // exchange sets the flag and answers its previous value, so the slot is held only when no
    // other upload had already set it.
    UploadSlot() : held_(!upload_running.exchange(true)) {}
    ~UploadSlot() {
        // Only the slot that took the flag clears it, so a refused second upload does not release
        // the flag of the one still running.
        if (held_) upload_running.store(false);
    }
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

void write_public_students_json(json& input, const std::vector<PublicStudent>& students) {
    json list = json::array();
    for (const auto& s : students)
        list.push_back({{"id", s.id}, {"firstName", s.firstName}, {"lastName", s.lastName}, {"username", s.username}});
    input["publicStudents"] = std::move(list);
}

// Sessions of one exam in the order of the pending list.
struct ExamGroup {
    std::string examId;
    std::vector<const ExamSession*> sessions;
};

// Groups keep the order in which each exam first appears, and the pointers refer into pending,
// which must outlive the groups. Example: sessions for exams A, B, A give group A (first and
// third) and group B (second).
std::vector<ExamGroup> group_by_exam(const std::vector<ExamSession>& pending) {
    std::vector<ExamGroup> groups;
    std::map<std::string, std::size_t> at;
    for (const auto& s : pending) {
        auto [it, fresh] = at.try_emplace(s.examId, groups.size());
        if (fresh) groups.push_back({s.examId, {}});
        groups[it->second].sessions.push_back(&s);
    }
    return groups;
}

json upload_variables(const Exam& exam, const ExamGroup& group,
                      const std::map<std::string, PublicStudent>& walk_ins) {
    json sessions = json::array();
    std::vector<PublicStudent> students;
    std::set<std::string> listed;
    for (const ExamSession* s : group.sessions) {
        sessions.push_back(session_upload_value(*s));
        const auto found = walk_ins.find(s->studentId);
        // listed keeps each walk-in student once per group: two sessions by the same public
        // student add a single publicStudents entry.
        if (found != walk_ins.end() && listed.insert(found->first).second) students.push_back(found->second);
    }
    json input = json::object();
    input["spaceId"] = exam.spaceId;
    input["examGroupId"] = exam.examGroupId;
    input["examId"] = group.examId;
    input["examSessions"] = std::move(sessions);
    // publicStudents is left out entirely when no session in the group belongs to a public
    // student.
    if (!students.empty()) write_public_students_json(input, students);
    json variables = json::object();
    variables["input"] = std::move(input);
    return variables;
}

// Why the cloud did not take every session of the group, or nothing when it did.
std::optional<std::string> upload_failure(const Result<json>& data, std::size_t sent) {
    if (!data) return data.error().message();
    auto member = required_member(*data, {"syncOfflineSessions"});
    if (!member) return member.error().message();
    auto reply = read_sync_response(*member);
    if (!reply) return reply.error().message();
    if (!reply->success) return std::string(upload_refused_text);
    // Example: with 3 sent and syncedSessions at 2, this answers the partly-kept text, and the
    // whole group is treated as failed.
    if (reply->syncedSessions < static_cast<std::int64_t>(sent)) return partly_kept_text(reply->syncedSessions, sent);
    return std::nullopt;
}

std::vector<std::string> session_ids(const ExamGroup& group) {
    std::vector<std::string> ids;
    ids.reserve(group.sessions.size());
    for (const ExamSession* s : group.sessions) ids.push_back(s->id);
    return ids;
}

// One writer job and one transaction for a whole group's sessions.
asio::awaitable<Result<void>> set_sync_states(const Db& db, const ExamGroup& group, SyncState state) {
    // The ids are copied into the job, so it holds nothing from the caller's group. The first
    // failing update returns before commit, so the transaction is never committed.
    return db.write([ids = session_ids(group), state](sql::Connection& c) -> Result<void> {
        auto tx = sql::Transaction::begin(c);
        if (!tx) return fail(std::move(tx.error()));
        for (const std::string& id : ids) {
            if (auto done = update_sync_state(c, id, state); !done) return done;
        }
        return tx->commit();
    });
}

// Marks the sessions that are still exactly what was sent and answers how many; one that
// changed since it was read (a save, a submission, a reset) stays pending with its new data.
asio::awaitable<Result<std::size_t>> mark_synced(const Db& db, const ExamGroup& group) {
    std::vector<ExamSession> sent;
    sent.reserve(group.sessions.size());
    // Full copies of the sessions are moved into the job, because mark_session_synced compares
    // them with the stored rows.
    for (const ExamSession* s : group.sessions) sent.push_back(*s);
    return db.write([sent = std::move(sent)](sql::Connection& c) -> Result<std::size_t> {
        auto tx = sql::Transaction::begin(c);
        if (!tx) return fail(std::move(tx.error()));
        std::size_t marked = 0;
        for (const ExamSession& s : sent) {
            auto done = mark_session_synced(c, s);
            if (!done) return fail(std::move(done.error()));
            // marked counts only the sessions that were still identical; changed or deleted ones
            // are not counted.
            if (*done) ++marked;
        }
        if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
        return marked;
    });
}

}  // namespace

Result<SyncResponse> read_sync_response(const Json& v) {
    SyncResponse r;
    auto success = read::flag("success", r.success);
    success.required = true;
    // success must be present and not null. syncedSessions fails on null; when it is absent, it
    // keeps SyncResponse's default.
    const std::array fields{std::move(success), read::integer("syncedSessions", r.syncedSessions, false)};
    if (auto done = read::object(v, "struct SyncResponse", fields); !done) return fail(std::move(done.error()));
    return r;
}

void write_sync_report_json(JsonWriter& w, const SyncReport& report) {
    w.begin_object();
    w.key("uploaded").unsigned_integer(report.uploaded);
    w.key("conflicts").unsigned_integer(report.conflicts);
    w.key("remaining").unsigned_integer(report.remaining);
    w.key("error");
    // error is always written, as null when no group failed, so the answer always has all four
    // keys.
    if (report.error)
        w.string(*report.error);
    else
        w.null();
    w.end_object();
}

// Example: kept 2 of 3 sent gives "The cloud kept only 2 of this exam's 3 results, so none was
// marked uploaded. Try again."
std::string partly_kept_text(std::int64_t kept, std::size_t sent) {
    return "The cloud kept only " + std::to_string(kept) + " of this exam's " + std::to_string(sent) +
           " results, so none was marked uploaded. Try again.";
}

std::map<std::string, PublicStudent> public_students_by_id(const std::vector<Student>& students) {
    std::map<std::string, PublicStudent> out;
    // Only public students are kept; when an id repeats, the last one seen wins.
    for (const auto& s : students)
        if (s.isPublic) out.insert_or_assign(s.id, PublicStudent{s.id, s.firstName, s.lastName, s.username});
    return out;
}

std::string_view upload_status_text(SessionStatus status) {
    switch (status) {
        case SessionStatus::not_started: return "notStarted";
        case SessionStatus::in_progress: return "inProgress";
        // Submitted and auto-submitted sessions both upload as completed, so the upload does not
        // tell them apart.
        case SessionStatus::submitted:
        case SessionStatus::auto_submitted: return "completed";
        case SessionStatus::abandoned: return "terminated";
    }
    // Reached only for a value outside the listed enumerators.
    std::abort();
}

// mark_session_synced compares this same value, so a field added here widens what counts as a
// change since upload.
json session_upload_value(const ExamSession& s) {
    json o = json::object();
    o["id"] = s.id;
    o["examId"] = s.examId;
    o["studentId"] = s.studentId;
    o["status"] = std::string(upload_status_text(s.status));
    o["totalScore"] = s.totalScore ? finite_or_null(*s.totalScore) : json(nullptr);
    o["answers"] = answers_to_value(s.answers);
    o["timeStarted"] = s.timeStarted;
    o["lastSavedAt"] = s.lastSavedAt;
    o["warningCount"] = s.warningCount;
    o["createdAt"] = s.createdAt;
    // A session with no expected end time sends lastSavedAt in its place.
    o["expectedEndTime"] = s.expectedEndTime.value_or(s.lastSavedAt);
    o["timeLeft"] = finite_or_null(s.timeLeft);
    o["updatedAt"] = s.updatedAt;
    return o;
}

Result<void> update_sync_state(sql::Connection& conn, const std::string& session_id, SyncState state) {
    auto stmt = conn.prepare_cached(update_sync_state_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(session_id, to_text(state));
    return stmt->run();
}

Result<bool> mark_session_synced(sql::Connection& conn, const ExamSession& sent) {
    auto current = session_by_id_query(conn, sent.id);
    if (!current) return fail(std::move(current.error()));
    // A session that is no longer stored is neither marked nor counted.
    if (!*current) return false;
    if (session_upload_value(**current) != session_upload_value(sent)) {
        // Queued for this upload after it changed: pending again, not left looking in flight.
        if (auto back = update_sync_state(conn, sent.id, SyncState::local); !back) return fail(std::move(back.error()));
        return false;
    }
    const std::string synced_at = format_rfc3339(now_utc());
    auto stmt = conn.prepare_cached(mark_session_synced_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(sent.id, sent.id, synced_at);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    return true;
}

void write_sync_conflicts_json(JsonWriter& w, const std::vector<SyncConflict>& conflicts) {
    w.begin_array();
    for (const auto& c : conflicts) {
        w.begin_object();
        w.key("examId").string(c.examId);
        w.key("examName").string(c.examName);
        w.key("pendingCount").unsigned_integer(c.pendingCount);
        w.end_object();
    }
    w.end_array();
}

asio::awaitable<admin::CommandResult> sync_now(std::shared_ptr<Shell> shell) {
    // The slot is released when the coroutine finishes, whichever co_return ends it.
    const UploadSlot slot;
    if (!slot.held()) co_return fail(std::string(upload_running_text));
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    const Db db = (*host)->db;
    const CloudClient client = cloud_client(*shell);

    auto pending_op = read_pending_sessions(db);
    auto pending = co_await std::move(pending_op);
    if (!pending) co_return fail(std::move(pending.error()));
    SyncReport report;
    // With nothing pending, no students or exams are read, and the report is written as
    // constructed.
    if (!pending->empty()) {
        auto students_op = read_students(db);
        auto students = co_await std::move(students_op);
        if (!students) co_return fail(std::move(students.error()));
        const auto walk_ins = public_students_by_id(*students);

        const std::vector<ExamGroup> groups = group_by_exam(*pending);
        for (const ExamGroup& group : groups) {
            const std::size_t n = group.sessions.size();
            auto exam_op = load_exam(db, group.examId);
            auto exam = co_await std::move(exam_op);
            if (!exam) co_return fail(std::move(exam.error()));
            // An exam that is missing, or lacks a space or an exam group, cannot be uploaded. Its
            // sessions stay in their current state and count as remaining.
            if (!*exam || (*exam)->spaceId.empty() || (*exam)->examGroupId.empty()) {
                report.remaining += n;
                continue;
            }
            // Sessions are marked queued before the post, so they read as in flight while the post
            // is awaited.
            auto queue_op = set_sync_states(db, group, SyncState::queued);
            if (auto queued = co_await std::move(queue_op); !queued) co_return fail(std::move(queued.error()));
            auto post_op = graphql_post(client, std::string(sync_offline_sessions_query),
                                        upload_variables(**exam, group, walk_ins));
            const auto data = co_await std::move(post_op);
            // A partial take is treated as a refusal: the reply does not say which were kept.
            if (auto failure = upload_failure(data, n)) {
                auto back_op = set_sync_states(db, group, SyncState::local);
                if (auto back = co_await std::move(back_op); !back) co_return fail(std::move(back.error()));
                report.remaining += n;
                // Each failing group overwrites error, so the report holds the last failure while
                // later groups are still tried.
                report.error = std::move(*failure);
                continue;
            }
            auto mark_op = mark_synced(db, group);
            auto marked = co_await std::move(mark_op);
            if (!marked) co_return fail(std::move(marked.error()));
            report.uploaded += *marked;
            // Example: 3 sent and 2 marked adds 2 to uploaded and 1 to remaining, for the session
            // that had changed since it was read.
            report.remaining += n - *marked;
        }
    }
    JsonWriter w;
    write_sync_report_json(w, report);
    co_return admin::JsonAnswer::written(w.take());
}

asio::awaitable<admin::CommandResult> check_sync_conflicts(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    const Db db = (*host)->db;
    const CloudClient client = cloud_client(*shell);

    auto pending_op = read_pending_sessions(db);
    auto pending = co_await std::move(pending_op);
    if (!pending) co_return fail(std::move(pending.error()));

    // Exam ids in the order the pending list first names them, each with its count.
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    std::map<std::string, std::size_t> count_at;
    for (const auto& s : *pending) {
        // This uses the same first-seen ordering as group_by_exam: sessions for exams A, B, A give
        // A with a count of 2 and B with 1.
        auto [it, fresh] = count_at.try_emplace(s.examId, counts.size());
        if (fresh) counts.emplace_back(s.examId, 0);
        ++counts[it->second].second;
    }

    std::map<std::string, std::optional<Exam>> stored;
    std::vector<std::pair<std::string, std::string>> groups;
    for (const auto& entry : counts) {
        const std::string& exam_id = entry.first;
        auto op = load_exam(db, exam_id);
        auto exam = co_await std::move(op);
        if (!exam) co_return fail(std::move(exam.error()));
        // An exam without a space or group is never uploaded, so it cannot conflict; asking
        // the cloud about it would only fail the check.
        if (*exam && !(*exam)->spaceId.empty() && !(*exam)->examGroupId.empty()) {
            std::pair<std::string, std::string> group{(*exam)->spaceId, (*exam)->examGroupId};
            // groups holds distinct pairs of space and exam group, so exams that share a group
            // cause only one fetch.
            if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(std::move(group));
        }
        // Every counted exam id gets an entry, even for an absent exam, so stored.at below always
        // finds it.
        stored.emplace(exam_id, std::move(*exam));
    }

    std::map<std::string, ExamSummary> cloud_exams;
    for (const auto& group : groups) {
        auto op = fetch_cloud_exams(client, group.first, group.second);
        auto listed = co_await std::move(op);
        if (!listed) co_return fail(std::move(listed.error()));
        // A later group's summary with the same exam id replaces the earlier one.
        for (auto& summary : *listed) cloud_exams.insert_or_assign(summary.id, std::move(summary));
    }

    std::vector<SyncConflict> conflicts;
    for (const auto& [exam_id, count] : counts) {
        const auto& exam = stored.at(exam_id);
        const auto online = cloud_exams.find(exam_id);
        // Exams the cloud does not list, or lists with no question ids, are not reported.
        if (!exam || online == cloud_exams.end() || online->second.questionIds.empty()) continue;
        const std::set<std::string> cloud_ids(online->second.questionIds.begin(), online->second.questionIds.end());
        // Example: local questions q1 and q2 against cloud ids q1 and q3 report that exam with its
        // pending count.
        if (cloud_ids != question_id_set(exam->questions)) conflicts.push_back({exam_id, exam->name, count});
    }
    JsonWriter w;
    write_sync_conflicts_json(w, conflicts);
    co_return admin::JsonAnswer::written(w.take());
}

}  // namespace quorvex::cloud
