#include "db/migrations.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "lib/log.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;

// Keeps the messages of the "quorvex_core::db" target.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under the sink's mutex, so a test can read it while logging goes on.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // base_sink calls this with mutex_ already held. Messages from every other logger are ignored.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.logger_name == "quorvex_core::db") lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Runs a statement and renders every row as "type:value|..." so that a changed type
// or a lost value both show up in a comparison.
std::vector<std::string> rows(sql::Connection& c, std::string_view query) {
    // Tags each column by its storage class: "i:" integer, "r:" real, "t:" text or blob, and a
    // bare "null". For example, a row with text 'x1' and a NULL becomes "t:x1|null". A prepare or
    // step error is reported as a test failure and ends the result early.
    auto stmt = c.prepare(query);
    EXPECT_TRUE(stmt) << query << ": " << stmt.error().message();
    std::vector<std::string> out;
    if (!stmt) return out;
    while (true) {
        auto more = stmt->step();
        EXPECT_TRUE(more) << query << ": " << more.error().message();
        // !more is a step error; !*more means there are no more rows.
        if (!more || !*more) break;
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) {
            if (i > 0) line += '|';
            sqlite3_stmt* h = stmt->handle();
            switch (sqlite3_column_type(h, i)) {
                case SQLITE_NULL: line += "null"; break;
                case SQLITE_INTEGER: line += "i:"; break;
                case SQLITE_FLOAT: line += "r:"; break;
                default: line += "t:"; break;
            }
            // The value is read back as text, so a REAL 0 renders as "0.0" and the integer 14 as
            // "14".
            if (sqlite3_column_type(h, i) != SQLITE_NULL)
                line += reinterpret_cast<const char*>(sqlite3_column_text(h, i));
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::string one(sql::Connection& c, std::string_view query) {
    auto r = rows(c, query);
    // "<no row>" is a sentinel, so a missing row fails the comparison with readable text rather
    // than an empty string.
    return r.empty() ? std::string("<no row>") : r.front();
}

// The values of a one-column text query, without the type tag.
std::vector<std::string> texts(sql::Connection& c, std::string_view query) {
    auto out = rows(c, query);
    // Drops the two-character tag, such as "t:".
    for (auto& v : out) v.erase(0, 2);
    return out;
}

// Reads back as "i:N", for example "i:14" after all migrations.
std::string user_version(sql::Connection& c) { return one(c, "PRAGMA user_version"); }

std::vector<std::string> table_names(sql::Connection& c) {
    // sqlite_sequence is SQLite's own bookkeeping table for AUTOINCREMENT, not part of the schema
    // under test.
    return texts(c,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
                 "ORDER BY name");
}

// "name TYPE [NOT NULL] [DEFAULT x] [PK n]" per column in stored order, then the foreign keys.
std::vector<std::string> describe(sql::Connection& c, const std::string& table) {
    // One line per column in table_xinfo order, for example "examId TEXT NOT NULL PK1". pk gives
    // the column's position in the primary key, and 0 (not in the key) is left out. Foreign-key
    // lines follow after all columns.
    std::vector<std::string> out;
    auto stmt = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1)");
    EXPECT_TRUE(stmt);
    stmt->bind(1, table);
    while (*stmt->step()) {
        auto row = stmt->row();
        std::string line = *row.text("name") + " " + *row.text("type");
        if (*row.integer("notnull")) line += " NOT NULL";
        // DEFAULT appears only when a default exists, and it is shown as written in the SQL, for
        // example "'[]'" or "CURRENT_TIMESTAMP".
        if (auto d = *row.optional_text("dflt_value")) line += " DEFAULT " + *d;
        if (auto pk = *row.integer("pk")) line += " PK" + std::to_string(pk);
        out.push_back(line);
    }
    auto fks = c.prepare(
        "SELECT \"from\", \"table\", \"to\", on_delete, on_update FROM pragma_foreign_key_list(?1)");
    EXPECT_TRUE(fks);
    fks->bind(1, table);
    while (*fks->step()) {
        auto row = fks->row();
        out.push_back("FK " + *row.text("from") + " -> " + *row.text("table") + "." + *row.text("to") +
                      " DELETE " + *row.text("on_delete") + " UPDATE " + *row.text("on_update"));
    }
    return out;
}

// "name ON table(cols) [UNIQUE]" for every index written by the migrations.
std::vector<std::string> indexes(sql::Connection& c) {
    // m.sql IS NOT NULL leaves out the automatic indexes SQLite creates for PRIMARY KEY and UNIQUE
    // constraints. Columns are joined in seqno order, so (A,B) and (B,A) compare as different.
    return texts(c,
                 "SELECT m.name || ' ON ' || m.tbl_name || '(' || "
                 "  (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                 "  || ')' || CASE WHEN l.\"unique\" THEN ' UNIQUE' ELSE '' END "
                 "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                 "WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name");
}

// Column list shared by the four simple lookup tables.
const std::vector<std::string> two_columns = {"id TEXT NOT NULL PK1", "name TEXT NOT NULL"};
// The foreign-key line describe emits for both child tables of OfflineExam.
const std::string exam_fk = "FK examId -> OfflineExam.id DELETE CASCADE UPDATE CASCADE";

// Expected describe output for each table after every migration. PK2/PK1 records the key order;
// for example, OfflineExamQuestion is keyed by (examId, id), and the std::map iterates the names
// in sorted order.
const std::map<std::string, std::vector<std::string>> final_schema = {
    {"Subject", two_columns},
    {"ExamGroup", two_columns},
    {"Class", two_columns},
    {"ClassGroup", two_columns},
    {"Admin",
     {"id TEXT NOT NULL PK1", "email TEXT", "username TEXT NOT NULL", "firstName TEXT NOT NULL",
      "lastName TEXT NOT NULL", "spaceAlias TEXT", "spaceId TEXT"}},
    {"Student",
     {"id TEXT NOT NULL PK1", "email TEXT", "username TEXT NOT NULL", "firstName TEXT NOT NULL",
      "lastName TEXT NOT NULL", "classId TEXT", "isPublic INTEGER NOT NULL DEFAULT 0",
      "approved INTEGER NOT NULL DEFAULT 1", "className TEXT", "profileImageUrl TEXT"}},
    {"OfflineExam",
     {"id TEXT NOT NULL PK1",
      "name TEXT NOT NULL",
      "startDate TEXT NOT NULL",
      "endDate TEXT NOT NULL",
      "duration INTEGER NOT NULL",
      "totalMark REAL NOT NULL",
      "totalTheoryMark REAL NOT NULL DEFAULT 0",
      "pin TEXT",
      "hasPin INTEGER NOT NULL DEFAULT 0",
      "instruction TEXT",
      "enabled INTEGER NOT NULL DEFAULT 1",
      "isOffline INTEGER NOT NULL DEFAULT 1",
      "isExternalExam INTEGER NOT NULL DEFAULT 0",
      "showScoreOnSubmission INTEGER NOT NULL DEFAULT 0",
      "showCorrections INTEGER NOT NULL DEFAULT 0",
      "scoreNotification INTEGER NOT NULL DEFAULT 0",
      "strictMode INTEGER NOT NULL DEFAULT 0",
      "maxWarningCount INTEGER NOT NULL DEFAULT 3",
      "showCalculator INTEGER NOT NULL DEFAULT 0",
      "shuffleCBTQuestions INTEGER NOT NULL DEFAULT 0",
      "subjectId TEXT NOT NULL DEFAULT ''",
      "examGroupId TEXT NOT NULL DEFAULT ''",
      "classGroupId TEXT NOT NULL DEFAULT ''",
      "questionCount INTEGER NOT NULL DEFAULT 0",
      "serverAnchorAt TEXT",
      "lastSyncedAt TEXT",
      "spaceId TEXT NOT NULL DEFAULT ''",
      "classGroupName TEXT",
      "examGroupName TEXT",
      "examTemplate TEXT NOT NULL DEFAULT 'classic'",
      "questionsUpdatedAt TEXT",
      "downloadedAt TEXT"}},
    {"OfflineExamQuestion",
     {"id TEXT NOT NULL PK2", "questionId TEXT NOT NULL", "question TEXT NOT NULL", "questionImage TEXT",
      "type TEXT NOT NULL", "options TEXT", "mark REAL", "examId TEXT NOT NULL PK1", "questionSectionId TEXT",
      "questionSectionName TEXT", "questionSectionInstruction TEXT", exam_fk}},
    {"OfflineExamSession",
     {"id TEXT NOT NULL PK1", "examId TEXT NOT NULL", "studentId TEXT NOT NULL", "timeStarted TEXT NOT NULL",
      "timeLeft REAL NOT NULL", "expectedEndTime TEXT", "lastSavedAt TEXT NOT NULL", "status TEXT NOT NULL",
      "answers TEXT NOT NULL DEFAULT '[]'", "totalScore REAL", "warningCount INTEGER NOT NULL DEFAULT 0",
      "syncState TEXT NOT NULL DEFAULT 'local'", "syncedAt TEXT", "serverSessionId TEXT",
      "createdAt TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP", "updatedAt TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "extraTime REAL NOT NULL DEFAULT 0", exam_fk}},
    {"AnswerJournal",
     {"id INTEGER PK1", "sessionId TEXT NOT NULL", "seq INTEGER NOT NULL", "payload TEXT NOT NULL",
      "applied INTEGER NOT NULL DEFAULT 0", "appliedAt TEXT", "createdAt TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
    {"_OfflineExamToStudent", {"A TEXT NOT NULL", "B TEXT NOT NULL"}},
    {"_OfflineExamToClass", {"A TEXT NOT NULL", "B TEXT NOT NULL"}},
    {"AppLock",
     {"id INTEGER PK1", "pinHash TEXT NOT NULL", "identifier TEXT NOT NULL", "userId TEXT",
      "onboardedAt TEXT NOT NULL"}},
    {"CatalogExamGroup",
     {"id TEXT NOT NULL PK2", "spaceId TEXT NOT NULL PK1", "name TEXT NOT NULL",
      "groupEnabled INTEGER NOT NULL DEFAULT 1", "description TEXT", "cachedAt TEXT NOT NULL"}},
    {"CatalogExam",
     {"id TEXT NOT NULL PK2", "spaceId TEXT NOT NULL PK1", "examGroupId TEXT NOT NULL", "name TEXT NOT NULL",
      "subjectId TEXT NOT NULL DEFAULT ''", "subjectName TEXT", "classGroupName TEXT",
      "duration INTEGER NOT NULL DEFAULT 0", "questionCount INTEGER NOT NULL DEFAULT 0",
      "totalMark REAL NOT NULL DEFAULT 0", "enabled INTEGER NOT NULL DEFAULT 1", "cachedAt TEXT NOT NULL",
      "questionsUpdatedAt TEXT"}},
};

// Sorted in SQLite's default byte order to match ORDER BY m.name: capitals, then "_", then
// lowercase.
const std::vector<std::string> final_indexes = {
    "Admin_username_key ON Admin(username) UNIQUE",
    "Student_username_key ON Student(username) UNIQUE",
    "_OfflineExamToClass_AB_unique ON _OfflineExamToClass(A,B) UNIQUE",
    "_OfflineExamToClass_B_index ON _OfflineExamToClass(B)",
    "_OfflineExamToStudent_AB_unique ON _OfflineExamToStudent(A,B) UNIQUE",
    "_OfflineExamToStudent_B_index ON _OfflineExamToStudent(B)",
    "idx_catalog_exam_group ON CatalogExam(spaceId,examGroupId)",
    "idx_exam_dates ON OfflineExam(startDate,endDate,enabled)",
    "idx_journal_applied ON AnswerJournal(applied)",
    "idx_journal_session_seq ON AnswerJournal(sessionId,seq)",
    "idx_session_syncstate ON OfflineExamSession(syncState)",
    "unique_exam_question ON OfflineExamQuestion(examId,questionId) UNIQUE",
    "unique_exam_student_session ON OfflineExamSession(examId,studentId) UNIQUE",
};

// The log lines expected for migrations from index from up to but not including to, so from == to
// gives an empty list.
std::vector<std::string> applied_lines(std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back("applied migration " + std::string(migrations()[i].name));
    return out;
}

void exec(sql::Connection& c, std::string_view batch) {
    auto r = c.exec(batch);
    // A failed ASSERT in a helper returns only from this helper; the calling test is marked failed
    // but keeps running.
    ASSERT_TRUE(r) << batch << ": " << r.error().full();
}

// Uses only the columns of the first migration, so it fits a file at any version >= 1.
constexpr std::string_view seed_v1 = R"sql(
INSERT INTO "OfflineExam" ("id", "name", "startDate", "endDate", "duration", "totalMark")
    VALUES ('e1', 'Maths', '2024-01-01', '2024-01-02', 60, 40.0);
INSERT INTO "Student" ("id", "username", "firstName", "lastName") VALUES ('s1', 'ada', 'Ada', 'L');
INSERT INTO "_OfflineExamToStudent" ("A", "B") VALUES ('e1', 's1');
INSERT INTO "OfflineExamQuestion" ("id", "questionId", "question", "type", "options", "mark", "examId")
    VALUES ('q1', 'bank-1', 'What is 2+2?', 'MULTIPLE_CHOICE', '[]', 2.5, 'e1');
INSERT INTO "OfflineExamSession" ("id", "examId", "studentId", "timeStarted", "timeLeft", "lastSavedAt", "status")
    VALUES ('x1', 'e1', 's1', 't0', 3600, 't0', 'IN_PROGRESS');
INSERT INTO "AnswerJournal" ("sessionId", "seq", "payload") VALUES ('x1', 1, '[]');
)sql";

// Base fixture: it captures the db logger's output and owns the temporary database files each test
// opens.
class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saves the db logger's level before setting info, so the "applied migration" lines are
        // emitted; TearDown puts the saved level back.
        saved_level_ = log::get("quorvex_core::db")->level();
        log::set_level(spdlog::level::info);
        sink_ = std::make_shared<CaptureSink>();
        log::sinks()->add_sink(sink_);
    }

    void TearDown() override {
        // Detaches the sink before deleting files. The error_code overload of remove keeps missing
        // -wal, -shm or -journal files from throwing.
        log::sinks()->remove_sink(sink_);
        log::set_level(saved_level_);
        for (const auto& p : paths_) {
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p + suffix, ec);
        }
    }

    // A connection to a new, empty file, set up like the write connection of the host.
    sql::Connection open_new() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The pid, test name and a process-wide counter keep paths apart across parallel test
        // processes, and within one test that opens many files, such as the catch-up loop.
        const std::string path = (fs::temp_directory_path() / ("quorvex-mig-" + std::to_string(::getpid()) + "-" +
                                                               info->name() + "-" + std::to_string(++counter) + ".db"))
                                     .string();
        paths_.push_back(path);
        auto conn = sql::Connection::open(path);
        EXPECT_TRUE(conn) << conn.error().full();
        EXPECT_TRUE(configure_connection(*conn, false));
        return std::move(*conn);
    }

    // Brings a file to version k the way earlier releases did, one migration at a time.
    static void migrate_to(sql::Connection& c, std::size_t k) {
        // Replays each migration's SQL and stamps user_version i+1, without logging. For example,
        // k = 12 leaves migrations 0 to 11 applied at version 12, and k = 0 leaves an empty file
        // at version 0.
        for (std::size_t i = 0; i < k; ++i) {
            exec(c, migrations()[i].sql);
            ASSERT_TRUE(set_user_version(c, static_cast<std::int64_t>(i + 1)));
        }
    }

    std::vector<std::string> logged() { return sink_->lines(); }

    std::shared_ptr<CaptureSink> sink_;

private:
    spdlog::level::level_enum saved_level_ = spdlog::level::info;
    std::vector<std::string> paths_;
};

TEST_F(MigrationTest, FreshFileGetsTheWholeSchema) {
    auto c = open_new();
    ASSERT_TRUE(run_migrations(c));

    // 14 migrations in total, so a fresh file ends at version 14.
    EXPECT_EQ(user_version(c), "i:14");
    std::vector<std::string> expected_tables;
    for (const auto& [name, columns] : final_schema) {
        expected_tables.push_back(name);
        EXPECT_EQ(describe(c, name), columns) << name;
    }
    std::ranges::sort(expected_tables);
    EXPECT_EQ(table_names(c), expected_tables);
    EXPECT_EQ(indexes(c), final_indexes);

    for (const char* name : {"OfflineExamQuestion_examId_fkey", "OfflineExamSession_examId_fkey"}) {
        EXPECT_EQ(one(c, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%CONSTRAINT \"" + std::string(name) +
                             "\" FOREIGN KEY%'"),
                  "i:1")
            << name;
    }
    // instr returns a position, and "> 0" turns it into 1 when AUTOINCREMENT appears in the
    // table's SQL.
    EXPECT_EQ(one(c, "SELECT instr(sql, 'AUTOINCREMENT') > 0 FROM sqlite_master WHERE name = 'AnswerJournal'"), "i:1");

    EXPECT_EQ(logged(), applied_lines(0, 14));
}

// For each k from 0 to 13, the file is seeded only with tables that exist at that version: seed_v1
// from 1, AppLock from 4 and CatalogExam from 8. The log is then cleared, so only run_migrations'
// lines are compared.
TEST_F(MigrationTest, FileAtEachEarlierVersionCatchesUpAndKeepsItsRows) {
    for (std::size_t k = 0; k <= 13; ++k) {
        SCOPED_TRACE("from version " + std::to_string(k));
        auto c = open_new();
        migrate_to(c, k);
        if (k >= 1) exec(c, seed_v1);
        if (k >= 4) exec(c, R"(INSERT INTO "AppLock" VALUES (1, 'hash', 'admin@school', NULL, 't0'))");
        if (k >= 8)
            exec(c, R"(INSERT INTO "CatalogExam" ("id", "spaceId", "examGroupId", "name", "cachedAt")
                       VALUES ('c1', 'sp', 'g1', 'Physics', 't0'))");
        sink_->clear();

        ASSERT_TRUE(run_migrations(c));

        EXPECT_EQ(user_version(c), "i:14");
        EXPECT_EQ(logged(), applied_lines(k, 14));
        EXPECT_EQ(describe(c, "OfflineExam"), final_schema.at("OfflineExam"));
        EXPECT_EQ(describe(c, "OfflineExamQuestion"), final_schema.at("OfflineExamQuestion"));
        // A file at version 0 had no tables to seed, so there are no rows to check.
        if (k == 0) continue;
        // Columns added by later migrations come back with their defaults: spaceId '' as "t:",
        // examTemplate 'classic', and downloadedAt NULL.
        EXPECT_EQ(rows(c, R"(SELECT "id", "spaceId", "examTemplate", "downloadedAt" FROM "OfflineExam")"),
                  (std::vector<std::string>{"t:e1|t:|t:classic|null"}));
        EXPECT_EQ(rows(c, R"(SELECT "id", "examId", "question", "mark" FROM "OfflineExamQuestion")"),
                  (std::vector<std::string>{"t:q1|t:e1|t:What is 2+2?|r:2.5"}));
        EXPECT_EQ(one(c, R"(SELECT "username", "className" FROM "Student")"), "t:ada|null");
        EXPECT_EQ(one(c, R"(SELECT "id", "status", "extraTime" FROM "OfflineExamSession")"), "t:x1|t:IN_PROGRESS|r:0.0");
        EXPECT_EQ(one(c, R"(SELECT count(*) FROM "AnswerJournal")"), "i:1");
        EXPECT_EQ(one(c, R"(SELECT count(*) FROM "_OfflineExamToStudent")"), "i:1");
        EXPECT_EQ(one(c, R"(SELECT count(*) FROM "AppLock")"), k >= 4 ? "i:1" : "i:0");
        EXPECT_EQ(one(c, R"(SELECT count(*) FROM "CatalogExam")"), k >= 8 ? "i:1" : "i:0");
    }
}

TEST_F(MigrationTest, QuestionKeyRebuildKeepsEveryColumnAndKeysByExam) {
    auto c = open_new();
    // Version 12 is the last layout before the composite-key rebuild, so run_migrations applies
    // only the final two migrations.
    migrate_to(c, 12);
    exec(c, R"sql(
INSERT INTO "OfflineExam" ("id", "name", "startDate", "endDate", "duration", "totalMark")
    VALUES ('e1', 'Maths', 'a', 'b', 60, 40), ('e2', 'Maths B', 'a', 'b', 60, 40);
INSERT INTO "OfflineExamQuestion" VALUES
    ('q1', 'bank-1', 'Q one', 'img1.png', 'MULTIPLE_CHOICE', '[{"id":"o1"}]', 2.5, 'e1', 'sec1', 'Section A', 'Answer all'),
    ('q2', 'bank-2', 'Q two', NULL, 'THEORY', NULL, NULL, 'e1', NULL, NULL, NULL),
    ('q3', 'bank-3', 'Q three', 'img3.png', 'TRUE_FALSE', '[]', 1, 'e2', 'sec2', 'Section B', 'Be quick');
)sql");
    const std::string all_questions = R"(SELECT * FROM "OfflineExamQuestion" ORDER BY "examId", "id")";
    const auto before = rows(c, all_questions);
    ASSERT_EQ(before.size(), 3u);

    ASSERT_TRUE(run_migrations(c));

    EXPECT_EQ(rows(c, all_questions), before);
    // The renamed old table must not be left behind after the rebuild.
    EXPECT_EQ(one(c, "SELECT count(*) FROM sqlite_master WHERE name = 'OfflineExamQuestion_old'"), "i:0");

    // A question reused by a second exam; the same id or bank question twice within one exam.
    struct Case {
        const char* values;
        const char* error;  // empty: accepted
    };
    // The key is now (examId, id): the first case reuses q1 in e2 and succeeds, and that row stays
    // in the table. The next cases repeat an id or a bank question within e1, or name a missing
    // exam.
    const Case cases[] = {
        {"('q1', 'bank-1', 'Q', 'TEXT', 'e2')", ""},
        {"('q1', 'bank-9', 'Q', 'TEXT', 'e1')",
         "UNIQUE constraint failed: OfflineExamQuestion.examId, OfflineExamQuestion.id"},
        {"('q9', 'bank-1', 'Q', 'TEXT', 'e1')",
         "UNIQUE constraint failed: OfflineExamQuestion.examId, OfflineExamQuestion.questionId"},
        {"('q9', 'bank-9', 'Q', 'TEXT', 'nope')", "FOREIGN KEY constraint failed"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.values);
        auto r = c.exec(std::string(R"(INSERT INTO "OfflineExamQuestion" ("id", "questionId", "question", "type",
                                       "examId") VALUES )") + tc.values);
        // An empty error means success is expected. Otherwise a success is turned into "accepted"
        // so the failure message shows it.
        if (*tc.error == '\0')
            EXPECT_TRUE(r) << r.error().full();
        else
            EXPECT_EQ(r ? std::string("accepted") : r.error().message(), tc.error);
    }
}

TEST_F(MigrationTest, CurrentOrNewerFileIsLeftAloneAndBelowZeroCountsAsZero) {
    struct Case {
        std::int64_t version;
        const char* after;
        std::size_t applied_from;  // 14: nothing applied
    };
    // Versions 14 and 15 are left unchanged with nothing applied; -3 is treated as 0, so all 14
    // migrations run and the version ends at 14.
    for (const Case tc : {Case{14, "i:14", 14}, Case{15, "i:15", 14}, Case{-3, "i:14", 0}}) {
        SCOPED_TRACE(tc.version);
        auto c = open_new();
        ASSERT_TRUE(set_user_version(c, tc.version));
        sink_->clear();

        ASSERT_TRUE(run_migrations(c));

        EXPECT_EQ(user_version(c), tc.after);
        EXPECT_EQ(logged(), applied_lines(tc.applied_from, 14));
        // A fresh file has no tables, so an empty table list means no migration ran.
        EXPECT_EQ(table_names(c).empty(), tc.applied_from == 14);
    }
}

TEST_F(MigrationTest, MigrationFailingHalfWayLeavesNoTraceAndRerunSucceeds) {
    auto c = open_new();
    migrate_to(c, 12);
    exec(c, seed_v1);
    // A table outside the schema pointing at the old key: the rebuild renames, creates and
    // copies, and only then fails to drop the old table.
    exec(c, R"(CREATE TABLE "QuestionNote" ("questionId" TEXT REFERENCES "OfflineExamQuestion" ("id"));
               INSERT INTO "QuestionNote" VALUES ('q1');)");
    // A snapshot of the whole schema, compared after the failure to show that the rename and the
    // create were rolled back too.
    const auto schema_before = rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    sink_->clear();

    auto r = run_migrations(c);

    ASSERT_FALSE(r);
    // The chain is the outer context naming the migration, then SQLite's own message.
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"apply migration 0013_examquestion_composite_pk", "FOREIGN KEY constraint failed"}));
    // The version staying at 12 with nothing logged shows the failing migration ran as one unit
    // that was undone.
    EXPECT_EQ(user_version(c), "i:12");
    EXPECT_EQ(rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
    EXPECT_EQ(one(c, R"(SELECT "id", "examId" FROM "OfflineExamQuestion")"), "t:q1|t:e1");
    EXPECT_TRUE(logged().empty());

    exec(c, R"(DROP TABLE "QuestionNote")");
    // With the blocking table gone, the rerun applies only the last two migrations and keeps the
    // seeded question.
    ASSERT_TRUE(run_migrations(c));
    EXPECT_EQ(user_version(c), "i:14");
    EXPECT_EQ(describe(c, "OfflineExamQuestion"), final_schema.at("OfflineExamQuestion"));
    EXPECT_EQ(one(c, R"(SELECT "id", "examId" FROM "OfflineExamQuestion")"), "t:q1|t:e1");
    EXPECT_EQ(logged(), applied_lines(12, 14));
}

