// The admin command bodies (profile, roster, figures, presence, submissions, correction,
// reset) called through the dispatcher against a host state on a temporary database.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/presence.hpp"
#include "db/db.hpp"
#include "db/repo.hpp"
#include "dispatch_harness.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;
using test::Harness;
using namespace std::chrono_literals;

// Times built by SQLite itself, so "today" is the same day the query compares with.
constexpr const char* today_start = "date('now') || 'T00:00:00+00:00'";
// The last millisecond of yesterday in UTC, just short of today_start.
constexpr const char* yesterday_end = "date('now','-1 day') || 'T23:59:59.999+00:00'";
// Yesterday 23:30 at -01:00 is today 00:30 in UTC.
constexpr const char* yesterday_late_west = "date('now','-1 day') || 'T23:30:00-01:00'";
// Today 00:30 at +01:00 is yesterday 23:30 in UTC.
constexpr const char* today_early_east = "date('now') || 'T00:30:00+01:00'";

// A host stored in an unlocked Shell, over an empty migrated database.
class AdminRecords : public ::testing::Test {
protected:
    // An ASSERT here ends only SetUp, so each subclass checks HasFatalFailure before adding rows.
    void SetUp() override {
        auto db = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(db.has_value()) << db.error().full();
        state = std::make_shared<HostState>(*db, dir.path() / "cbt-assets", 0);
        RunningHost host;
        host.state = state;
        // The same HostState stays in `state`, so tests can write rows, touch the monitor and read
        // timers directly while the commands reach it through the Shell.
        h.shell->store_host(std::move(host));
        // Unlocked, so the PIN lock does not stop the admin commands.
        h.shell->unlocked = true;
    }

    // Runs a batch, possibly several statements, through the host's write path and blocks until it
    // finishes; a failure stops the test or SetUp and shows the batch.
    void exec(const std::string& batch) {
        auto r = block_on(state->db.write([batch](sql::Connection& c) { return c.exec(batch); }));
        ASSERT_TRUE(r.has_value()) << r.error().full() << "\n" << batch;
    }

    // Runs the batch with foreign keys off: rows whose exam is not stored.
    void exec_unchecked(const std::string& batch) {
        // Foreign keys come back on after the batch, so only these rows skip the check.
        exec("PRAGMA foreign_keys=OFF; " + batch + "; PRAGMA foreign_keys=ON;");
    }

    // Column "v" of the first row; nothing when there is no row or it is NULL.
    std::optional<std::string> text_of(const std::string& query) {
        auto r = block_on(state->db.read([query](sql::Connection& c) -> Result<std::optional<std::string>> {
            auto stmt = c.prepare(query);
            if (!stmt) return fail(std::move(stmt.error()));
            // first_row gives no value when there is no row, and optional_text gives none for
            // NULL; value_or folds both into nothing.
            auto row = first_row(*stmt, [](const sql::Row& row) { return row.optional_text("v"); });
            if (!row) return fail(std::move(row.error()));
            return row->value_or(std::nullopt);
        }));
        EXPECT_TRUE(r.has_value()) << r.error().full();
        return r ? *r : std::nullopt;
    }

    json json_of(const std::string& query) {
        auto text = text_of(query);
        // The column holds JSON text, for example from json_object; no text at all becomes JSON
        // null.
        return text ? json::parse(*text) : json(nullptr);
    }

    // The answer's exact text; the test fails when the command failed.
    std::string ok_text(const std::string& name, json args = json::object()) {
        auto a = h.answer(name, std::move(args));
        EXPECT_TRUE(a.has_value()) << name << ": " << a.error().full();
        return a ? a->text() : std::string("<failed>");
    }

    // Returns the refusal's message, or "<answered>" when the command succeeded. The streamed
    // a->text() is read only when the expectation fails, that is only when there is an answer.
    std::string error_of(const std::string& name, json args = json::object()) {
        auto a = h.answer(name, std::move(args));
        EXPECT_FALSE(a.has_value()) << name << " answered " << a->text();
        return a ? std::string("<answered>") : a.error().message();
    }

    // extra_columns and extra_values must each start with ", " because they go straight after
    // approved and its value. The username is always "u_" plus the id.
    void add_student(const std::string& id, const std::string& first, const std::string& last, int is_public,
                     int approved, const std::string& extra_columns = "", const std::string& extra_values = "") {
        exec("INSERT INTO Student (id, username, firstName, lastName, isPublic, approved" + extra_columns +
             ") VALUES ('" + id + "', 'u_" + id + "', '" + first + "', '" + last + "', " + std::to_string(is_public) +
             ", " + std::to_string(approved) + extra_values + ")");
    }

    // `start` and `end` are SQL expressions.
    void add_exam(const std::string& id, const std::string& space, const std::string& start, const std::string& end,
                  int enabled = 1, std::int64_t duration = 45) {
        // Every exam has totalMark 3 and is named "Exam " plus its id.
        exec("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, enabled, spaceId) VALUES ('" +
             id + "', 'Exam " + id + "', " + start + ", " + end + ", " + std::to_string(duration) + ", 3, " +
             std::to_string(enabled) + ", '" + space + "')");
    }

    // `saved` is an SQL expression.
    std::string session_sql(const std::string& id, const std::string& exam, const std::string& student,
                            const std::string& status, const std::string& saved, const std::string& sync = "local") {
        // Every session starts at the same fixed time with 60 s left; only the save time, status
        // and sync state vary.
        return "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
               "syncState) VALUES ('" + id + "', '" + exam + "', '" + student + "', '2024-05-01T08:00:00+00:00', 60, " +
               saved + ", '" + status + "', '" + sync + "')";
    }

    // Members are destroyed in reverse order of declaration: h, then state, then the temporary
    // directory. The database is therefore released before its directory goes.
    quorvex::test::TempDir dir;
    std::shared_ptr<HostState> state;
    Harness h;
};

