// Result upload, the conflict check and the results export through the dispatcher, against
// the stand-in cloud: the states left in the database, what the cloud received, the
// answers, and the export file byte for byte.
#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin/backup_restore.hpp"
#include "cloud/export.hpp"
#include "cloud/sync.hpp"
#include "cloud_fixture.hpp"
#include "db/repo.hpp"
#include "lib/timestamp.hpp"
#include "save.hpp"

namespace quorvex::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The report's error text for an exam whose upload the cloud refuses. Several tests compare whole
// reports against it, so the host's wording must match it exactly.
constexpr const char* refused_text = "Brindlewax rejected this exam's results. Try again.";
// The failure message of a sync_now called while another is still running. It comes back as the
// command's error, not inside a report.
constexpr const char* running_text = "An upload is already running; wait for it to finish before starting another.";

// Each test starts signed in, with three exams and three students already stored. It then adds its
// own sessions through add_session and reads them back through sessions() or states().
class CloudSyncTest : public test::CloudFixture {
protected:
    void SetUp() override {
        // The base SetUp asserts inside a void helper, which only returns from that helper.
        // Wrapping it makes a failure there stop this SetUp before the inserts run.
        ASSERT_NO_FATAL_FAILURE(CloudFixture::SetUp());
        // The cloud commands below need a signed-in console. A failed login stops the setup here,
        // so no test runs unsigned.
        ASSERT_NO_FATAL_FAILURE(sign_in());
        // The two graded exams share a space and an exam group. The third has an empty
        // examGroupId, which the tests expect upload to skip and the conflict check not to ask
        // about.
        h.exec("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, spaceId, examGroupId) "
               "VALUES ('ex-math-jss1', 'Mathematics', '2026-03-02T08:00:00+00:00', '2026-03-09T08:00:00+00:00', "
               "60, 20, 'sp-greenfield', 'eg-second-term'), "
               "('ex-eng-jss1', 'English', '2026-03-02T08:00:00+00:00', '2026-03-09T08:00:00+00:00', "
               "60, 20, 'sp-greenfield', 'eg-second-term'), "
               "('ex-local', 'Local quiz', '2026-03-02T08:00:00+00:00', '2026-03-09T08:00:00+00:00', "
               "30, 10, 'sp-greenfield', '')");
        // isPublic 1 makes walk-1 the walk-in. The tests expect its name fields listed under
        // publicStudents in every exam upload it appears in, while the other two students go by id
        // alone.
        h.exec("INSERT INTO Student (id, username, firstName, lastName, isPublic) VALUES "
               "('stu-001', 'stu001', 'Ada', 'Obi', 0), ('stu-002', 'stu002', 'Chi', 'Eze', 0), "
               "('walk-1', 'walk1', 'Bola', 'Ade', 1)");
    }

