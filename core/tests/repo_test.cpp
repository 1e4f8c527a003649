/*
 * Exercises the repository functions against a real migrated SQLite database file, opened twice
 * per test. Jobs go through Db, and `block_on` runs each read or write to completion, so the
 * assertions that follow see its effects. A second, raw connection seeds rows with plain SQL and
 * reads stored columns back through `scalar`, bypassing the repository code under test.
 * `RepoSessionTest` adds two exams so session creation, resumption and answer updates can be
 * checked column by column. Tests that depend on the calendar build UTC dates relative to today.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "lib/runtime.hpp"
#include "lib/timestamp.hpp"
#include "test_support.hpp"

using namespace quorvex;

namespace {

// A migrated database used through Db, plus a plain connection of its own to seed rows
// and look at them as stored.
class RepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Db opens the file first so the migrated tables exist before the raw connection seeds
        // them.
        auto opened = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(opened) << opened.error().full();
        db = std::move(*opened);
        auto conn = sql::Connection::open(dir.file("exam.db"));
        ASSERT_TRUE(conn) << conn.error().full();
        raw = std::move(*conn);
        // Both connections use the same file, so the raw one waits up to 5000 ms for a lock held
        // by Db instead of failing at once with a busy error.
        ASSERT_TRUE(raw.busy_timeout(5000));
    }

    // Runs one or more statements in one batch; a failure is recorded as fatal and prints the
    // whole batch, but only returns from this helper.
    void seed(const std::string& batch) {
        auto r = raw.exec(batch);
        ASSERT_TRUE(r) << r.error().full() << "\n" << batch;
    }

    // The first column of the first row as text, "NULL" for a null.
    std::string scalar(const std::string& query) {
        auto st = raw.prepare(query);
        EXPECT_TRUE(st) << query;
        // After a failed expectation an empty string is returned, so callers compare against
        // something instead of dereferencing an empty result.
        if (!st) return {};
        auto has_row = st->step();
        EXPECT_TRUE(has_row && *has_row) << query;
        if (!has_row || !*has_row) return {};
        // A null column yields nullptr here; reporting it as the text NULL lets tests tell it
        // apart from an empty string.
        const unsigned char* text = sqlite3_column_text(st->handle(), 0);
        return text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
    }

    // Each helper wraps a job in a Db read or write and blocks until it finishes, handing back the
    // job's result as Db delivers it.
    template <class F>
    auto read(F query) {
        return block_on(db.read(std::move(query)));
    }
    template <class F>
    auto write(F job) {
        return block_on(db.write(std::move(job)));
    }

    // Stores the name as "Exam <id>", duration 30 and totalMark 20. An empty subject is stored as
    // an empty string, not NULL. Values are pasted into the SQL as given, so they must not contain
    // single quotes.
    void add_exam(const std::string& id, const std::string& start, const std::string& end, int enabled = 1,
                  const std::string& subject = "") {
        seed(fmt::format("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, enabled, "
                         "subjectId) VALUES ('{0}', 'Exam {0}', '{1}', '{2}', 30, 20, {3}, '{4}')",
                         id, start, end, enabled, subject));
    }
    // Every seeded session has the same start and save time and 600 left; only the id, exam,
    // student and status text vary.
    void add_session(const std::string& id, const std::string& exam, const std::string& student,
                     const std::string& status) {
        seed(fmt::format("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, "
                         "lastSavedAt, status) VALUES ('{}', '{}', '{}', '2024-05-01T08:00:00+00:00', 600, "
                         "'2024-05-01T08:00:00+00:00', '{}')",
                         id, exam, student, status));
    }

    test::TempDir dir;
    Db db;
    sql::Connection raw;
};

// True only when the text parses as RFC 3339 and formats back to exactly the same string, so
// another layout of the same instant fails.
bool is_timestamp(const std::string& text) {
    auto parsed = parse_rfc3339(text);
    return parsed && format_rfc3339(*parsed) == text;
}

// Today in UTC.
std::chrono::sys_days utc_today() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

// A UTC calendar date `offset` days from `today`, as YYYY-MM-DD.
std::string utc_date(std::chrono::sys_days today, int offset) {
    using namespace std::chrono;
    // Adding days before splitting keeps month and year rollover right: today 2024-02-27 with
    // offset 3 gives 2024-03-01.
    const year_month_day ymd(today + days(offset));
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

}  // namespace

TEST_F(RepoTest, ExamListKeepsOnlyOpenUnsubmittedExamsTheStudentMaySit) {
    seed("INSERT INTO Student (id, username, firstName, lastName, classId) VALUES "
         "('s1', 'ada', 'Ada', 'L', 'c1'), ('s2', 'bob', 'Bob', 'M', 'c2')");

    struct Case {
        std::string exam;
        int start;  // days from today; distinct among listed exams so the order is fixed
        int end;
        std::string extra;  // SQL run after the exam row exists
        bool listed;
    };
    // Student s1 is in class c1. Each case spans start..end days from today, and the extra SQL
    // links or breaks the exam. An exam with no student or class link is listed; a linked one is
    // listed only when the link names s1 or c1.
    const std::vector<Case> cases = {
        {"today-only", 0, 0, "", true},
        {"ended-yesterday", -5, -1, "", false},
        {"starts-tomorrow", 1, 5, "", false},
        {"disabled", -1, 1, "UPDATE OfflineExam SET enabled = 0 WHERE id = 'disabled'", false},
        {"empty-start", -1, 1, "UPDATE OfflineExam SET startDate = '' WHERE id = 'empty-start'", false},
        {"others-only", -1, 1, "INSERT INTO _OfflineExamToStudent (A, B) VALUES ('others-only', 's2')", false},
        {"assigned-to-me", -2, 1,
         "INSERT INTO _OfflineExamToStudent (A, B) VALUES ('assigned-to-me', 's2'), ('assigned-to-me', 's1')", true},
        {"my-class", -3, 1, "INSERT INTO _OfflineExamToClass (A, B) VALUES ('c1', 'my-class')", true},
        {"other-class", -1, 1, "INSERT INTO _OfflineExamToClass (A, B) VALUES ('c2', 'other-class')", false},
        {"me-and-my-class", -4, 1,
         "INSERT INTO _OfflineExamToStudent (A, B) VALUES ('me-and-my-class', 's1');"
         "INSERT INTO _OfflineExamToClass (A, B) VALUES ('c1', 'me-and-my-class')",
         true},
        {"in-progress", -5, 1, "", true},
        {"not-started", -6, 1, "", true},
        {"submitted", -1, 1, "", false},
        {"auto-submitted", -1, 1, "", false},
        {"submitted-by-other", -7, 1, "", true},
    };
    const auto today = utc_today();
    for (const auto& c : cases) {
        // Each exam gets the default enabled flag of 1 and an empty subject before its extra SQL
        // runs.
        add_exam(c.exam, utc_date(today, c.start), utc_date(today, c.end));
        if (!c.extra.empty()) seed(c.extra);
    }
    // A full timestamp on today's date counts as today.
    seed("UPDATE OfflineExam SET startDate = '" + utc_date(today, 0) + "T00:00:00+00:00' WHERE id = 'today-only'");
    // All sessions belong to s1 except x5. Only s1's submitted and auto_submitted sessions hide
    // their exams; in_progress and not_started leave them listed, and another student's submission
    // has no effect.
    add_session("x1", "in-progress", "s1", "in_progress");
    add_session("x2", "not-started", "s1", "not_started");
    add_session("x3", "submitted", "s1", "submitted");
    add_session("x4", "auto-submitted", "s1", "auto_submitted");
    add_session("x5", "submitted-by-other", "s2", "submitted");

    auto exams = read([](sql::Connection& c) { return exams_for_student_query(c, "s1"); });
    // The query reads its own "today".
    if (utc_today() != today) GTEST_SKIP() << "midnight passed during the test";
    ASSERT_TRUE(exams) << exams.error().full();
    std::vector<std::string> got;
    for (const auto& e : *exams) got.push_back(e.id);

    // Expecting a count of exactly one catches duplicates, such as me-and-my-class being matched
    // through both its student link and its class link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exam);
        EXPECT_EQ(std::ranges::count(got, c.exam), c.listed ? 1 : 0);
    }
    // Newest startDate first.
    EXPECT_EQ(got, (std::vector<std::string>{"today-only", "assigned-to-me", "my-class", "me-and-my-class",
                                             "in-progress", "not-started", "submitted-by-other"}));
}

TEST_F(RepoTest, StudentLookupsUseExactUsernamesAndFirstNameOrder) {
    seed("INSERT INTO Student (id, username, firstName, lastName) VALUES "
         "('1', 'zed', 'Zed', 'A'), ('2', 'ada', 'Ada', 'B'), ('3', 'bo', 'bo', 'C')");

    // Username lookup is case sensitive: the capitalised form finds nothing, while the exact
    // lower-case one finds id 2.
    auto upper = read([](sql::Connection& c) { return student_by_username_query(c, "Ada"); });
    ASSERT_TRUE(upper);
    EXPECT_FALSE(upper->has_value());
    auto exact = read([](sql::Connection& c) { return student_by_username_query(c, "ada"); });
    ASSERT_TRUE(exact && exact->has_value());
    EXPECT_EQ((*exact)->id, "2");

    // Byte order: capitals before lower case.
    auto all = block_on(read_students(db));
    ASSERT_TRUE(all) << all.error().full();
    std::vector<std::string> names;
    for (const auto& s : *all) names.push_back(s.firstName);
    // Byte comparison puts 'A' (0x41) and 'Z' (0x5A) before 'b' (0x62), so the lower-case first
    // name sorts last.
    EXPECT_EQ(names, (std::vector<std::string>{"Ada", "Zed", "bo"}));
}

TEST_F(RepoTest, LoadExamGivesSubjectAndQuestionsOrNothing) {
    seed("INSERT INTO Subject (id, name) VALUES ('sub', 'Physics')");
    add_exam("bare", "2024-05-01", "2024-05-02");
    add_exam("full", "2024-05-01", "2024-05-02", 1, "sub");
    seed("INSERT INTO OfflineExamQuestion (id, questionId, question, type, examId) VALUES "
         "('q1', 'Q1', 'One?', 'objective', 'full'), ('q2', 'Q2', 'Two?', 'theory', 'full')");

    // An unknown id is a successful result holding no exam, not an error.
    auto missing = block_on(load_exam(db, "nope"));
    ASSERT_TRUE(missing) << missing.error().full();
    EXPECT_FALSE(missing->has_value());

    auto bare = block_on(load_exam(db, "bare"));
    ASSERT_TRUE(bare && bare->has_value());
    EXPECT_EQ((*bare)->name, "Exam bare");
    // The empty subjectId stored by add_exam matches no Subject row, so no subject is attached.
    EXPECT_FALSE((*bare)->subject);
    EXPECT_TRUE((*bare)->questions.empty());

    auto full = block_on(load_exam(db, "full"));
    ASSERT_TRUE(full && full->has_value());
    EXPECT_EQ((*full)->subject, (ExamSubject{"sub", "Physics"}));
    std::vector<std::string> ids;
    for (const auto& q : (*full)->questions) ids.push_back(q.id);
    // Question order is not asserted, so ids are sorted before comparing.
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"q1", "q2"}));
}

TEST_F(RepoTest, AppLockIsAbsentUntilStored) {
    auto none = block_on(read_app_lock(db));
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_FALSE(none->has_value());

    // Only a single AppLock row with id 1 is seeded. The expected row is built from the hash, the
    // identifier and the null userId; onboardedAt is not part of it.
    seed("INSERT INTO AppLock (id, pinHash, identifier, userId, onboardedAt) "
         "VALUES (1, 'hash', 'me@example.org', NULL, '2024-05-01T08:00:00+00:00')");
    auto lock = block_on(read_app_lock(db));
    ASSERT_TRUE(lock && lock->has_value());
    EXPECT_EQ(**lock, (AppLockRow{"hash", "me@example.org", std::nullopt}));
}

TEST_F(RepoTest, PublicStudentIsStoredUnapprovedAndNeverOverwrites) {
    const NewPublicStudent walk_in{"p1", std::nullopt, "walkin", "Wal", "Kin", "c1", "JSS1"};
    ASSERT_TRUE(write([=](sql::Connection& c) { return insert_public_student(c, walk_in); }));

    auto stored = read([](sql::Connection& c) { return student_by_username_query(c, "walkin"); });
    ASSERT_TRUE(stored && stored->has_value());
    // Besides the given fields, the row read back has the flags true then false and an empty last
    // member, set by the insert itself.
    EXPECT_EQ(**stored, (Student{"p1", std::nullopt, "walkin", "Wal", "Kin", "c1", "JSS1", true, false, {}}));

    struct Clash {
        const char* what;
        NewPublicStudent student;
    };
    // A repeated username and a repeated id each make the insert fail with the no-rows error
    // rather than replace the first row; the counts below confirm nothing changed.
    const std::vector<Clash> clashes = {
        {"taken username", {"p2", "x@example.org", "walkin", "Other", "One", std::nullopt, std::nullopt}},
        {"taken id", {"p1", "x@example.org", "fresh", "Other", "One", std::nullopt, std::nullopt}},
    };
    for (const auto& clash : clashes) {
        SCOPED_TRACE(clash.what);
        auto r = write([s = clash.student](sql::Connection& c) { return insert_public_student(c, s); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Query returned no rows");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM Student"), "1");
    EXPECT_EQ(scalar("SELECT firstName FROM Student WHERE id = 'p1'"), "Wal");
}

TEST_F(RepoTest, JournalEntriesGetIncreasingIdsAndAreMarkedApplied) {
    auto first = write([](sql::Connection& c) { return insert_journal_entry(c, "sess", 1, R"({"a":1})"); });
    auto second = write([](sql::Connection& c) { return insert_journal_entry(c, "sess", 2, R"({"a":2})"); });
    ASSERT_TRUE(first && second);
    // Ids are returned by the insert and increase with each new entry.
    EXPECT_LT(*first, *second);

    const auto row = [&](const char* col, std::int64_t id) {
        return scalar(fmt::format("SELECT {} FROM AnswerJournal WHERE id = {}", col, id));
    };
    EXPECT_EQ(row("payload", *second), R"({"a":2})");
    EXPECT_EQ(row("seq", *second), "2");
    // A new entry starts unapplied, with a null appliedAt and an RFC 3339 createdAt.
    EXPECT_EQ(row("applied", *first), "0");
    EXPECT_EQ(row("appliedAt", *first), "NULL");
    EXPECT_TRUE(is_timestamp(row("createdAt", *first))) << row("createdAt", *first);

    // Marking one entry sets its flag and timestamp and leaves the other entry untouched.
    ASSERT_TRUE(write([id = *first](sql::Connection& c) { return mark_journal_applied(c, id); }));
    EXPECT_EQ(row("applied", *first), "1");
    EXPECT_TRUE(is_timestamp(row("appliedAt", *first))) << row("appliedAt", *first);
    EXPECT_EQ(row("applied", *second), "0");

    // Marking an id with no row still succeeds.
    EXPECT_TRUE(write([](sql::Connection& c) { return mark_journal_applied(c, 999); }));
}

// Seeds exams e1 and e2 so that sessions have valid exam ids for the foreign key.
class RepoSessionTest : public RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        add_exam("e1", "2024-05-01", "2024-05-31");
        add_exam("e2", "2024-05-01", "2024-05-31");
    }

    Result<SessionStart> start(const NewSession& s) {
        return write([s](sql::Connection& c) { return create_or_resume_session(c, s); });
    }
    ExamSession stored(const std::string& id) {
        // The result is dereferenced twice, so the session must exist and the read must succeed.
        return **read([id](sql::Connection& c) { return session_by_id_query(c, id); });
    }

    // Baseline session for s1 on e1, with one answer, a score and a warning, so that every column
    // has a non-default value to compare.
    NewSession first{.id = "sess1",
                     .examId = "e1",
                     .studentId = "s1",
                     .timeStarted = "2024-05-01T08:00:00+00:00",
                     .timeLeft = 1800.0,
                     .expectedEndTime = "2024-05-01T08:30:00+00:00",
                     .lastSavedAt = "2024-05-01T08:00:00+00:00",
                     .status = SessionStatus::in_progress,
                     .answers = {Answer{"Q1", "0", true, 2.0, {"r.png"}}},
                     .totalScore = 2.0,
                     .warningCount = 1};
};

TEST_F(RepoSessionTest, SecondStartResumesTheStoredSession) {
    auto created = start(first);
    ASSERT_TRUE(created) << created.error().full();
    EXPECT_EQ(created->id, "sess1");
    EXPECT_EQ(created->timeLeft, 1800.0);
    EXPECT_EQ(created->status, SessionStatus::in_progress);
    EXPECT_EQ(created->extraTime, 0.0);
    const ExamSession row = stored("sess1");
    EXPECT_EQ(row.expectedEndTime, first.expectedEndTime);
    EXPECT_EQ(row.answers, first.answers);
    EXPECT_EQ(row.totalScore, 2.0);
    EXPECT_EQ(row.warningCount, 1);
    EXPECT_EQ(row.syncState, SyncState::local);
    EXPECT_TRUE(is_timestamp(row.createdAt)) << row.createdAt;
    // On a fresh row updatedAt equals createdAt.
    EXPECT_EQ(row.updatedAt, row.createdAt);
    const auto text = read([](sql::Connection& c) { return session_answers_text_query(c, "sess1"); });
    ASSERT_TRUE(text && *text);
    // The answers column holds exactly the text answers_to_json gives for the same answers.
    EXPECT_EQ(**text, answers_to_json(first.answers));

    // Setting extraTime directly in storage shows that the resumed values come from the stored row
    // and not from the request.
    seed("UPDATE OfflineExamSession SET extraTime = 600");
    // Same exam and student but every other field changed: the call returns sess1 as stored and
    // ignores the new id, time, status and answers.
    NewSession other = first;
    other.id = "sess2";
    other.timeLeft = 5.0;
    other.expectedEndTime.reset();
    other.status = SessionStatus::not_started;
    other.answers.clear();
    other.totalScore.reset();
    other.warningCount = 0;
    auto resumed = start(other);
    ASSERT_TRUE(resumed) << resumed.error().full();
    EXPECT_EQ(resumed->id, "sess1");
    EXPECT_EQ(resumed->timeLeft, 1800.0);
    EXPECT_EQ(resumed->status, SessionStatus::in_progress);
    EXPECT_EQ(resumed->extraTime, 600.0);
    // Resuming writes nothing: the stored row is unchanged and no second row is added.
    EXPECT_EQ(stored("sess1"), row);
    EXPECT_EQ(scalar("SELECT count(*) FROM OfflineExamSession"), "1");
}

TEST_F(RepoSessionTest, StartFailsOnUnknownExamOrTakenId) {
    ASSERT_TRUE(start(first));

    NewSession unknown_exam = first;
    unknown_exam.id = "sess9";
    unknown_exam.examId = "nope";
    auto r = start(unknown_exam);
    ASSERT_FALSE(r);
    // The foreign key message comes through unchanged as the error text.
    EXPECT_EQ(r.error().full(), "FOREIGN KEY constraint failed");

    NewSession taken_id = first;
    // Moving to e2 leaves no session to resume for that exam and student, so a fresh insert is
    // tried and clashes on the existing id.
    taken_id.examId = "e2";
    auto taken = start(taken_id);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().full(), "UNIQUE constraint failed: OfflineExamSession.id");
    EXPECT_EQ(scalar("SELECT count(*) FROM OfflineExamSession"), "1");
}

TEST_F(RepoSessionTest, UpdateWritesTheAnswerColumnsAndMakesTheSessionPending) {
    ASSERT_TRUE(start(first));
    // The row is marked synced with stale timestamps so the update can be seen to reset them.
    seed("UPDATE OfflineExamSession SET syncState = 'synced', syncedAt = '2024-05-01T08:05:00+00:00', "
         "updatedAt = 'old', lastSavedAt = 'old'");
    const auto snapshot = [&] {
        return scalar("SELECT json_array(id, examId, studentId, timeStarted, timeLeft, expectedEndTime, lastSavedAt,"
                      " status, answers, totalScore, warningCount, syncState, syncedAt, serverSessionId, createdAt,"
                      " updatedAt) FROM OfflineExamSession");
    };

    const std::string before = snapshot();
    ASSERT_TRUE(write([](sql::Connection& c) {
        // An unknown session id succeeds and changes nothing, as the snapshot comparison shows.
        return update_session_answers(c, "nope", {}, 1.0, 1.0, 9, SessionStatus::submitted);
    }));
    EXPECT_EQ(snapshot(), before);

    const std::vector<Answer> answers = {Answer{"Q1", "1", false, 0.0, {}}, Answer{"Q2", "text", {}, {}, {}}};
    ASSERT_TRUE(write([answers](sql::Connection& c) {
        return update_session_answers(c, "sess1", answers, 7.5, 42.5, 3, SessionStatus::submitted);
    }));
    // A score of 7.5 is stored as the real number 7.5.
    EXPECT_EQ(scalar("SELECT totalScore FROM OfflineExamSession"), "7.5");

    ASSERT_TRUE(write([answers](sql::Connection& c) {
        // Passing no score clears totalScore to NULL rather than keeping the previous 7.5.
        return update_session_answers(c, "sess1", answers, std::nullopt, 40.0, 4, SessionStatus::auto_submitted);
    }));
    auto stored = block_on(load_session(db, "sess1"));
    ASSERT_TRUE(stored && stored->has_value());
    const ExamSession& s = **stored;
    EXPECT_EQ(s.answers, answers);
    EXPECT_EQ(s.totalScore, std::nullopt);
    EXPECT_EQ(s.timeLeft, 40.0);
    EXPECT_EQ(s.warningCount, 4);
    EXPECT_EQ(scalar("SELECT status FROM OfflineExamSession"), "auto_submitted");
    EXPECT_TRUE(is_timestamp(s.lastSavedAt)) << s.lastSavedAt;
    // lastSavedAt is set to a fresh timestamp, and updatedAt gets that same value.
    EXPECT_EQ(s.updatedAt, s.lastSavedAt);
    // An uploaded session that changes is pending again.
    EXPECT_EQ(s.syncState, SyncState::local);
    // Sync markers are cleared along with the state.
    EXPECT_EQ(s.syncedAt, std::nullopt);
    EXPECT_EQ(s.serverSessionId, std::nullopt);
    // Untouched by the update.
    EXPECT_EQ(s.expectedEndTime, first.expectedEndTime);
    EXPECT_EQ(s.timeStarted, first.timeStarted);

    // An unknown id is a successful result holding no session.
    auto missing = block_on(load_session(db, "nope"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}