// --- no host ---

TEST(AdminNoHost, EveryCommandFamilyAnswersHostNotStarted) {
    Harness h;
    h.shell->unlocked = true;
    const json profile = {{"id", "a1"}, {"username", "u"}, {"firstName", "F"}, {"lastName", "L"}};
    // One command from each family. save_session runs first and keeps its token even though it is
    // refused; the check after the loop relies on that.
    const std::vector<std::pair<std::string, json>> cases = {
        {"save_session", {{"token", "tok"}, {"admin", profile}}},
        {"current_admin", json::object()},
        {"list_exams", json::object()},
        {"list_students", json::object()},
        {"approve_student", {{"studentId", "s"}, {"approved", true}}},
        {"hall_stats", json::object()},
        {"live_status", json::object()},
        {"exam_submissions", {{"examId", "e"}}},
        {"session_correction", {{"sessionId", "s"}}},
        {"reset_session", {{"sessionId", "s"}, {"resetDurationMinutes", 5}}},
    };
    for (const auto& [name, args] : cases) {
        auto a = h.answer(name, args);
        ASSERT_FALSE(a.has_value()) << name;
        EXPECT_EQ(a.error().message(), "Host not started") << name;
    }
    // The token is kept before the host is looked for.
    EXPECT_EQ(h.shell->cloud_token(), std::optional<std::string>("tok"));
}

// --- profile ---

TEST_F(AdminRecords, CurrentAdminIsNullUntilASessionIsSaved) {
    // A fresh database has no Admin row, and the Shell has no token.
    EXPECT_EQ(ok_text("current_admin"), "null");
    EXPECT_FALSE(h.shell->has_cloud_token());
}

TEST_F(AdminRecords, SaveSessionWithoutOptionalFieldsStoresNulls) {
    // Keys are given in reverse order, without email, spaceAlias or spaceId.
    const json profile = {{"lastName", "Lee"}, {"firstName", "Ann"}, {"username", "ann"}, {"id", "a1"}};
    EXPECT_EQ(ok_text("save_session", {{"token", "tok-1"}, {"admin", profile}}), "null");
    EXPECT_EQ(h.shell->cloud_token(), std::optional<std::string>("tok-1"));
    // The missing fields are stored as NULL, and current_admin leaves NULL fields out of its
    // answer.
    EXPECT_EQ(json_of("SELECT json_object('email', email, 'spaceAlias', spaceAlias, 'spaceId', spaceId) AS v "
                      "FROM Admin"),
              json::parse(R"({"email":null,"spaceAlias":null,"spaceId":null})"));
    EXPECT_EQ(ok_text("current_admin"), R"({"id":"a1","username":"ann","firstName":"Ann","lastName":"Lee"})");
}

// A second save with the same id updates the one row. The answer lists fields in the table's
// column order, not the order they were sent in.
TEST_F(AdminRecords, SaveSessionUpsertsByIdAndAnswersEveryFieldInTableOrder) {
    json profile = {{"spaceId", "sp"}, {"spaceAlias", "school"}, {"lastName", "Lee"}, {"firstName", "Ann"},
                    {"username", "ann"}, {"email", "a@x.org"}, {"id", "a1"}};
    EXPECT_EQ(ok_text("save_session", {{"token", "t1"}, {"admin", profile}}), "null");
    profile["lastName"] = "Bell";
    EXPECT_EQ(ok_text("save_session", {{"token", "t2"}, {"admin", profile}}), "null");

    EXPECT_EQ(text_of("SELECT CAST(count(*) AS TEXT) AS v FROM Admin"), "1");
    EXPECT_EQ(ok_text("current_admin"), R"({"id":"a1","email":"a@x.org","username":"ann","firstName":"Ann",)"
                                        R"("lastName":"Bell","spaceAlias":"school","spaceId":"sp"})");
}

TEST_F(AdminRecords, SaveSessionWithATakenUsernameFailsButKeepsTheToken) {
    const json first = {{"id", "a1"}, {"username", "ann"}, {"firstName", "Ann"}, {"lastName", "Lee"}};
    ASSERT_EQ(ok_text("save_session", {{"token", "t1"}, {"admin", first}}), "null");

    json second = first;
    second["id"] = "a2";
    // SQLite's own message is passed through unchanged.
    EXPECT_EQ(error_of("save_session", {{"token", "t2"}, {"admin", second}}),
              "UNIQUE constraint failed: Admin.username");
    // The token is stored before the row is written, so it is replaced even though the write
    // fails; the table keeps only a1.
    EXPECT_EQ(h.shell->cloud_token(), std::optional<std::string>("t2"));
    EXPECT_EQ(text_of("SELECT group_concat(id) AS v FROM Admin"), "a1");
}

// --- roster ---