    // id, exam, student, status, syncState, updatedAt; the rest fixed or as given.
    void add_session(const std::string& id, const std::string& exam, const std::string& student,
                     const std::string& status, const std::string& sync, const std::string& updated,
                     const std::string& answers = "[]", const std::string& total = "NULL",
                     const std::string& expected_end = "NULL", const std::string& time_left = "0") {
        // total, expected_end and time_left are pasted into the SQL unquoted. Callers therefore
        // pass NULL, a bare number, or a literal already wrapped in single quotes. lastSavedAt and
        // updatedAt both take `updated`, and warningCount is fixed at 1.
        h.exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, expectedEndTime, "
               "lastSavedAt, status, answers, totalScore, warningCount, syncState, createdAt, updatedAt) VALUES ('" +
               id + "', '" + exam + "', '" + student + "', '2026-03-02T08:00:00+00:00', " + time_left + ", " +
               expected_end + ", '" + updated + "', '" + status + "', '" + answers + "', " + total + ", 1, '" + sync +
               "', '2026-03-02T08:00:00+00:00', '" + updated + "')");
    }

    // Reads every session row through the host's own database read path, blocking until done, and
    // keys the rows by id so tests can pick one with at().
    std::map<std::string, ExamSession> sessions() {
        auto rows = block_on(h.state->db.read([](sql::Connection& c) -> Result<std::vector<ExamSession>> {
            auto stmt = c.prepare("SELECT * FROM OfflineExamSession");
            if (!stmt) return fail(std::move(stmt.error()));
            return all_rows(*stmt, session_from_row);
        }));
        // EXPECT rather than ASSERT because the method returns a value. A failed read records a
        // failure and yields an empty map, so a later at() throws.
        EXPECT_TRUE(rows) << rows.error().full();
        std::map<std::string, ExamSession> out;
        if (rows)
            for (auto& s : *rows) out.emplace(s.id, std::move(s));
        return out;
    }

    // Reduces each row to its sync state's text, so a whole table's states can be compared to one
    // literal map.
    std::map<std::string, std::string> states() {
        std::map<std::string, std::string> out;
        for (const auto& [id, s] : sessions()) out[id] = std::string(to_text(s.syncState));
        return out;
    }

    // The exam id is merged into the mode, so callers pass only the mode fields, such as "accept",
    // "refuse", or "partial" with an "accept" count.
    void upload_mode(const std::string& exam, json mode) {
        mode["examId"] = exam;
        cloud.control("POST", "/__control/sync", mode);
    }

    // Builds the exact text sync_now answers, with conflicts always 0. A null error dumps as null
    // and a string as a quoted string. For example, report(1, 0, nullptr) is
    // {"uploaded":1,"conflicts":0,"remaining":0,"error":null}.
    static std::string report(int uploaded, int remaining, const json& error) {
        return R"({"uploaded":)" + std::to_string(uploaded) + R"(,"conflicts":0,"remaining":)" +
               std::to_string(remaining) + R"(,"error":)" + error.dump() + "}";
    }

    static std::string read_file(const fs::path& path) {
        // Binary mode, so the export is compared byte for byte with no newline translation.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Entry names as a set, so two listings compare equal whatever order the directory iterator
    // returns.
    static std::set<std::string> listing(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

};

// Six sessions cover each case the upload has to sort. Two are sent and kept, one is sent and
// refused, one has no group, one is unfinished and one is already synced.
TEST_F(CloudSyncTest, OneExamAcceptedAnotherRefusedAndOneWithoutAGroupKept) {
    // s-m1 is submitted with one scored answer and an expected end. It shows the full form a
    // session is uploaded in.
    add_session("s-m1", "ex-math-jss1", "stu-001", "submitted", "local", "2026-03-02T09:50:00+00:00",
                R"([{"questionId":"q1","answer":"1","isCorrect":true,"score":2}])", "2",
                "'2026-03-02T10:00:00+00:00'");
    // s-m2 is an auto-submitted walk-in that is already queued. It has no expected end, yet its
    // upload carries one equal to its updatedAt, and its 12.5 timeLeft goes out unchanged.
    add_session("s-m2", "ex-math-jss1", "walk-1", "auto_submitted", "queued", "2026-03-02T10:01:00+00:00", "[]",
                "NULL", "NULL", "12.5");
    // s-e1 starts in conflict and is still sent. Being refused puts it back to local.
    add_session("s-e1", "ex-eng-jss1", "walk-1", "submitted", "conflict", "2026-03-02T11:00:00+00:00");
    add_session("s-x", "ex-local", "stu-001", "submitted", "local", "2026-03-02T12:00:00+00:00");
    add_session("s-live", "ex-eng-jss1", "stu-001", "in_progress", "local", "2026-03-02T09:00:00+00:00");
    add_session("s-done", "ex-math-jss1", "stu-002", "submitted", "synced", "2026-03-02T09:00:00+00:00");
    // Only the English exam is refused on this first round; mathematics is left to the cloud's
    // default handling.
    upload_mode("ex-eng-jss1", {{"mode", "refuse"}});

    // Uploaded 2 counts s-m1 and s-m2. Remaining 2 counts s-e1 and s-x: s-x counts as pending even
    // though it is never sent, while the unfinished s-live and the synced s-done are not counted.
    const auto first = h.answer("sync_now");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->text(), report(2, 2, refused_text));

    const auto after = sessions();
    // Each accepted session gets its own id as serverSessionId. Its syncedAt must survive a parse
    // and format round trip unchanged, so it is stored already in the host's time form.
    for (const char* id : {"s-m1", "s-m2"}) {
        const auto& s = after.at(id);
        EXPECT_EQ(s.syncState, SyncState::synced) << id;
        EXPECT_EQ(s.serverSessionId, id);
        ASSERT_TRUE(s.syncedAt) << id;
        const auto at = parse_rfc3339(*s.syncedAt);
        ASSERT_TRUE(at) << *s.syncedAt;
        EXPECT_EQ(format_rfc3339(*at), *s.syncedAt) << "the host's one time form";
    }
    EXPECT_EQ(after.at("s-e1").syncState, SyncState::local) << "refused: back to local";
    EXPECT_EQ(after.at("s-x").syncState, SyncState::local) << "no exam group: never sent, left as it was";
    EXPECT_EQ(after.at("s-live").syncState, SyncState::local);
    EXPECT_FALSE(after.at("s-e1").syncedAt);

    // One request per exam, walk-ins listed with their exam; keys go out in byte order.
    const auto sent = requests_of("SyncOfflineSessions");
    // Two requests, one per exam, with mathematics first. The exam without a group sends none.
    ASSERT_EQ(sent.size(), 2u);
    // Keys are sorted and numbers go as doubles, so a score of 2 becomes 2.0 and a timeLeft of 0
    // becomes 0.0. Both submitted and auto_submitted go out as "completed". A null totalScore
    // stays null, and syncState is not sent.
    const std::string math_input =
        R"({"input":{"examGroupId":"eg-second-term","examId":"ex-math-jss1","examSessions":[)"
        R"({"answers":[{"answer":"1","isCorrect":true,"questionId":"q1","score":2.0}],)"
        R"("createdAt":"2026-03-02T08:00:00+00:00","examId":"ex-math-jss1",)"
        R"("expectedEndTime":"2026-03-02T10:00:00+00:00","id":"s-m1","lastSavedAt":"2026-03-02T09:50:00+00:00",)"
        R"("status":"completed","studentId":"stu-001","timeLeft":0.0,"timeStarted":"2026-03-02T08:00:00+00:00",)"
        R"("totalScore":2.0,"updatedAt":"2026-03-02T09:50:00+00:00","warningCount":1},)"
        R"({"answers":[],"createdAt":"2026-03-02T08:00:00+00:00","examId":"ex-math-jss1",)"
        R"("expectedEndTime":"2026-03-02T10:01:00+00:00","id":"s-m2","lastSavedAt":"2026-03-02T10:01:00+00:00",)"
        R"("status":"completed","studentId":"walk-1","timeLeft":12.5,"timeStarted":"2026-03-02T08:00:00+00:00",)"
        R"("totalScore":null,"updatedAt":"2026-03-02T10:01:00+00:00","warningCount":1}],)"
        R"("publicStudents":[{"firstName":"Bola","id":"walk-1","lastName":"Ade","username":"walk1"}],)"
        R"("spaceId":"sp-greenfield"}})";
    // The body is compared as the exact text sent, query whitespace and escapes included. Any
    // change in how the request is serialized breaks this check.
    EXPECT_EQ(sent[0]["body"],
              R"({"query":"\nmutation SyncOfflineSessions($input: SyncOfflineSessionsInput!) {\n  )"
              R"(syncOfflineSessions(input: $input) {\n    success\n    syncedSessions\n  }\n}","variables":)" +
                  math_input + "}");
    // The English body is parsed rather than compared as text, since only its session count and
    // walk-in list matter here.
    const auto eng = json::parse(sent[1]["body"].get<std::string>())["variables"]["input"];
    EXPECT_EQ(eng["examSessions"].size(), 1u);
    EXPECT_EQ(eng["publicStudents"],
              json::parse(R"([{"firstName":"Bola","id":"walk-1","lastName":"Ade","username":"walk1"}])"))
        << "a walk-in is listed again for every exam they sat";

    // The cloud's own record of what it kept, per exam.
    auto synced = cloud.control("GET", "/__control/synced");
    ASSERT_TRUE(synced.contains("ex-math-jss1"));
    EXPECT_FALSE(synced.contains("ex-eng-jss1")) << "a refused upload keeps nothing";
    EXPECT_EQ(synced["ex-math-jss1"]["sessions"].size(), 2u);

    // Once the cloud takes it, the refused exam goes; the synced ones are not sent again.
    upload_mode("ex-eng-jss1", {{"mode", "accept"}});
    // Only s-e1 goes this time: 1 uploaded, with s-x still the 1 remaining. That makes three
    // upload requests in all.
    EXPECT_EQ(h.answer("sync_now")->text(), report(1, 1, nullptr));
    EXPECT_EQ(requests_of("SyncOfflineSessions").size(), 3u);
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"s-done", "synced"}, {"s-e1", "synced"},
                                                             {"s-live", "local"}, {"s-m1", "synced"},
                                                             {"s-m2", "synced"}, {"s-x", "local"}}));
    // s-done was inserted with no serverSessionId. It still has none, so the upload never rewrote
    // a row that was already synced.
    EXPECT_EQ(sessions().at("s-done").serverSessionId, std::nullopt) << "a synced row is never touched";
}

