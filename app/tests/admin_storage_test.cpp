// Disk use and clean-up commands through the dispatcher: the database file, the snapshot
// folder beside it, and uploaded or single sessions with their journal rows.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/repo.hpp"
#include "dispatch_harness.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace quorvex::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes `bytes` copies of 'x', so the file's size is exactly `bytes`. ASSERT_TRUE here ends only
// this helper on failure; the calling test goes on with its next line.
void write_file(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
    ASSERT_TRUE(out.good()) << path;
}

// Lists only the folder's top level, without recursing. A set gives sorted names, so the
// comparisons below do not depend on the order the directory yields.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A failed answer records a non-fatal failure and returns "<failed>", so a later comparison fails
// instead of dereferencing an empty result. The streamed error is read only when the check fails,
// that is, only when there is an error to read.
std::string answer_text(test::Harness& h, const std::string& name, json args = json::object()) {
    auto a = h.answer(name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name << ": " << a.error().full();
    return a ? a->text() : std::string("<failed>");
}

// The snapshot folder holds, in some listing order:
//   exam-20240101T000000.db (100 bytes), exam-notes.txt (7)   counted
//   Exam-upper.db (50), exam (30)                               not counted
//   exam-dir/ holding inner.db (40), exam-empty/                counted, never removed
void fill_snapshots(const fs::path& folder) {
    // The two folders are made before the file inside "exam-dir" is written. In this data the
    // counted entries are the four whose names begin with lowercase "exam-": "Exam-upper.db"
    // differs in case and "exam" lacks the hyphen.
    fs::create_directories(folder / "exam-dir");
    fs::create_directories(folder / "exam-empty");
    write_file(folder / "exam-20240101T000000.db", 100);
    write_file(folder / "exam-notes.txt", 7);
    write_file(folder / "Exam-upper.db", 50);
    write_file(folder / "exam", 30);
    write_file(folder / "exam-dir" / "inner.db", 40);
}

// What stays after a delete: the two uncounted files, plus both folders, which are counted but
// never removed. Only the two counted files go.
const std::set<std::string> left_after_delete = {"Exam-upper.db", "exam", "exam-dir", "exam-empty"};

// Each test gets a hosted harness with its database at exam.db in a temporary folder, one exam e1
// and four students st1 to st4, so that sessions can point at real rows.
class AdminStorage : public ::testing::Test {
protected:
    // Stops at once if the harness started no state, because every helper below reads through
    // `h.state`. The shell is marked unlocked before any command is sent.
    void SetUp() override {
        ASSERT_TRUE(h.state);
        h.shell->unlocked = true;
        // The storage commands measure this path, and the snapshot folder they look in is
        // "snapshots" in the same folder (see snapshots()).
        h.shell->set_db_path(h.dir.file("exam.db"));
        // The dates span far into the past and future, so the exam is open whenever the test runs.
        h.exec("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) "
               "VALUES ('e1', 'Exam e1', '2000-01-01', '2999-12-31', 30, 2)");
        h.exec("INSERT INTO Student (id, username, firstName, lastName) VALUES "
               "('st1', 'u1', 'A', 'A'), ('st2', 'u2', 'B', 'B'), ('st3', 'u3', 'C', 'C'), ('st4', 'u4', 'D', 'D')");
    }

    // The arguments are spliced into the SQL text unescaped, so ids, statuses and sync states must
    // not contain a quote. Every session belongs to exam e1, and `student` must be one of st1 to
    // st4.
    void add_session(const std::string& id, const std::string& student, const std::string& status,
                     const std::string& sync) {
        h.exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
               "answers, warningCount, syncState) VALUES ('" + id + "', 'e1', '" + student +
               "', '2024-05-01T08:00:00+00:00', 600, '2024-05-01T08:00:00+00:00', '" + status + "', '[]', 0, '" +
               sync + "')");
    }

    // Two journal rows for the session id (whether or not such a session exists).
    void add_journal(const std::string& session_id) {
        // One applied and one unapplied row, so the deletes are shown to remove journal rows
        // whatever their applied flag.
        h.exec("INSERT INTO AnswerJournal (sessionId, seq, payload, applied, createdAt) VALUES "
               "('" + session_id + "', 1, '{}', 1, '2024-05-01T08:00:00+00:00'), "
               "('" + session_id + "', 2, '{}', 0, '2024-05-01T08:01:00+00:00')");
    }

    // Column "v" of every row, in the order the query gives.
    std::vector<std::string> texts(const std::string& query) {
        // Reads through the state's own connection and waits for the result. A failed prepare or
        // row read gives an empty vector plus a recorded failure, so callers compare against an
        // empty list rather than crash.
        auto r = block_on(h.state->db.read([query](sql::Connection& c) -> Result<std::vector<std::string>> {
            auto stmt = c.prepare(query);
            if (!stmt) return fail(std::move(stmt.error()));
            return all_rows(*stmt, [](const sql::Row& row) { return row.text("v"); });
        }));
        EXPECT_TRUE(r.has_value()) << r.error().full();
        return r ? *r : std::vector<std::string>{};
    }
    // ORDER BY keeps the expected vectors independent of row insertion order.
    std::vector<std::string> session_ids() { return texts("SELECT id AS v FROM OfflineExamSession ORDER BY id"); }
    std::vector<std::string> journal_ids() {
        // DISTINCT reduces the two rows per session to one id, so each id appears at most once.
        return texts("SELECT DISTINCT sessionId AS v FROM AnswerJournal ORDER BY sessionId");
    }

    // If the command failed, "<failed>" is not JSON, so the parse throws and the test is reported
    // as failed.
    json storage() { return json::parse(answer_text(h, "storage_info")); }

    // The folder sits beside exam.db in the harness's temporary folder and does not exist until a
    // test creates it.
    fs::path snapshots() const { return h.dir.path() / "snapshots"; }

    test::HostedHarness h;
};