TEST_F(AdminRecords, ListExamsNewestFirstWithoutQuestions) {
    add_exam("old", "", "'2024-01-01'", "'2024-01-02'");
    // Lists every field of the exam with its defaults. Dates are echoed as stored, and questions
    // is an empty list.
    EXPECT_EQ(ok_text("list_exams"),
              R"([{"id":"old","name":"Exam old","startDate":"2024-01-01","endDate":"2024-01-02","duration":45,)"
              R"("totalMark":3.0,"totalTheoryMark":0.0,"hasPin":false,"enabled":true,"isOffline":true,)"
              R"("isExternalExam":false,"showScoreOnSubmission":false,"showCorrections":false,)"
              R"("scoreNotification":false,"strictMode":false,"maxWarningCount":3,"showCalculator":false,)"
              R"("shuffleCBTQuestions":false,"subjectId":"","examGroupId":"","spaceId":"","classGroupId":"",)"
              R"("questionCount":0,"examTemplate":"classic","questions":[]}])");

    exec("INSERT INTO Subject (id, name) VALUES ('phy', 'Physics')");
    add_exam("new", "", "'2024-06-01'", "'2024-06-02'");
    add_exam("mid", "", "'2024-03-01'", "'2024-03-02'");
    exec("UPDATE OfflineExam SET pin = '1234', hasPin = 1, subjectId = 'phy' WHERE id = 'new'");
    exec("UPDATE OfflineExam SET subjectId = 'gone' WHERE id = 'mid'");  // no such Subject row
    // A question stored for "new" still leaves its questions list empty below.
    exec("INSERT INTO OfflineExamQuestion (id, questionId, question, type, examId) VALUES "
         "('q1', 'k1', 'One?', 'theory', 'new')");

    const json exams = json::parse(ok_text("list_exams"));
    ASSERT_EQ(exams.size(), 3u);
    // Newest start date first: June, March, January.
    EXPECT_EQ(exams[0]["id"], "new");
    EXPECT_EQ(exams[1]["id"], "mid");
    EXPECT_EQ(exams[2]["id"], "old");
    for (const auto& e : exams) EXPECT_EQ(e["questions"], json::array()) << e["id"];
    EXPECT_EQ(exams[0]["pin"], "1234");
    EXPECT_EQ(exams[0]["subject"], json::parse(R"({"id":"phy","name":"Physics"})"));
    // pin appears only when set, and subject only when subjectId matches a Subject row; a dangling
    // subjectId is still given as text.
    EXPECT_FALSE(exams[1].contains("pin"));
    EXPECT_FALSE(exams[1].contains("subject"));
    EXPECT_EQ(exams[1]["subjectId"], "gone");
}

// Sorted by first name byte by byte, so uppercase "Zed" comes before lowercase "bo". NULL columns
// are left out, and the 0/1 flags are answered as booleans.
TEST_F(AdminRecords, ListStudentsInByteOrderOfFirstNameLeavingOutNulls) {
    add_student("s1", "bo", "Low", 0, 1);
    add_student("s2", "Zed", "Zulu", 0, 1);
    add_student("s3", "Ada", "Obi", 1, 0, ", email, classId, className, profileImageUrl",
                ", 'a@x.org', 'c1', 'JSS1', 'p.png'");
    EXPECT_EQ(ok_text("list_students"),
              R"([{"id":"s3","email":"a@x.org","username":"u_s3","firstName":"Ada","lastName":"Obi",)"
              R"("classId":"c1","className":"JSS1","isPublic":true,"approved":false,"profileImageUrl":"p.png"},)"
              R"({"id":"s2","username":"u_s2","firstName":"Zed","lastName":"Zulu","isPublic":false,"approved":true},)"
              R"({"id":"s1","username":"u_s1","firstName":"bo","lastName":"Low","isPublic":false,"approved":true}])");
}

// Sets the flag to the given value. Setting it again, or naming an unknown id, answers null and
// changes nothing.
TEST_F(AdminRecords, ApproveStudentSetsOrClearsTheFlagAndIgnoresUnknownIds) {
    add_student("r1", "Ann", "Lee", 0, 1);
    add_student("w1", "Wal", "Kin", 1, 0);
    const struct {
        const char* id;
        bool approved;
        const char* flags;  // every student's flag afterwards
    } cases[] = {
        {"w1", true, "r1=1,w1=1"},
        {"r1", false, "r1=0,w1=1"},
        {"w1", true, "r1=0,w1=1"},  // already set
        {"ghost", true, "r1=0,w1=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok_text("approve_student", {{"studentId", c.id}, {"approved", c.approved}}), "null") << c.id;
        // The subquery orders by id so group_concat lists r1 before w1.
        EXPECT_EQ(text_of("SELECT group_concat(id || '=' || approved) AS v FROM (SELECT * FROM Student ORDER BY id)"),
                  c.flags)
            << c.id;
    }
}

// --- hall figures ---

std::string stats_text(const std::array<int, 8>& v) {
    // The figures in answer order: v[i] goes with keys[i], and {} gives all zeros.
    static constexpr std::array<const char*, 8> keys = {
        "exams",           "examsToday",       "students",
        "submissionsToday", "submissionsTodaySynced", "totalSubmissions",
        "totalSubmissionsSynced", "inProgress"};
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i)
        out += (i ? "," : "") + std::string("\"") + keys[i] + "\":" + std::to_string(v[i]);
    return out + "}";
}

TEST_F(AdminRecords, HallStatsOfAnEmptyDatabaseAreAllZero) {
    EXPECT_EQ(ok_text("hall_stats"),
              R"({"exams":0,"examsToday":0,"students":0,"submissionsToday":0,"submissionsTodaySynced":0,)"
              R"("totalSubmissions":0,"totalSubmissionsSynced":0,"inProgress":0})");
    // A space filter over no rows also gives all zeros.
    EXPECT_EQ(ok_text("hall_stats", {{"spaceId", "sA"}}), stats_text({}));
}