// Each way the cloud can fail an upload must leave both sessions local, with a report of 0
// uploaded and 2 remaining and its own error text.
TEST_F(CloudSyncTest, AnExamTheCloudDidNotWhollyTakeGoesBackToLocal) {
    add_session("s-m1", "ex-math-jss1", "stu-001", "submitted", "local", "2026-03-02T09:50:00+00:00");
    add_session("s-m2", "ex-math-jss1", "walk-1", "auto_submitted", "local", "2026-03-02T10:01:00+00:00");
    // Each case is the control path to post, its body, and the error text the report must carry.
    // The partial case has the cloud keep 1 of the 2 results, which still marks neither.
    const struct {
        const char* control;
        json body;
        std::string error;
    } cases[] = {
        {"/__control/sync", {{"examId", "ex-math-jss1"}, {"mode", "partial"}, {"accept", 1}},
         "The cloud kept only 1 of this exam's 2 results, so none was marked uploaded. Try again."},
        {"/__control/sync", {{"examId", "ex-math-jss1"}, {"mode", "refuse"}}, refused_text},
        {"/__control/fault", {{"operation", "SyncOfflineSessions"}, {"kind", "graphql-error"}, {"message", "busy"}},
         "graphql error: busy"},
        {"/__control/fault", {{"operation", "SyncOfflineSessions"}, {"kind", "reply"}, {"body", R"({"data":{}})"}},
         "missing syncOfflineSessions"},
        {"/__control/fault",
         {{"operation", "SyncOfflineSessions"}, {"kind", "reply"},
          {"body", R"({"data":{"syncOfflineSessions":{"syncedSessions":2}}})"}},
         "missing field `success`"},
    };
    for (const auto& c : cases) {
        cloud.control("POST", c.control, c.body);
        const auto answer = h.answer("sync_now");
        // A failed upload is still a successful answer; the failure is carried in the report's
        // error field.
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->text(), report(0, 2, c.error)) << c.body.dump();
        EXPECT_EQ(states(), (std::map<std::string, std::string>{{"s-m1", "local"}, {"s-m2", "local"}}))
            << c.body.dump();
        // Accept is set back after each case, so the next case's failure comes only from its own
        // control.
        upload_mode("ex-math-jss1", {{"mode", "accept"}});
    }
    // With accept in place both sessions go up: 2 uploaded and 0 remaining. A second call then
    // finds nothing to send.
    EXPECT_EQ(h.answer("sync_now")->text(), report(2, 0, nullptr));
    EXPECT_EQ(h.answer("sync_now")->text(), report(0, 0, nullptr)) << "nothing left pending";
}