// --- files ---

TEST_F(AdminStorage, WithoutSnapshotFolderCountsOnlyTheDatabaseFile) {
    // s1 is synced, which is why uploadedSessions reads 1 below.
    add_session("s1", "st1", "submitted", "synced");  // leaves a WAL beside the file, not counted
    const std::string text = answer_text(h, "storage_info");
    // Compared against the live size so the check holds whatever page size the database uses.
    const auto db_bytes = fs::file_size(h.dir.file("exam.db"));
    EXPECT_GT(db_bytes, 0u);
    // An exact string, so the key order dbBytes, snapshotCount, snapshotBytes, uploadedSessions is
    // part of what is checked.
    EXPECT_EQ(text, R"({"dbBytes":)" + std::to_string(db_bytes) +
                        R"(,"snapshotCount":0,"snapshotBytes":0,"uploadedSessions":1})");
    // A missing snapshot folder answers "0" rather than an error.
    EXPECT_EQ(answer_text(h, "delete_all_snapshots"), "0");
}

TEST_F(AdminStorage, MissingDatabaseFileReadsAsZero) {
    // The folder "elsewhere" is never created, so the file cannot exist and its size reads as 0
    // instead of failing the command.
    h.shell->set_db_path(h.dir.file("elsewhere/exam.db"));
    EXPECT_EQ(answer_text(h, "storage_info"),
              R"({"dbBytes":0,"snapshotCount":0,"snapshotBytes":0,"uploadedSessions":0})");
}

TEST_F(AdminStorage, SnapshotEntriesAreCountedSummedAndDeletedButFoldersStay) {
    // Four entries count: exam-20240101T000000.db (100), exam-notes.txt (7), exam-dir and
    // exam-empty; 100 + 7 + 0 + 0 gives the 107 below.
    fill_snapshots(snapshots());

    auto before = storage();
    EXPECT_EQ(before["dbBytes"], fs::file_size(h.dir.file("exam.db")));
    EXPECT_EQ(before["snapshotCount"], 4);
    EXPECT_EQ(before["snapshotBytes"], 107) << "a folder's listed size is 0 here and its contents are not summed";

    // The answer counts all four counted entries, although only the two files are actually
    // removed.
    EXPECT_EQ(answer_text(h, "delete_all_snapshots"), "4") << "the folders count though they stay";
    EXPECT_EQ(names_in(snapshots()), left_after_delete);
    // The folder's contents survive too, so deletion never recurses into it.
    EXPECT_TRUE(fs::exists(snapshots() / "exam-dir" / "inner.db"));

    auto after = storage();
    // Only the two folders are left to count, and both list as 0 bytes.
    EXPECT_EQ(after["snapshotCount"], 2);
    EXPECT_EQ(after["snapshotBytes"], 0);
}

// A plain harness starts no host. Deleting snapshots works on the file system alone, unlike the
// database commands in the next test.
TEST(AdminStorageNoHost, SnapshotsAreDeletedWithoutAHost) {
    quorvex::test::TempDir dir;
    test::Harness h;
    h.shell->unlocked = true;
    h.shell->set_db_path(dir.file("exam.db"));
    fill_snapshots(dir.path() / "snapshots");

    EXPECT_EQ(answer_text(h, "delete_all_snapshots"), "4");
    EXPECT_EQ(names_in(dir.path() / "snapshots"), left_after_delete);
}