// Counts cover every space when spaceId is absent or null, and one space when it is given; "" is a
// space of its own. Disabled exams count in exams but not in examsToday, and walk-ins awaiting
// approval never count as students.
TEST_F(AdminRecords, HallStatsCountEverySpaceOrOne) {
    const auto day_began = text_of("SELECT date('now') AS v");
    const std::string today = "date('now')";
    // eA: dates only, so a start late today and an end early today still count as today.
    add_exam("eA", "sA", today + " || 'T23:00:00+00:00'", today + " || 'T00:00:00+00:00'");
    add_exam("eB", "sA", "'2000-01-01'", "'2999-12-31'", /*enabled=*/0);
    add_exam("eC", "", "'2000-01-01'", "date('now','-1 day')");
    add_exam("eD", "sB", "date('now','+1 day')", "'2999-12-31'");
    add_exam("eE", "", "'2000-01-01'", "'2999-12-31'");

    add_student("r1", "Ann", "Lee", 0, 1);
    add_student("r2", "Bob", "Roe", 0, 0);  // roster: counts though not approved
    add_student("r3", "Cat", "Cole", 0, 1);
    add_student("w1", "Wal", "Kin", 1, 1);
    add_student("w2", "Wes", "Nay", 1, 0);  // walk-in awaiting approval: never counts
    exec("INSERT INTO _OfflineExamToStudent (A, B) VALUES "
         "('eA','r1'), ('eD','r1'), ('eC','r2'), ('eA','w1'), ('eB','w1'), ('eA','w2')");

    // s1, s2 and s8 are the submissions saved today in UTC. s2's time is today 00:30 UTC; s4's is
    // yesterday 23:30 UTC and s3's is yesterday, so both are only in the totals. s6 is abandoned
    // and s7 not started, so neither counts anywhere.
    exec(session_sql("s1", "eA", "r1", "submitted", today_start, "synced") + ";" +
         session_sql("s2", "eA", "w1", "auto_submitted", yesterday_late_west) + ";" +
         session_sql("s3", "eC", "r2", "submitted", yesterday_end, "synced") + ";" +
         session_sql("s4", "eE", "r1", "submitted", today_early_east) + ";" +
         session_sql("s5", "eD", "r1", "in_progress", today_start) + ";" +
         session_sql("s6", "eB", "r1", "abandoned", today_start, "synced") + ";" +
         session_sql("s7", "eE", "r3", "not_started", today_start) + ";" +
         session_sql("s10", "eA", "r3", "in_progress", today_start));
    // Sessions whose exam row is gone.
    exec_unchecked(session_sql("s8", "gone", "r3", "submitted", today_start, "synced") + ";" +
                   session_sql("s9", "gone", "w1", "in_progress", today_start));

    // With no filter: exams 5; today 2 (eA and eE, eB being disabled); students 4 (r1, r2, r3,
    // w1); submissions today 3 (s1, s2, s8), synced s1 and s8; total 5 (adding s3 and s4), synced
    // s1, s3, s8; in progress s5, s9, s10. For sA: eA and eB; students r1 and w1 from links;
    // submissions s1 and s2; in progress s10. s8 and s9 count only without a filter.
    const struct {
        const char* label;
        json args;
        std::array<int, 8> expected;
    } cases[] = {
        {"absent", json::object(), {5, 2, 4, 3, 2, 5, 3, 3}},
        {"null", {{"spaceId", nullptr}}, {5, 2, 4, 3, 2, 5, 3, 3}},
        {"sA", {{"spaceId", "sA"}}, {2, 1, 2, 2, 1, 2, 1, 1}},
        {"sB", {{"spaceId", "sB"}}, {1, 0, 1, 0, 0, 0, 0, 1}},
        {"empty text", {{"spaceId", ""}}, {2, 1, 1, 0, 0, 2, 1, 0}},
        {"unknown", {{"spaceId", "none"}}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    std::vector<std::string> got;
    // Every answer is taken before the date is read a second time.
    for (const auto& c : cases) got.push_back(ok_text("hall_stats", c.args));
    // The rows and the figures each read "today" for themselves.
    if (text_of("SELECT date('now') AS v") != day_began) GTEST_SKIP() << "midnight passed during the test";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i], stats_text(cases[i].expected)) << cases[i].label;
}

// --- presence ---

TEST_F(AdminRecords, LiveStatusListsApprovedStudentsWithTheirState) {
    add_student("e", "Eve", "Ng", 0, 1);
    add_student("a", "Ada", "Obi", 0, 1);
    add_student("b", "Bob", "Roe", 1, 1);
    add_student("c", "Cy", "Day", 1, 0);  // awaiting approval: left out even when connected
    add_student("d", "Dee", "", 0, 1);
    add_student("f", "Fay", "Ray", 0, 1);
    state->monitor.touch("a", presence_in_progress);
    state->monitor.touch("b", presence_submitted);
    state->monitor.touch("c", presence_in_progress);
    state->monitor.touch("d", presence_connected);
    state->monitor.touch("e", 7);  // any other code reads as connected

    // total counts the five approved students, and connected the four of them heard from. name
    // joins first and last name with a space even when the last is empty. A student never touched
    // is answered as connected false with state null.
    EXPECT_EQ(ok_text("live_status"),
              R"({"connected":4,"total":5,"entries":[)"
              R"({"studentId":"a","name":"Ada Obi","username":"u_a","connected":true,"state":"in_progress"},)"
              R"({"studentId":"b","name":"Bob Roe","username":"u_b","connected":true,"state":"submitted"},)"
              R"({"studentId":"d","name":"Dee ","username":"u_d","connected":true,"state":"connected"},)"
              R"({"studentId":"e","name":"Eve Ng","username":"u_e","connected":true,"state":"connected"},)"
              R"({"studentId":"f","name":"Fay Ray","username":"u_f","connected":false,"state":null}]})");
}