TEST_F(CloudSyncTest, ASecondUploadWhileOneRunsIsRefusedAndSendsNothing) {
    add_session("s-m1", "ex-math-jss1", "stu-001", "submitted", "local", "2026-03-02T09:50:00+00:00");
    add_session("s-e1", "ex-eng-jss1", "walk-1", "submitted", "local", "2026-03-02T10:50:00+00:00");
    // The first upload's request is held at the cloud until the second call has its answer.
    hold("SyncOfflineSessions");
    // call starts the command without waiting for it. The held request keeps this first upload
    // running until release().
    auto first = h.call("sync_now");
    // Wait until the first upload's request has reached the cloud: it is then in flight.
    ASSERT_TRUE(quorvex::test::eventually([&] { return !requests_of("SyncOfflineSessions").empty(); }));
    ASSERT_EQ(requests_of("SyncOfflineSessions").size(), 1u);

    EXPECT_EQ(error_of("sync_now"), running_text);
    // Releasing the held mathematics request lets the first upload go on to send English as well,
    // two requests in all.
    release();
    const auto done = first.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->text(), report(2, 0, nullptr));
    EXPECT_EQ(requests_of("SyncOfflineSessions").size(), 2u) << "one per exam, from the first call only";
    EXPECT_EQ(h.answer("sync_now")->text(), report(0, 0, nullptr)) << "the next call runs once the first is over";
}