// Fully migrated file with seed_v1 plus a second exam e2, question q1 reused in e2, and session x2
// with two journal rows. This lets tests tell cascades on e1 apart from rows of e2.
class MigrationConstraintTest : public MigrationTest {
protected:
    void SetUp() override {
        MigrationTest::SetUp();
        c_ = open_new();
        ASSERT_TRUE(run_migrations(c_));
        exec(c_, seed_v1);
        exec(c_, R"sql(
INSERT INTO "OfflineExam" ("id", "name", "startDate", "endDate", "duration", "totalMark")
    VALUES ('e2', 'English', 'a', 'b', 30, 20);
INSERT INTO "OfflineExamQuestion" ("id", "questionId", "question", "type", "examId")
    VALUES ('q1', 'bank-1', 'Shared', 'TEXT', 'e2');
INSERT INTO "OfflineExamSession" ("id", "examId", "studentId", "timeStarted", "timeLeft", "lastSavedAt", "status")
    VALUES ('x2', 'e2', 's1', 't0', 1800, 't0', 'IN_PROGRESS');
INSERT INTO "AnswerJournal" ("sessionId", "seq", "payload") VALUES ('x2', 1, '[]'), ('x2', 2, '[]');
)sql");
    }
    void TearDown() override {
        // Closes the connection before the base TearDown deletes its files.
        c_ = sql::Connection{};
        MigrationTest::TearDown();
    }