// presence_of removes from the monitor every entry heard 30 s or more before `now` and reports it
// as disconnected. 29.9 s stays, 30.0 s goes, and an entry stamped after `now` stays.
TEST(AdminPresence, EntriesHeardFromThirtyWholeSecondsAgoArePruned) {
    const auto now = MonoClock::now();
    const struct {
        const char* id;
        MonoClock::duration ago;
        bool stays;
    } cases[] = {
        {"just-now", 0ms, true},
        {"under-30", 29'900ms, true},
        {"at-30", 30'000ms, false},
        {"long-ago", 45'000ms, false},
        {"future", -5'000ms, true},
    };
    Monitor monitor;
    std::vector<Student> roster;
    for (const auto& c : cases) {
        // Stamped at now minus ago; the negative ago puts "future" 5 s after now.
        monitor.touch_at(c.id, presence_in_progress, now - c.ago);
        Student s;
        s.id = s.username = s.firstName = c.id;
        s.approved = true;
        roster.push_back(s);
    }

    // One entry per roster student, in roster order, so entries[i] belongs to cases[i].
    const auto status = admin::presence_of(roster, monitor, now);
    ASSERT_EQ(status.entries.size(), std::size(cases));
    std::vector<std::string> kept;
    // The monitor itself was pruned by the call, not just the answer.
    for (const auto& [id, entry] : monitor.entries()) kept.push_back(id);
    std::ranges::sort(kept);
    std::vector<std::string> expected_kept;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(status.entries[i].connected, c.stays) << c.id;
        EXPECT_EQ(status.entries[i].state, c.stays ? std::optional<std::string>("in_progress") : std::nullopt) << c.id;
        if (c.stays) expected_kept.push_back(c.id);
    }
    std::ranges::sort(expected_kept);
    EXPECT_EQ(kept, expected_kept);
    EXPECT_EQ(status.connected, expected_kept.size());
}

// --- submissions ---

// Exams: "ex" linked to student ab directly and to class c1 (student al); "cls" linked
// to class c1 only; "dir" linked to walk-in wl only; "open" with no links.
class AdminSubmissions : public AdminRecords {
protected:
    void SetUp() override {
        AdminRecords::SetUp();
        if (HasFatalFailure()) return;
        // Inserted out of answer order: Ann Lee before Ann Bell.
        add_student("al", "Ann", "Lee", 0, 1, ", classId, className", ", 'c1', 'JSS1'");
        add_student("ab", "Ann", "Bell", 0, 1);
        add_student("bb", "Bob", "Roe", 0, 1);
        add_student("ct", "Cat", "Cole", 0, 1);
        add_student("wl", "Wal", "Kin", 1, 0);  // walk-in awaiting approval
        add_student("zd", "Zed", "Zulu", 1, 1);
        for (const char* id : {"ex", "cls", "dir", "open"}) add_exam(id, "", "'2000-01-01'", "'2999-12-31'");
        // ab is linked directly to ex, and wl directly to dir.
        exec("INSERT INTO _OfflineExamToStudent (A, B) VALUES ('ex', 'ab'), ('dir', 'wl')");
        // Class c1 is linked to ex and cls; al is c1's only student.
        exec("INSERT INTO _OfflineExamToClass (A, B) VALUES ('c1', 'ex'), ('c1', 'cls')");
        // ct and wl have sessions on ex without being linked to it; zd's session is on open.
        exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
             "totalScore, warningCount, syncState) VALUES "
             "('ses-ab', 'ex', 'ab', '2024-05-01T08:00:00+00:00', 0, '2024-05-01T08:40:00+00:00', 'submitted', "
             "7.5, 2, 'synced'),"
             "('ses-ct', 'ex', 'ct', '2024-05-01T08:01:00+00:00', 60, '2024-05-01T08:02:00+00:00', 'paused', "
             "NULL, 0, 'conflict'),"
             "('ses-wl', 'ex', 'wl', '2024-05-01T08:03:00+00:00', 60, '2024-05-01T08:04:00+00:00', 'in_progress', "
             "NULL, 1, 'local'),"
             "('ses-zd', 'open', 'zd', '2024-05-01T08:05:00+00:00', 60, '2024-05-01T08:06:00+00:00', 'in_progress', "
             "NULL, 0, 'queued')");
    }

    // The student ids of the exam's rows, in answer order.
    std::vector<std::string> listed(const std::string& exam) {
        std::vector<std::string> ids;
        for (const auto& row : json::parse(ok_text("exam_submissions", {{"examId", exam}})))
            ids.push_back(row["studentId"].get<std::string>());
        return ids;
    }
};

// Sorted by first name then last name, so Ann Bell comes before Ann Lee. A student without a
// session gets a null sessionId, not_started, 0 warnings and local. NULL fields such as totalScore
// are left out, and the paused session is answered as not_started.
TEST_F(AdminSubmissions, RowsOfAnExamInNameOrder) {
    EXPECT_EQ(ok_text("exam_submissions", {{"examId", "ex"}}),
              R"([{"sessionId":"ses-ab","studentId":"ab","firstName":"Ann","lastName":"Bell","username":"u_ab",)"
              R"("isPublic":false,"status":"submitted","totalScore":7.5,"timeStarted":"2024-05-01T08:00:00+00:00",)"
              R"("lastSavedAt":"2024-05-01T08:40:00+00:00","warningCount":2,"syncState":"synced"},)"
              R"({"sessionId":null,"studentId":"al","firstName":"Ann","lastName":"Lee","username":"u_al",)"
              R"("className":"JSS1","isPublic":false,"status":"not_started","warningCount":0,"syncState":"local"},)"
              R"({"sessionId":"ses-ct","studentId":"ct","firstName":"Cat","lastName":"Cole","username":"u_ct",)"
              R"("isPublic":false,"status":"not_started","timeStarted":"2024-05-01T08:01:00+00:00",)"
              R"("lastSavedAt":"2024-05-01T08:02:00+00:00","warningCount":0,"syncState":"conflict"},)"
              R"({"sessionId":"ses-wl","studentId":"wl","firstName":"Wal","lastName":"Kin","username":"u_wl",)"
              R"("isPublic":true,"status":"in_progress","timeStarted":"2024-05-01T08:03:00+00:00",)"
              R"("lastSavedAt":"2024-05-01T08:04:00+00:00","warningCount":1,"syncState":"local"}])");
}

// Listed are students linked directly or through a class, plus any with a session on the exam.
// Only an exam with no links falls back to every student who is not a walk-in. ct and wl appear
// under ex by their sessions alone, and zd, a walk-in, appears under open only by its session.
TEST_F(AdminSubmissions, WhoIsListedFollowsSessionsAndLinks) {
    const struct {
        const char* exam;
        std::vector<std::string> ids;
    } cases[] = {
        {"ex", {"ab", "al", "ct", "wl"}},
        {"cls", {"al"}},         // a class link alone is a link: no fallback to everyone
        {"dir", {"wl"}},         // a walk-in linked directly
        {"open", {"ab", "al", "bb", "ct", "zd"}},  // no links: every non-walk-in, plus sessions
        {"nope", {"ab", "al", "bb", "ct"}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.exam), c.ids) << c.exam;
}

// An unknown exam has no links and no sessions, so it falls back as open does: four rows, none
// with a session.
TEST_F(AdminSubmissions, AnUnknownExamListsEveryNonWalkInAsNotStarted) {
    const json rows = json::parse(ok_text("exam_submissions", {{"examId", "nope"}}));
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) {
        EXPECT_TRUE(r.contains("sessionId") && r["sessionId"].is_null()) << r;
        EXPECT_EQ(r["status"], "not_started") << r;
        EXPECT_EQ(r["warningCount"], 0) << r;
        EXPECT_EQ(r["syncState"], "local") << r;
        // Timing and score keys are absent, not null, when there is no session.
        EXPECT_FALSE(r.contains("totalScore") || r.contains("timeStarted") || r.contains("lastSavedAt")) << r;
    }
}

TEST_F(AdminSubmissions, AFractionalWarningCountFailsTheWholeList) {
    // A warning count that is not a whole number fails the column read. The whole command then
    // fails; the row is not skipped.
    exec("UPDATE OfflineExamSession SET warningCount = 1.5 WHERE id = 'ses-ct'");
    const std::string message = error_of("exam_submissions", {{"examId", "ex"}});
    EXPECT_NE(message.find("warningCount"), std::string::npos) << message;
    EXPECT_NE(message.find("Invalid column type"), std::string::npos) << message;
}

// --- correction ---

// Exam "ce" (three marks) with four questions; session "cs" of Ada Obi (JSS2).
class AdminCorrection : public AdminRecords {
protected:
    void SetUp() override {
        AdminRecords::SetUp();
        if (HasFatalFailure()) return;
        add_student("st", "Ada", "Obi", 0, 1, ", className", ", 'JSS2'");
        add_exam("ce", "", "'2000-01-01'", "'2999-12-31'");
        add_exam("empty", "", "'2000-01-01'", "'2999-12-31'");
        // ce-2 has no options and no mark, and ce-4 has an empty option list.
        exec(R"(INSERT INTO OfflineExamQuestion (id, questionId, question, questionImage, type, options, mark, examId)
                VALUES
                ('ce-1', 'k1', 'One?', 'q1.png', 'objective',
                 '[{"label":"a"},{"label":"b","correct":true,"image":"b.png"}]', 1, 'ce'),
                ('ce-2', 'k2', 'Two?', NULL, 'theory', NULL, NULL, 'ce'),
                ('ce-3', 'k3', 'Three?', NULL, 'objective',
                 '[{"label":"x","correct":false},{"label":"y","correct":true}]', 1, 'ce'),
                ('ce-4', 'k4', 'Four?', NULL, 'true_or_false', '[]', 2, 'ce'))");
        // k1 answered twice (the first counts); ce-2 keyed by its row id; k3 by its row id
        // first and by its key after; k4 not at all; one answer to no question.
        const std::string answers =
            R"([{"questionId":"k1","answer":"1","isCorrect":true,"score":1},)"
            R"({"questionId":"k1","answer":"0","isCorrect":false,"score":0},)"
            R"({"questionId":"ce-2","answer":"essay"},)"
            R"({"questionId":"ce-3","answer":"0","isCorrect":false,"score":0},)"
            R"({"questionId":"k3","answer":"1","isCorrect":true,"score":1},)"
            R"({"questionId":"zz","answer":"stray"}])";
        // cs-ghost names a student with no Student row, and cs-empty belongs to an exam without
        // questions.
        exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
             "answers, totalScore) VALUES "
             "('cs', 'ce', 'st', '2024-05-01T08:00:00+00:00', 0, '2024-05-01T08:40:00+00:00', 'submitted', '" +
             answers + "', 1),"
             "('cs-ghost', 'ce', 'ghost', '2024-05-01T08:00:00+00:00', 0, '2024-05-01T08:40:00+00:00', "
             "'in_progress', '[]', NULL),"
             "('cs-empty', 'empty', 'st', '2024-05-01T08:00:00+00:00', 0, '2024-05-01T08:40:00+00:00', "
             "'auto_submitted', '[]', 0)");
        // The exam of this session was never stored, so foreign keys are off for this insert.
        exec_unchecked("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, "
                       "status) VALUES ('cs-orphan', 'gone', 'st', '2024-05-01T08:00:00+00:00', 0, "
                       "'2024-05-01T08:40:00+00:00', 'submitted')");
    }

    json correction(const std::string& session) {
        return json::parse(ok_text("session_correction", {{"sessionId", session}}));
    }
};