// A result that changes after the cloud was sent its old form must go again: whether the
// change lands while the upload is in flight or after it was marked.
TEST_F(CloudSyncTest, AResultChangedDuringOrAfterItsUploadIsPendingAgainAndSentAnew) {
    using Change = std::function<void()>;
    // Returns a change that saves a late answer to q2 into s-1 with the requested status.
    // in_progress makes it an autosave, and submitted makes it the student's own hand-in.
    const auto save = [this](SessionStatus requested) -> Change {
        return [this, requested] {
            const std::vector<quorvex::Answer> late{{"q2", "late answer", std::nullopt, std::nullopt, {}}};
            const auto saved = block_on(save_answers(*h.state, "s-1", late, std::nullopt, requested));
            ASSERT_TRUE(saved) << saved.error().full();
        };
    };
    const Change reset = [this] {
        const auto done = h.answer("reset_session", {{"sessionId", "s-1"}, {"resetDurationMinutes", 5}});
        ASSERT_TRUE(done) << done.error().message();
    };
    struct Case {
        const char* name;
        Change change;
        bool in_flight;  // during the upload's request, else after the upload was marked
    };
    const Case cases[] = {
        {"a late autosave during the upload", save(SessionStatus::in_progress), true},
        {"the student's own submission during the upload", save(SessionStatus::submitted), true},
        {"a reset during the upload", reset, true},
        {"the student's own submission after the upload", save(SessionStatus::submitted), false},
    };
    // Every case starts from a single auto-submitted, local s-1 holding one answer. The DELETE
    // clears the row the previous case left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.exec("DELETE FROM OfflineExamSession");
        add_session("s-1", "ex-math-jss1", "stu-001", "auto_submitted", "local", "2026-03-02T09:50:00+00:00",
                    R"([{"questionId":"q1","answer":"first","isCorrect":null,"score":null}])");
        if (c.in_flight) {
            // Requests from earlier cases stay in the cloud's log, so the count is taken first and
            // the new upload is recognized by the growth.
            const std::size_t before = requests_of("SyncOfflineSessions").size();
            hold("SyncOfflineSessions");
            auto upload = h.call("sync_now");
            ASSERT_TRUE(
                quorvex::test::eventually([&] { return requests_of("SyncOfflineSessions").size() != before; }));
            ASSERT_EQ(requests_of("SyncOfflineSessions").size(), before + 1) << "the upload is in flight";
            // The change lands while the cloud still holds the old form's request.
            c.change();
            release();
            const auto done = upload.get();
            ASSERT_TRUE(done) << done.error().message();
            // The cloud took the old form, but the row has changed since, so it counts as
            // remaining: 0 uploaded, 1 remaining.
            EXPECT_EQ(done->text(), report(0, 1, nullptr)) << "sent but changed since: not counted as uploaded";
        } else {
            // Here the upload finishes and is marked synced first, and only then does the change
            // land.
            EXPECT_EQ(h.answer("sync_now")->text(), report(1, 0, nullptr));
            EXPECT_EQ(states().at("s-1"), "synced");
            c.change();
        }
        // Either way the change puts the row back to local and clears serverSessionId and
        // syncedAt, so the old upload leaves no mark.
        const ExamSession changed = sessions().at("s-1");
        EXPECT_EQ(changed.syncState, SyncState::local);
        EXPECT_FALSE(changed.serverSessionId);
        EXPECT_FALSE(changed.syncedAt);

        // A reset session is pending again once it is handed in.
        if (changed.status == SessionStatus::in_progress) save(SessionStatus::submitted)();
        EXPECT_EQ(h.answer("sync_now")->text(), report(1, 0, nullptr)) << "the new form goes up";
        const auto sent = requests_of("SyncOfflineSessions");
        ASSERT_FALSE(sent.empty());
        // The last upload must carry the row's current updatedAt and the late answer, not the form
        // the cloud received before.
        const auto last = json::parse(sent.back()["body"].get<std::string>());
        const auto& uploaded = last["variables"]["input"]["examSessions"].at(0);
        EXPECT_EQ(uploaded["updatedAt"], sessions().at("s-1").updatedAt);
        EXPECT_NE(uploaded["answers"].dump().find("late answer"), std::string::npos) << uploaded.dump();
        EXPECT_EQ(states().at("s-1"), "synced");
    }
}