    std::string count(std::string_view query) { return one(c_, query); }

    sql::Connection c_;
};

TEST_F(MigrationConstraintTest, ExamDeleteAndRenameCascadeButSessionDeleteKeepsJournal) {
    // AnswerJournal has no foreign key in final_schema, so deleting a session leaves its journal
    // rows in place.
    exec(c_, R"(DELETE FROM "OfflineExamSession" WHERE "id" = 'x2')");
    EXPECT_EQ(count(R"(SELECT count(*) FROM "AnswerJournal" WHERE "sessionId" = 'x2')"), "i:2");

    exec(c_, R"(DELETE FROM "OfflineExam" WHERE "id" = 'e1')");
    EXPECT_EQ(count(R"(SELECT count(*) FROM "OfflineExamQuestion" WHERE "examId" = 'e1')"), "i:0");
    EXPECT_EQ(count(R"(SELECT count(*) FROM "OfflineExamSession" WHERE "examId" = 'e1')"), "i:0");
    EXPECT_EQ(count(R"(SELECT count(*) FROM "OfflineExamQuestion" WHERE "examId" = 'e2')"), "i:1");
    EXPECT_EQ(count(R"(SELECT count(*) FROM "AnswerJournal" WHERE "sessionId" = 'x1')"), "i:1");

    exec(c_, R"(UPDATE "OfflineExam" SET "id" = 'e3' WHERE "id" = 'e2')");
    // After e1's rows cascade away, only q1 of e2 remains, so a single row shows the id change
    // cascading.
    EXPECT_EQ(count(R"(SELECT "examId" FROM "OfflineExamQuestion")"), "t:e3");
}