// One item per question in stored order, keyed by questionId. An answer matches a question by its
// row id or its key, and the first match wins: k3 takes the "0" given under ce-3, not the later
// "1". Options drop "correct":false but keep "correct":true and images. An unanswered question
// gets "" with null isCorrect and score, and the stray answer is dropped.
TEST_F(AdminCorrection, PairsEachQuestionWithItsFirstAnswer) {
    EXPECT_EQ(ok_text("session_correction", {{"sessionId", "cs"}}),
              R"({"sessionId":"cs","studentName":"Ada Obi","className":"JSS2","examName":"Exam ce",)"
              R"("totalScore":1.0,"totalMark":3.0,"status":"submitted","items":[)"
              R"({"questionId":"k1","question":"One?","questionImage":"q1.png","type":"objective",)"
              R"("options":[{"label":"a"},{"label":"b","correct":true,"image":"b.png"}],)"
              R"("studentAnswer":"1","isCorrect":true,"score":1.0,"mark":1.0},)"
              R"({"questionId":"k2","question":"Two?","questionImage":null,"type":"theory","options":[],)"
              R"("studentAnswer":"essay","isCorrect":null,"score":null,"mark":null},)"
              R"({"questionId":"k3","question":"Three?","questionImage":null,"type":"objective",)"
              R"("options":[{"label":"x"},{"label":"y","correct":true}],)"
              R"("studentAnswer":"0","isCorrect":false,"score":0.0,"mark":1.0},)"
              R"({"questionId":"k4","question":"Four?","questionImage":null,"type":"true_or_false","options":[],)"
              R"("studentAnswer":"","isCorrect":null,"score":null,"mark":2.0}]})");
}