TEST_F(CloudSyncTest, ConflictsListExamsWhoseQuestionsChangedOnline) {
    // With nothing pending, the check answers an empty list without asking the cloud for exams.
    EXPECT_EQ(h.answer("check_sync_conflicts")->text(), "[]");
    EXPECT_TRUE(requests_of("GetExams").empty()) << "nothing pending, nothing asked";

    // The cloud's current question ids for both exams. The stored questions are built from these,
    // so nothing differs yet.
    const auto listed = h.answer("cloud_exams", {{"spaceId", "sp-greenfield"}, {"examGroupId", "eg-second-term"}});
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::string, std::vector<std::string>> ids;
    for (const auto& exam : listed->parsed())
        ids[exam["id"].get<std::string>()] = exam["questionIds"].get<std::vector<std::string>>();
    ASSERT_FALSE(ids["ex-math-jss1"].empty());
    ASSERT_FALSE(ids["ex-eng-jss1"].empty());
    // The stored copies hold the same ids; the mathematics ones in another order.
    std::vector<std::string> math(ids["ex-math-jss1"].rbegin(), ids["ex-math-jss1"].rend());
    for (const auto& [exam, list] : std::map<std::string, std::vector<std::string>>{
             {"ex-math-jss1", math}, {"ex-eng-jss1", ids["ex-eng-jss1"]}})
        for (std::size_t i = 0; i < list.size(); ++i)
            h.exec("INSERT INTO OfflineExamQuestion (id, questionId, question, type, examId) VALUES ('" + exam + "-" +
                   std::to_string(i) + "', '" + list[i] + "', 'Q', 'objective', '" + exam + "')");

    add_session("s-m1", "ex-math-jss1", "stu-001", "submitted", "local", "2026-03-02T09:50:00+00:00");
    add_session("s-e1", "ex-eng-jss1", "walk-1", "submitted", "local", "2026-03-02T10:50:00+00:00");
    add_session("s-e2", "ex-eng-jss1", "stu-001", "auto_submitted", "queued", "2026-03-02T10:51:00+00:00");
    add_session("s-e3", "ex-eng-jss1", "stu-002", "in_progress", "local", "2026-03-02T10:52:00+00:00");
    add_session("s-x", "ex-local", "stu-001", "submitted", "local", "2026-03-02T10:53:00+00:00");
    const auto asked_before = requests_of("GetExams").size();
    // One GetExams request covers the group both exams share. The exam without a group causes
    // none.
    EXPECT_EQ(h.answer("check_sync_conflicts")->text(), "[]");
    EXPECT_EQ(requests_of("GetExams").size(), asked_before + 1)
        << "one request for the shared exam group, none for an exam without one";

    // Changes the English exam's question ids at the cloud, so the stored copy no longer matches.
    cloud.control("POST", "/__control/exam", {{"id", "ex-eng-jss1"}, {"bumpQuestions", true}});
    // pendingCount 2 counts s-e1, which is local, and s-e2, which is queued. s-e3 is in progress
    // and is not counted.
    EXPECT_EQ(h.answer("check_sync_conflicts")->text(),
              R"([{"examId":"ex-eng-jss1","examName":"English","pendingCount":2}])");
    EXPECT_EQ(states(), (std::map<std::string, std::string>{
                            {"s-e1", "local"}, {"s-e2", "queued"}, {"s-e3", "local"}, {"s-m1", "local"},
                            {"s-x", "local"}}))
        << "the check writes nothing";

    // A GraphQL error on GetExams must fail the command, not be read as an empty list.
    arm({{"operation", "GetExams"}, {"kind", "graphql-error"}, {"message", "busy"}});
    EXPECT_EQ(error_of("check_sync_conflicts"), "graphql error: busy") << "not answered as no conflicts";
}

