#include "db/migrations.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "lib/log.hpp"

namespace quorvex {
namespace {

// Existing files carry the schema texts with CRLF line ends (sqlite_master keeps them
// verbatim), so the texts are converted at compile time rather than kept as CRLF sources.
template <std::size_t N>
struct CrlfText {
    // The capacity of 2*N is always enough: each of the N-1 source characters becomes at most two
    // bytes.
    std::array<char, 2 * N> data{};
    // `size` counts only the bytes filled in, so view() excludes the unused tail.
    std::size_t size = 0;
    constexpr std::string_view view() const { return {data.data(), size}; }
};

template <std::size_t N>
consteval CrlfText<N> crlf(const char (&lf)[N]) {
    CrlfText<N> out;
    // `i + 1 < N` skips the literal's terminating NUL, so the view holds no NUL.
    for (std::size_t i = 0; i + 1 < N; ++i) {
        // Only '\n' gets a '\r' placed before it. For example, "a\nb" (N=4) becomes 'a', '\r',
        // '\n', 'b' with size 4; any other byte is copied as is.
        if (lf[i] == '\n') out.data[out.size++] = '\r';
        out.data[out.size++] = lf[i];
    }
    return out;
}

// Every statement uses IF NOT EXISTS, so this batch also succeeds on a file that already has these
// tables and indexes.
constexpr auto m0001 = crlf(R"sql(-- Base schema: roster, downloaded exams, their questions, sessions and the answer journal.
CREATE TABLE IF NOT EXISTS "Subject" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "name" TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS "ExamGroup" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "name" TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS "Class" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "name" TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS "ClassGroup" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "name" TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS "Admin" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "email" TEXT,
    "username" TEXT NOT NULL,
    "firstName" TEXT NOT NULL,
    "lastName" TEXT NOT NULL,
    "spaceAlias" TEXT,
    "spaceId" TEXT
);

CREATE TABLE IF NOT EXISTS "Student" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "email" TEXT,
    "username" TEXT NOT NULL,
    "firstName" TEXT NOT NULL,
    "lastName" TEXT NOT NULL,
    "classId" TEXT,
    "isPublic" INTEGER NOT NULL DEFAULT 0,
    "approved" INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS "OfflineExam" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "name" TEXT NOT NULL,
    "startDate" TEXT NOT NULL,
    "endDate" TEXT NOT NULL,
    "duration" INTEGER NOT NULL,
    "totalMark" REAL NOT NULL,
    "totalTheoryMark" REAL NOT NULL DEFAULT 0,
    "pin" TEXT,
    "hasPin" INTEGER NOT NULL DEFAULT 0,
    "instruction" TEXT,
    "enabled" INTEGER NOT NULL DEFAULT 1,
    "isOffline" INTEGER NOT NULL DEFAULT 1,
    "isExternalExam" INTEGER NOT NULL DEFAULT 0,
    "showScoreOnSubmission" INTEGER NOT NULL DEFAULT 0,
    "showCorrections" INTEGER NOT NULL DEFAULT 0,
    "scoreNotification" INTEGER NOT NULL DEFAULT 0,
    "strictMode" INTEGER NOT NULL DEFAULT 0,
    "maxWarningCount" INTEGER NOT NULL DEFAULT 3,
    "showCalculator" INTEGER NOT NULL DEFAULT 0,
    "shuffleCBTQuestions" INTEGER NOT NULL DEFAULT 0,
    "subjectId" TEXT NOT NULL DEFAULT '',
    "examGroupId" TEXT NOT NULL DEFAULT '',
    "classGroupId" TEXT NOT NULL DEFAULT '',
    "questionCount" INTEGER NOT NULL DEFAULT 0,
    "serverAnchorAt" TEXT,
    "lastSyncedAt" TEXT
);

CREATE TABLE IF NOT EXISTS "OfflineExamQuestion" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "questionId" TEXT NOT NULL,
    "question" TEXT NOT NULL,
    "questionImage" TEXT,
    "type" TEXT NOT NULL,
    "options" TEXT,
    "mark" REAL,
    "examId" TEXT NOT NULL,
    "questionSectionId" TEXT,
    "questionSectionName" TEXT,
    "questionSectionInstruction" TEXT,
    CONSTRAINT "OfflineExamQuestion_examId_fkey" FOREIGN KEY ("examId") REFERENCES "OfflineExam" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE IF NOT EXISTS "OfflineExamSession" (
    "id" TEXT NOT NULL PRIMARY KEY,
    "examId" TEXT NOT NULL,
    "studentId" TEXT NOT NULL,
    "timeStarted" TEXT NOT NULL,
    "timeLeft" REAL NOT NULL,
    "expectedEndTime" TEXT,
    "lastSavedAt" TEXT NOT NULL,
    "status" TEXT NOT NULL,
    "answers" TEXT NOT NULL DEFAULT '[]',
    "totalScore" REAL,
    "warningCount" INTEGER NOT NULL DEFAULT 0,
    "syncState" TEXT NOT NULL DEFAULT 'local',
    "syncedAt" TEXT,
    "serverSessionId" TEXT,
    "createdAt" TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updatedAt" TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "OfflineExamSession_examId_fkey" FOREIGN KEY ("examId") REFERENCES "OfflineExam" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE IF NOT EXISTS "AnswerJournal" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "sessionId" TEXT NOT NULL,
    "seq" INTEGER NOT NULL,
    "payload" TEXT NOT NULL,
    "applied" INTEGER NOT NULL DEFAULT 0,
    "appliedAt" TEXT,
    "createdAt" TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS "_OfflineExamToClass" (
    "A" TEXT NOT NULL,
    "B" TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS "_OfflineExamToStudent" (
    "A" TEXT NOT NULL,
    "B" TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS "Admin_username_key" ON "Admin" ("username");
CREATE UNIQUE INDEX IF NOT EXISTS "Student_username_key" ON "Student" ("username");
CREATE INDEX IF NOT EXISTS "idx_exam_dates" ON "OfflineExam" ("startDate", "endDate", "enabled");
CREATE UNIQUE INDEX IF NOT EXISTS "unique_exam_student_session" ON "OfflineExamSession" ("examId", "studentId");
CREATE UNIQUE INDEX IF NOT EXISTS "unique_exam_question" ON "OfflineExamQuestion" ("examId", "questionId");
CREATE UNIQUE INDEX IF NOT EXISTS "_OfflineExamToStudent_AB_unique" ON "_OfflineExamToStudent" ("A", "B");
CREATE INDEX IF NOT EXISTS "_OfflineExamToStudent_B_index" ON "_OfflineExamToStudent" ("B");
CREATE UNIQUE INDEX IF NOT EXISTS "_OfflineExamToClass_AB_unique" ON "_OfflineExamToClass" ("A", "B");
CREATE INDEX IF NOT EXISTS "_OfflineExamToClass_B_index" ON "_OfflineExamToClass" ("B");
CREATE INDEX IF NOT EXISTS "idx_session_syncstate" ON "OfflineExamSession" ("syncState");
CREATE INDEX IF NOT EXISTS "idx_journal_session_seq" ON "AnswerJournal" ("sessionId", "seq");
CREATE INDEX IF NOT EXISTS "idx_journal_applied" ON "AnswerJournal" ("applied");
)sql");

// SQLite needs a non-null default when ADD COLUMN declares NOT NULL, which is why '' is given
// here.
constexpr auto m0002 = crlf(R"sql(-- Exams remember the space they were downloaded from; older rows read '' until re-downloaded.
ALTER TABLE "OfflineExam" ADD COLUMN "spaceId" TEXT NOT NULL DEFAULT '';
)sql");

constexpr auto m0003 = crlf(R"sql(-- Class name shown next to the student without a join.
ALTER TABLE "Student" ADD COLUMN "className" TEXT;
)sql");

// The CHECK on id = 1 limits the table to at most one row.
constexpr auto m0004 = crlf(R"sql(-- Console PIN lock; a single row, hence the CHECK.
CREATE TABLE IF NOT EXISTS "AppLock" (
    "id" INTEGER PRIMARY KEY CHECK ("id" = 1),
    "pinHash" TEXT NOT NULL,
    "identifier" TEXT NOT NULL,
    "userId" TEXT,
    "onboardedAt" TEXT NOT NULL
);
)sql");

constexpr auto m0005 = crlf(R"sql(-- Class group name kept with the exam for display.
ALTER TABLE "OfflineExam" ADD COLUMN "classGroupName" TEXT;
)sql");

constexpr auto m0006 = crlf(R"sql(-- Exam group name kept with the exam for display.
ALTER TABLE "OfflineExam" ADD COLUMN "examGroupName" TEXT;
)sql");

constexpr auto m0007 = crlf(R"sql(-- Roster photos.
ALTER TABLE "Student" ADD COLUMN "profileImageUrl" TEXT;
)sql");

// Both catalog tables are keyed by (spaceId, id), so the same id can appear once per space.
constexpr auto m0008 = crlf(R"sql(-- Cache of the cloud catalog, per space, for browsing in the console.
CREATE TABLE IF NOT EXISTS "CatalogExamGroup" (
    "id" TEXT NOT NULL,
    "spaceId" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "groupEnabled" INTEGER NOT NULL DEFAULT 1,
    "description" TEXT,
    "cachedAt" TEXT NOT NULL,
    PRIMARY KEY ("spaceId", "id")
);

CREATE TABLE IF NOT EXISTS "CatalogExam" (
    "id" TEXT NOT NULL,
    "spaceId" TEXT NOT NULL,
    "examGroupId" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "subjectId" TEXT NOT NULL DEFAULT '',
    "subjectName" TEXT,
    "classGroupName" TEXT,
    "duration" INTEGER NOT NULL DEFAULT 0,
    "questionCount" INTEGER NOT NULL DEFAULT 0,
    "totalMark" REAL NOT NULL DEFAULT 0,
    "enabled" INTEGER NOT NULL DEFAULT 1,
    "cachedAt" TEXT NOT NULL,
    PRIMARY KEY ("spaceId", "id")
);

CREATE INDEX IF NOT EXISTS "idx_catalog_exam_group" ON "CatalogExam" ("spaceId", "examGroupId");
)sql");

// Existing rows read 'classic' through the column default.
constexpr auto m0009 = crlf(R"sql(-- Which student screen layout the exam uses.
ALTER TABLE "OfflineExam" ADD COLUMN "examTemplate" TEXT NOT NULL DEFAULT 'classic';
)sql");

constexpr auto m0010 = crlf(R"sql(-- When the cloud last changed the exam's questions, to spot stale downloads.
ALTER TABLE "OfflineExam" ADD COLUMN "questionsUpdatedAt" TEXT;
)sql");

constexpr auto m0011 = crlf(R"sql(-- Same marker on the catalog side, to compare with the downloaded copy.
ALTER TABLE "CatalogExam" ADD COLUMN "questionsUpdatedAt" TEXT;
)sql");

constexpr auto m0012 = crlf(R"sql(-- When the exam was last downloaded.
ALTER TABLE "OfflineExam" ADD COLUMN "downloadedAt" TEXT;
)sql");

// SQLite cannot change a table's primary key in place, so the table is rebuilt: rename it, create
// the new one, copy the rows, drop the old one. The unique index moves with the renamed table and
// is dropped with it, which is why it is recreated at the very end; if it were created before the
// DROP, IF NOT EXISTS would find the old index and skip it.
constexpr auto m0013 = crlf(R"sql(-- Question ids are shared by every exam that reuses a question: key questions by (examId, id).
ALTER TABLE "OfflineExamQuestion" RENAME TO "OfflineExamQuestion_old";

CREATE TABLE "OfflineExamQuestion" (
    "id" TEXT NOT NULL,
    "questionId" TEXT NOT NULL,
    "question" TEXT NOT NULL,
    "questionImage" TEXT,
    "type" TEXT NOT NULL,
    "options" TEXT,
    "mark" REAL,
    "examId" TEXT NOT NULL,
    "questionSectionId" TEXT,
    "questionSectionName" TEXT,
    "questionSectionInstruction" TEXT,
    PRIMARY KEY ("examId", "id"),
    CONSTRAINT "OfflineExamQuestion_examId_fkey" FOREIGN KEY ("examId") REFERENCES "OfflineExam" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

INSERT INTO "OfflineExamQuestion" (
    "id", "questionId", "question", "questionImage", "type", "options", "mark", "examId",
    "questionSectionId", "questionSectionName", "questionSectionInstruction"
)
SELECT
    "id", "questionId", "question", "questionImage", "type", "options", "mark", "examId",
    "questionSectionId", "questionSectionName", "questionSectionInstruction"
FROM "OfflineExamQuestion_old";

DROP TABLE "OfflineExamQuestion_old";

CREATE UNIQUE INDEX IF NOT EXISTS "unique_exam_question" ON "OfflineExamQuestion" ("examId", "questionId");
)sql");

// The default of 0 gives existing sessions no extra time.
constexpr auto m0014 = crlf(R"sql(-- Extra time an administrator gave the session, in seconds: a resume after a restart may go
-- past the exam's length by as much.
ALTER TABLE "OfflineExamSession" ADD COLUMN "extraTime" REAL NOT NULL DEFAULT 0;
)sql");

// The position in this list is the version number; the names are used only in log lines and error
// contexts.
constexpr Migration all_migrations[] = {
    {"0001_init", m0001.view()},
    {"0002_exam_space", m0002.view()},
    {"0003_student_class_name", m0003.view()},
    {"0004_app_lock", m0004.view()},
    {"0005_exam_class_group_name", m0005.view()},
    {"0006_exam_group_name", m0006.view()},
    {"0007_student_profile_image", m0007.view()},
    {"0008_catalog_cache", m0008.view()},
    {"0009_exam_template", m0009.view()},
    {"0010_exam_questions_updated_at", m0010.view()},
    {"0011_catalog_questions_updated_at", m0011.view()},
    {"0012_exam_downloaded_at", m0012.view()},
    {"0013_examquestion_composite_pk", m0013.view()},
    {"0014_session_extra_time", m0014.view()},
};

// A database that has never been migrated reads as version 0, so every migration runs on it.
Result<std::int64_t> read_user_version(sql::Connection& connection) {
    auto stmt = connection.prepare("PRAGMA user_version");
    if (!stmt) return fail(std::move(stmt.error()));
    auto has_row = stmt->step();
    if (!has_row) return fail(std::move(has_row.error()));
    // A missing row is also treated as version 0.
    if (!*has_row) return 0;
    return stmt->row().integer("user_version");
}

}  // namespace

std::span<const Migration> migrations() { return all_migrations; }

Result<void> set_user_version(sql::Connection& connection, std::int64_t version) {
    return connection.exec("PRAGMA user_version = " + std::to_string(version));
}

Result<void> run_migrations(sql::Connection& connection) {
    auto version = read_user_version(connection);
    if (!version) return fail(std::move(version.error()));

    auto logger = log::get("quorvex_core::db");
    const auto list = migrations();
    // Each migration commits before the next one starts, so a failure part way through keeps every
    // earlier migration and its version.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto target = static_cast<std::int64_t>(i + 1);
        // For example, at version 12 the positions 0–11 are skipped, then 12 and 13 run, leaving
        // the version at 14.
        if (*version >= target) continue;
        const Migration& m = list[i];

        // Batch and version write commit together, so a crash or a failing statement
        // never leaves a half-applied migration behind.
        auto tx = sql::Transaction::begin(connection);
        if (!tx) return fail(std::move(tx.error()));
        // exec runs the whole multi-statement batch. Its error is tagged with the migration's
        // name, for example "apply migration 0013_examquestion_composite_pk".
        if (auto r = connection.exec(m.sql); !r)
            return fail(std::move(r.error()).context("apply migration " + std::string(m.name)));
        // The version is written inside the same transaction as the batch, so it moves only if the
        // commit succeeds.
        if (auto r = set_user_version(connection, target); !r) return r;
        if (auto r = tx->commit(); !r) return r;

        // The level check skips formatting the message when info logging is off.
        if (logger->should_log(spdlog::level::info)) logger->info("applied migration {}", m.name);
    }
    return ok();
}

}  // namespace quorvex