TEST_F(AdminCorrection, MissingSessionOrExamAnswersNull) {
    // An unknown session and a session whose exam is gone both answer null rather than an error.
    EXPECT_EQ(ok_text("session_correction", {{"sessionId", "nope"}}), "null");
    EXPECT_EQ(ok_text("session_correction", {{"sessionId", "cs-orphan"}}), "null");
}

// A missing student row still gives a correction, with a fixed name and a null className.
TEST_F(AdminCorrection, AMissingStudentReadsAsUnknown) {
    const json c = correction("cs-ghost");
    EXPECT_EQ(c["studentName"], "Unknown student");
    EXPECT_TRUE(c.contains("className") && c["className"].is_null());
    EXPECT_TRUE(c.contains("totalScore") && c["totalScore"].is_null());
    EXPECT_EQ(c["status"], "in_progress");
    ASSERT_EQ(c["items"].size(), 4u);
    for (const auto& item : c["items"]) {
        // The session's answers are '[]', so every item is unanswered.
        EXPECT_EQ(item["studentAnswer"], "");
        EXPECT_TRUE(item["isCorrect"].is_null() && item["score"].is_null());
    }
}

TEST_F(AdminCorrection, AnExamWithoutQuestionsHasNoItems) {
    const json c = correction("cs-empty");
    EXPECT_EQ(c["items"], json::array());
    EXPECT_EQ(c["status"], "auto_submitted");
    EXPECT_EQ(c["totalScore"], 0.0);
}

// --- reset ---

// Exam "rx" of 45 minutes with session "rs" (submitted, 123.5 s left, synced); session
// "orphan" of an exam no longer stored; session "hs" of an exam of 9e18 minutes.
class AdminReset : public AdminRecords {
protected:
    void SetUp() override {
        AdminRecords::SetUp();
        if (HasFatalFailure()) return;
        add_exam("rx", "", "'2000-01-01'", "'2999-12-31'", 1, 45);
        // 9e18 minutes still fits a signed 64-bit integer, whose largest value is about 9.22e18.
        add_exam("hx", "", "'2000-01-01'", "'2999-12-31'", 1, 9'000'000'000'000'000'000);
        exec(stored_session("rs", "rx"));
        exec(stored_session("hs", "hx"));
        // Delete the exam, then put its session back without the foreign key check.
        add_exam("gone", "", "'2000-01-01'", "'2999-12-31'");
        exec("DELETE FROM OfflineExam WHERE id = 'gone'");
        exec_unchecked(stored_session("orphan", "gone"));
    }

    // Fills every column, so tests can see which ones a reset clears and which it keeps.
    static std::string stored_session(const std::string& id, const std::string& exam) {
        return "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, expectedEndTime, "
               "lastSavedAt, status, answers, totalScore, warningCount, syncState, syncedAt, serverSessionId, "
               "createdAt, updatedAt) VALUES ('" + id + "', '" + exam + "', 'st', '2024-05-01T08:00:00+00:00', "
               "123.5, '2024-05-01T08:30:00+00:00', '2024-05-01T08:10:00+00:00', 'submitted', "
               "'[{\"questionId\":\"k1\",\"answer\":\"1\"}]', 4, 2, 'synced', '2024-05-01T09:00:00+00:00', "
               "'srv-1', '2024-05-01T08:00:00+00:00', '2024-05-01T08:10:00+00:00')";
    }

    // The session's columns as one JSON object; answers comes back as a string, not parsed.
    json row(const std::string& id) {
        return json_of("SELECT json_object('status', status, 'timeLeft', timeLeft, 'expectedEndTime', "
                       "expectedEndTime, 'lastSavedAt', lastSavedAt, 'updatedAt', updatedAt, 'syncState', "
                       "syncState, 'syncedAt', syncedAt, 'serverSessionId', serverSessionId, 'answers', answers, "
                       "'totalScore', totalScore, 'warningCount', warningCount) AS v "
                       "FROM OfflineExamSession WHERE id = '" + id + "'");
    }

    // Parses an RFC 3339 time; a text that fails to parse is a test failure and gives a default
    // Instant.
    static Instant instant(const json& text) {
        auto t = parse_rfc3339(text.get<std::string>());
        EXPECT_TRUE(t.has_value()) << text;
        return t ? *t : Instant{};
    }
};