TEST_F(CloudSyncTest, ExportWithNothingPendingIsFiveLines) {
    // An in-progress session is not pending, so the export's sessions list is empty.
    add_session("s-live", "ex-math-jss1", "stu-001", "in_progress", "local", "2026-03-02T09:00:00+00:00");
    const fs::path dest = h.dir.path() / "results.json";
    const auto answer = h.answer("export_results", {{"dest", dest.string()}});
    ASSERT_TRUE(answer) << answer.error().message();
    const std::string text = read_file(dest);
    // exportedAt is taken from the file itself. It must be in the host's time form, checked by a
    // round trip.
    const std::string at = json::parse(text)["exportedAt"];
    const auto parsed = parse_rfc3339(at);
    ASSERT_TRUE(parsed) << at;
    EXPECT_EQ(format_rfc3339(*parsed), at);
    // Two-space indent with sorted keys gives exactly five lines. version is 2.
    EXPECT_EQ(text, "{\n  \"exportedAt\": \"" + at + "\",\n  \"sessions\": [],\n  \"version\": 2\n}");
    // The answer is the number of bytes written, which equals the file's length.
    EXPECT_EQ(*answer, Answer(json(text.size())));
}

TEST_F(CloudSyncTest, ExportWritesThePendingSessionsOldestFirstOverAnOldFile) {
    // s-a is in conflict and carries the leftovers of an earlier upload. Its second answer has no
    // isCorrect or score and is written as given.
    add_session("s-a", "ex-math-jss1", "stu-001", "submitted", "conflict", "2026-03-02T10:00:00+00:00",
                R"([{"questionId":"q1","answer":"B","isCorrect":false,"score":0,"resources":["r1.png"]},)"
                R"({"questionId":"q2","answer":"x"}])",
                "7.5", "'2026-03-02T09:00:00+00:00'", "125.5");
    h.exec("UPDATE OfflineExamSession SET syncedAt='2026-03-01T08:00:00+00:00', serverSessionId='s-a' WHERE id='s-a'");
    add_session("s-b", "ex-math-jss1", "walk-1", "auto_submitted", "queued", "2026-03-02T09:30:00+00:00");
    // The in-progress s-c, the synced s-d and the abandoned s-e are left out of the export.
    add_session("s-c", "ex-eng-jss1", "stu-001", "in_progress", "local", "2026-03-02T08:30:00+00:00");
    add_session("s-d", "ex-eng-jss1", "walk-1", "submitted", "synced", "2026-03-02T08:30:00+00:00");
    add_session("s-e", "ex-eng-jss1", "stu-002", "abandoned", "local", "2026-03-02T08:30:00+00:00");
    const fs::path dest = h.dir.path() / "results.json";
    // The old file is longer than the export. Any leftover bytes from it would break the
    // byte-for-byte comparison, so the write must replace the whole file.
    std::ofstream(dest) << std::string(4096, 'x');

    const auto answer = h.answer("export_results", {{"dest", dest.string()}});
    ASSERT_TRUE(answer) << answer.error().message();
    const std::string text = read_file(dest);
    const std::string at = json::parse(text)["exportedAt"];
    // s-b comes before s-a because its updatedAt is earlier. Absent fields are omitted rather than
    // written as null. Unlike the upload, status stays as stored and syncState is included.
    const std::string expected = "{\n"
                                 "  \"exportedAt\": \"" + at + "\",\n"
                                 R"(  "sessions": [
    {
      "answers": [],
      "createdAt": "2026-03-02T08:00:00+00:00",
      "examId": "ex-math-jss1",
      "id": "s-b",
      "lastSavedAt": "2026-03-02T09:30:00+00:00",
      "status": "auto_submitted",
      "studentId": "walk-1",
      "syncState": "queued",
      "timeLeft": 0.0,
      "timeStarted": "2026-03-02T08:00:00+00:00",
      "updatedAt": "2026-03-02T09:30:00+00:00",
      "warningCount": 1
    },
    {
      "answers": [
        {
          "answer": "B",
          "isCorrect": false,
          "questionId": "q1",
          "resources": [
            "r1.png"
          ],
          "score": 0.0
        },
        {
          "answer": "x",
          "questionId": "q2"
        }
      ],
      "createdAt": "2026-03-02T08:00:00+00:00",
      "examId": "ex-math-jss1",
      "expectedEndTime": "2026-03-02T09:00:00+00:00",
      "id": "s-a",
      "lastSavedAt": "2026-03-02T10:00:00+00:00",
      "serverSessionId": "s-a",
      "status": "submitted",
      "studentId": "stu-001",
      "syncState": "conflict",
      "syncedAt": "2026-03-01T08:00:00+00:00",
      "timeLeft": 125.5,
      "timeStarted": "2026-03-02T08:00:00+00:00",
      "totalScore": 7.5,
      "updatedAt": "2026-03-02T10:00:00+00:00",
      "warningCount": 1
    }
  ],
  "version": 2
})";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(*answer, Answer(json(text.size())));
    // Exporting a queued session leaves it queued.
    EXPECT_EQ(states().at("s-b"), "queued") << "exporting marks nothing";
}