// Even with a 10-byte exam.db present, commands that need the database refuse without a host
// instead of reading the file directly.
TEST(AdminStorageNoHost, DatabaseCommandsAnswerHostNotStartedEvenWithReadableFiles) {
    quorvex::test::TempDir dir;
    test::Harness h;
    h.shell->unlocked = true;
    h.shell->set_db_path(dir.file("exam.db"));
    write_file(dir.path() / "exam.db", 10);
    fill_snapshots(dir.path() / "snapshots");

    const std::vector<std::pair<std::string, json>> cases = {
        {"storage_info", json::object()},
        {"delete_uploaded_sessions", json::object()},
        {"delete_session", {{"sessionId", "s1"}}},
    };
    for (const auto& [name, args] : cases) {
        auto a = h.answer(name, args);
        // The answer's text is read only when the assertion fails, which is exactly when an answer
        // exists.
        ASSERT_FALSE(a.has_value()) << name << " answered " << a->text();
        EXPECT_EQ(a.error().message(), "Host not started") << name;
    }
    // Six top-level entries: five files and folders written by fill_snapshots at the top level,
    // plus exam-dir, whose inner file is not counted here.
    EXPECT_EQ(names_in(dir.path() / "snapshots").size(), 6u) << "nothing removed";
}

// --- sessions ---

TEST_F(AdminStorage, DeleteUploadedSessionsRemovesOnlySyncedSessionsAndTheirJournal) {
    // An empty table answers "0" rather than an error.
    EXPECT_EQ(answer_text(h, "delete_uploaded_sessions"), "0");

    // Selection goes by sync state, not status: s1 and s2 (submitted and auto_submitted) are
    // synced and go, while s3 stays although it is submitted.
    add_session("s1", "st1", "submitted", "synced");
    add_session("s2", "st2", "auto_submitted", "synced");
    add_session("s3", "st3", "submitted", "local");
    add_session("s4", "st4", "in_progress", "local");
    for (const char* id : {"s1", "s2", "s3", "s4"}) add_journal(id);
    EXPECT_EQ(storage()["uploadedSessions"], 2);

    EXPECT_EQ(answer_text(h, "delete_uploaded_sessions"), "2");
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"s3", "s4"}));
    EXPECT_EQ(journal_ids(), (std::vector<std::string>{"s3", "s4"}));
    // Four rows remain: two journal rows each for s3 and s4.
    EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) AS v FROM AnswerJournal"), std::vector<std::string>{"4"});
    EXPECT_EQ(storage()["uploadedSessions"], 0);
    // A second run finds nothing synced and answers "0".
    EXPECT_EQ(answer_text(h, "delete_uploaded_sessions"), "0");
}

TEST_F(AdminStorage, DeleteSessionKeepsOnlyInProgressSessionsAndTheirJournal) {
    // Only done, live and other are sessions; ghost gets journal rows with no session. Other is
    // never named below, so it checks that each call touches only its own id.
    add_session("done", "st1", "submitted", "local");
    add_session("live", "st2", "in_progress", "local");
    add_session("other", "st3", "submitted", "synced");
    for (const char* id : {"done", "live", "ghost", "other"}) add_journal(id);

    struct Case {
        const char* id;
        bool session_stays;
        bool journal_stays;
    };
    const Case cases[] = {
        {"done", false, false},
        {"live", true, true},
        {"ghost", false, false},  // no such session: its stray journal rows still go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Every call answers "null", including the one that keeps the in-progress session, so
        // keeping it is not reported as an error.
        EXPECT_EQ(answer_text(h, "delete_session", {{"sessionId", c.id}}), "null");
        const auto sessions = session_ids();
        const auto journal = journal_ids();
        // Both lists hold each id at most once, so a count of 1 means present.
        EXPECT_EQ(std::count(sessions.begin(), sessions.end(), c.id) == 1, c.session_stays);
        EXPECT_EQ(std::count(journal.begin(), journal.end(), c.id) == 1, c.journal_stays);
    }
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"live", "other"}));
    EXPECT_EQ(journal_ids(), (std::vector<std::string>{"live", "other"}));
    // Four rows remain: two each for live and other.
    EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) AS v FROM AnswerJournal"), std::vector<std::string>{"4"});
}

}  // namespace
}  // namespace quorvex::app