// A reset sets status to in_progress and time left to minutes × 60. With no minutes it keeps the
// stored time left, floored at 0. It clears the sync fields, keeps answers, score and warnings,
// starts a timer and sends one TimeExtended event. For example, 1.5 minutes gives 90 s.
TEST_F(AdminReset, ReopensTheSessionWithFreshTime) {
    const struct {
        const char* label;
        json minutes;  // absent when discarded
        double time_left;
        std::chrono::seconds end_after;
        double stored = 123.5;  // its time left before
    } cases[] = {
        {"absent", json(json::value_t::discarded), 123.5, 123s},
        {"null", nullptr, 123.5, 123s},
        {"whole exam", 45, 2700, 2700s},
        {"fraction", 1.5, 90, 90s},
        {"none left", 0, 0, 0s},
        {"none left, signed", -0.0, 0, 0s},
        {"absent, below 0 left by an older run", json(json::value_t::discarded), 0, 0s, -30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case rewrites the session from scratch, then sets its time left; the last case
        // stores -30.
        exec("DELETE FROM OfflineExamSession WHERE id = 'rs'; " + stored_session("rs", "rx") +
             "; UPDATE OfflineExamSession SET timeLeft = " + std::to_string(c.stored) + " WHERE id = 'rs'");
        // Drops the timer the previous case started, so the check below sees this case's timer.
        state->clear_session_timer("rs");
        // Subscribed before the command, so the event it sends is caught.
        auto events = state->events.subscribe();
        events.follow("rs", "its student");  // a page of the session's student
        json args = {{"sessionId", "rs"}};
        // A discarded value means the argument is left out altogether.
        if (!c.minutes.is_discarded()) args["resetDurationMinutes"] = c.minutes;

        const Instant before = now_utc();
        EXPECT_EQ(ok_text("reset_session", args), "null");
        const Instant after = now_utc();

        const json r = row("rs");
        EXPECT_EQ(r["status"], "in_progress");
        // The stored -30 comes back as 0, and so does the -0.0 case.
        EXPECT_EQ(r["timeLeft"], c.time_left);
        EXPECT_FALSE(std::signbit(r["timeLeft"].get<double>())) << "never below 0, not even -0";
        EXPECT_EQ(r["syncState"], "local");
        EXPECT_TRUE(r["syncedAt"].is_null());
        EXPECT_TRUE(r["serverSessionId"].is_null());
        // Kept as they were.
        EXPECT_EQ(r["answers"], R"([{"questionId":"k1","answer":"1"}])");
        EXPECT_EQ(r["totalScore"], 4.0);
        EXPECT_EQ(r["warningCount"], 2);

        // Both hold the same save time, which must fall between before and after.
        EXPECT_EQ(r["lastSavedAt"], r["updatedAt"]);
        const Instant saved = instant(r["lastSavedAt"]);
        EXPECT_LE(before, saved);
        EXPECT_LE(saved, after);
        // The end is counted from a second reading of the clock, a moment after the save time.
        const auto end_gap = instant(r["expectedEndTime"]) - saved;
        EXPECT_GE(end_gap, c.end_after) << r["lastSavedAt"] << " -> " << r["expectedEndTime"];
        // The end is the save time plus the time left, give or take the moment between the two
        // clock readings. end_after is the smallest gap accepted: 123 s where 123.5 s are left.
        EXPECT_LE(end_gap, after - saved + c.end_after) << r["lastSavedAt"] << " -> " << r["expectedEndTime"];

        const auto remaining = state->session_remaining_secs("rs");
        ASSERT_TRUE(remaining.has_value());
        // The timer counts down from the new time left and must still be within 30 s of it.
        EXPECT_LE(*remaining, c.time_left);
        EXPECT_GT(*remaining, c.time_left - 30);

        auto got = events.try_recv();
        ASSERT_TRUE(got.has_value());
        const auto* sent = std::get_if<std::shared_ptr<const SentEvent>>(&*got);
        ASSERT_TRUE(sent != nullptr);
        // The event carries the session id and the new time left in seconds.
        EXPECT_EQ((*sent)->event, ServerEvent(TimeExtended{"rs", c.time_left}));
        EXPECT_FALSE(events.try_recv().has_value());
    }
}

// Every refused reset leaves the row, the timers and the events as they were. The sign is checked
// before the session is looked up, since "nope" with -10 gets the negative message. It is also
// checked ahead of finiteness: 1e308 minutes is refused as not finite, but -1e308 as negative. hs
// accepts 1e15 minutes against its duration, but the end time would be out of range.
TEST_F(AdminReset, RefusalsWriteNothingAndStartNoTimer) {
    const json absent(json::value_t::discarded);
    const struct {
        const char* session;
        json minutes;
        const char* message;
    } cases[] = {
        {"rs", 46, "Duration cannot exceed the exam's total duration of 45 minutes"},
        {"nope", absent, "Exam session not found"},
        {"nope", 5, "Exam session not found"},
        {"rs", 1e308, "Reset time must be a finite number of minutes."},
        {"rs", -10, "Reset time cannot be negative."},
        {"rs", -0.01, "Reset time cannot be negative."},
        {"rs", -1e300, "Reset time cannot be negative."},
        {"rs", -1e308, "Reset time cannot be negative."},
        {"nope", -10, "Reset time cannot be negative."},
        {"hs", 1e15, "Cannot reset to that time: the session's end time would be out of range."},
        {"orphan", absent, "Query returned no rows"},
        {"orphan", 10, "Query returned no rows"},
    };
    // One subscriber serves all cases, so an event from any refusal would show at the next check.
    auto events = state->events.subscribe();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session) + " " + c.minutes.dump());
        json args = {{"sessionId", c.session}};
        if (!c.minutes.is_discarded()) args["resetDurationMinutes"] = c.minutes;
        // For "nope" there is no row, so the comparison is null against null.
        const json stored = row(c.session);

        EXPECT_EQ(error_of("reset_session", args), c.message);
        EXPECT_EQ(row(c.session), stored);
        // No timer was started for the session.
        EXPECT_FALSE(state->session_remaining_secs(c.session).has_value());
        EXPECT_FALSE(events.try_recv().has_value());
    }
}

}  // namespace
}  // namespace quorvex::app