TEST_F(MigrationConstraintTest, RejectsRowsTheSchemaForbids) {
    struct Case {
        const char* name;
        const char* statement;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"first lock row", R"(INSERT INTO "AppLock" VALUES (1, 'h', 'i', NULL, 't'))", ""},
        {"lock row other than 1", R"(INSERT INTO "AppLock" VALUES (2, 'h', 'i', NULL, 't'))",
         "CHECK constraint failed: id"},
        {"second session same exam and student",
         R"(INSERT INTO "OfflineExamSession" ("id", "examId", "studentId", "timeStarted", "timeLeft",
            "lastSavedAt", "status") VALUES ('x9', 'e1', 's1', 't', 1, 't', 'IN_PROGRESS'))",
         "UNIQUE constraint failed: OfflineExamSession.examId, OfflineExamSession.studentId"},
        {"session for another student",
         R"(INSERT INTO "OfflineExamSession" ("id", "examId", "studentId", "timeStarted", "timeLeft",
            "lastSavedAt", "status") VALUES ('x9', 'e1', 's2', 't', 1, 't', 'IN_PROGRESS'))",
         ""},
        {"session for unknown exam",
         R"(INSERT INTO "OfflineExamSession" ("id", "examId", "studentId", "timeStarted", "timeLeft",
            "lastSavedAt", "status") VALUES ('x9', 'nope', 's1', 't', 1, 't', 'IN_PROGRESS'))",
         "FOREIGN KEY constraint failed"},
        {"duplicate username",
         R"(INSERT INTO "Student" ("id", "username", "firstName", "lastName") VALUES ('s2', 'ada', 'A', 'B'))",
         "UNIQUE constraint failed: Student.username"},
        {"exam assigned twice", R"(INSERT INTO "_OfflineExamToStudent" VALUES ('e1', 's1'))",
         "UNIQUE constraint failed: _OfflineExamToStudent.A, _OfflineExamToStudent.B"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case runs inside a savepoint that is rolled back and then released, so an accepted
        // row never affects later cases. This is why "first lock row" can insert id 1.
        exec(c_, "SAVEPOINT t");
        auto r = c_.exec(tc.statement);
        if (*tc.error == '\0')
            EXPECT_TRUE(r) << r.error().full();
        else
            EXPECT_EQ(r ? std::string("accepted") : r.error().message(), tc.error);
        exec(c_, "ROLLBACK TO t; RELEASE t");
    }
}

TEST_F(MigrationConstraintTest, JournalIdsNeverReuseADeletedId) {
    const std::string last = count(R"(SELECT max("id") FROM "AnswerJournal")");
    // Journal ids start as 1, 2 and 3 (one row from seed_v1, two from the fixture). Deleting 3 and
    // inserting must give 4, because AUTOINCREMENT does not reuse 3.
    exec(c_, R"(DELETE FROM "AnswerJournal" WHERE "id" = (SELECT max("id") FROM "AnswerJournal"))");
    exec(c_, R"(INSERT INTO "AnswerJournal" ("sessionId", "seq", "payload") VALUES ('x2', 3, '[]'))");
    // substr(2) strips the "i:" tag before comparing the numbers.
    EXPECT_GT(std::stoll(count(R"(SELECT max("id") FROM "AnswerJournal")").substr(2)), std::stoll(last.substr(2)));
}

}  // namespace
}  // namespace quorvex