TEST_F(CloudSyncTest, AnExportThatCannotBeWrittenLeavesNothingBehind) {
    add_session("s-a", "ex-math-jss1", "stu-001", "submitted", "local", "2026-03-02T10:00:00+00:00");
    // An empty directory used as a destination. After each case it must still be empty.
    fs::create_directory(h.dir.path() / "taken");
    // The destinations are a missing parent, a directory, and the live database or its -wal and
    // -shm files. One of these is reached through ".", and all the database paths are refused with
    // the backup-onto-live message.
    const struct {
        fs::path dest;
        std::string error;
    } cases[] = {
        {h.dir.path() / "missing" / "results.json", "No such file or directory"},
        {h.dir.path() / "taken", "Is a directory"},
        {h.dir.path() / "exam.db", std::string(admin::backup_onto_live_text)},
        {h.dir.path() / "." / "exam.db-wal", std::string(admin::backup_onto_live_text)},
        {h.dir.path() / "exam.db-shm", std::string(admin::backup_onto_live_text)},
    };
    for (const auto& c : cases) {
        const auto before = listing(h.dir.path());
        EXPECT_EQ(error_of("export_results", {{"dest", c.dest.string()}}), c.error) << c.dest;
        // The folder must list the same names after a refused export, so no temporary or partial
        // file is left behind.
        EXPECT_EQ(listing(h.dir.path()), before) << c.dest;
        EXPECT_TRUE(fs::is_empty(h.dir.path() / "taken"));
    }
    // The refused writes did not touch the live database; it still reads s-a as local.
    EXPECT_EQ(states().at("s-a"), "local") << "the live database still reads";
}

TEST_F(CloudSyncTest, EveryCommandNeedsARunningHost) {
    // A bare harness pointed at the same cloud, but with no host started over a database.
    test::Harness bare(standard_task_bodies(), 2, cloud.endpoint());
    bare.shell->unlocked = true;
    const auto sent = cloud.requests().size();
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"sync_now", json::object()},
             {"check_sync_conflicts", json::object()},
             {"export_results", {{"dest", h.dir.file("out.json")}}}}) {
        const auto answer = bare.answer(name, args);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error().message(), "Host not started") << name;
    }
    // No command reached the cloud, and export_results created no file.
    EXPECT_EQ(cloud.requests().size(), sent);
    EXPECT_FALSE(fs::exists(h.dir.file("out.json")));
}

}  // namespace
}  // namespace quorvex::app
