/*
 * Tests save_answers against a migrated database seeded with two exams and one session of each.
 * The fixture's helpers run database jobs to completion through block_on: exec writes, column
 * reads the first column of each row, and save and session call the saver and the loader. The
 * cases cover several areas: how the stored and requested statuses settle, the AnswerJournal rows
 * that each save writes, the warning count and the timer, and how errors and repeated answers are
 * handled. Further cases cover the total score, concurrent saves and the per-student write share.
 * Write-share tests freeze the share's clock so that it refills only when a test moves it forward.
 */
#include "save.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "journal.hpp"
#include "state.hpp"
#include "test_support.hpp"

using namespace quorvex;

namespace {

// A migrated database with exam e1 (two objective questions, option 1 correct, mark 1
// each, and a theory question), the theory-only exam e2, and a session of each.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(opened) << opened.error().full();
        state = std::make_shared<HostState>(std::move(*opened), dir.path() / "cbt-assets", 0);
        // All seed rows go in as one multi-statement write. Session s1 starts with warningCount 2,
        // which the status and warning tests expect to be kept. Question q3's NULL mark and q4's
        // theory-only exam feed the total-score checks.
        exec("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) VALUES "
             "('e1', 'Maths', '2024-05-01', '2024-05-01', 30, 2), ('e2', 'Essay', '2024-05-01', '2024-05-01', 30, 10);"
             "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES "
             "('q1', 'b1', 'One?', 'objective', '[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, 'e1'),"
             "('q2', 'b2', 'Two?', 'objective', '[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, 'e1'),"
             "('q3', 'b3', 'Why?', 'theory', '[]', NULL, 'e1'),"
             "('q4', 'b4', 'Discuss.', 'theory', '[]', 10, 'e2');"
             "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
             "warningCount) VALUES "
             "('s1', 'e1', 'st1', '2024-05-01T08:00:00+00:00', 600, '2024-05-01T08:00:00+00:00', 'in_progress', 2),"
             "('s2', 'e2', 'st1', '2024-05-01T08:00:00+00:00', 600, '2024-05-01T08:00:00+00:00', 'in_progress', 0)");
    }

    void exec(const std::string& sql) {
        // A failed ASSERT here returns only from this helper, so the calling test runs on with the
        // failure recorded.
        auto r = block_on(state->db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(r) << r.error().full();
    }

    // The first column of every row, as text ("" for NULL).
    std::vector<std::string> column(const std::string& query) {
        // Steps the statement until step() yields false, appending each row's first column; any
        // prepare or step error ends the read as a failure.
        auto rows = block_on(state->db.read([query](sql::Connection& c) -> Result<std::vector<std::string>> {
            auto stmt = c.prepare(query);
            if (!stmt) return fail(std::move(stmt.error()));
            std::vector<std::string> out;
            for (;;) {
                auto more = stmt->step();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return out;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
                // sqlite3_column_text gives a null pointer for SQL NULL, which becomes "" here.
                out.emplace_back(text ? text : "");
            }
        }));
        EXPECT_TRUE(rows) << rows.error().full();
        // On failure the EXPECT records it and an empty vector comes back, so the caller's
        // comparison fails instead of crashing.
        return rows.value_or(std::vector<std::string>{});
    }

    Result<SaveOutcome> save(const std::string& session, std::vector<Answer> batch,
                             std::optional<std::int64_t> warnings = std::nullopt,
                             SessionStatus requested = SessionStatus::in_progress) {
        // Defaults to no warning count and an in_progress request; block_on drives the coroutine
        // to its result.
        return block_on(save_answers(*state, session, std::move(batch), warnings, requested));
    }

    // Dereferences twice without checks, so it may only be used when the load succeeds and the
    // session exists.
    ExamSession session(const std::string& id = "s1") { return **block_on(load_session(state->db, id)); }

    // Only the question key and the answer text are set; the three trailing fields stay empty for
    // the save to fill.
    static Answer a(std::string key, std::string text) { return Answer{std::move(key), std::move(text), {}, {}, {}}; }

    test::TempDir dir;
    std::shared_ptr<HostState> state;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs(const std::vector<Answer>& answers) {
    Pairs out;
    // Keeps just questionId and answer, so stored scripts compare by order and content regardless
    // of grading fields.
    for (const auto& x : answers) out.emplace_back(x.questionId, x.answer);
    return out;
}

// ---- status rule ----

struct StatusCase {
    SessionStatus stored;
    SessionStatus requested;
    SessionStatus settled;
};

class SaveStatus : public SaveTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SaveStatus, SettlesAndStores) {
    // Checks the pure settle_status rule first, then the same rule as the save stores it.
    const auto [stored, requested, settled] = GetParam();
    exec("UPDATE OfflineExamSession SET status = '" + std::string(to_text(stored)) + "' WHERE id = 's1'");
    EXPECT_EQ(settle_status(stored, requested), settled);

    // A warning count of 5 differs from the seeded 2, which shows whether the session row was
    // updated at all.
    auto outcome = save("s1", {a("b1", "1")}, 5, requested);
    ASSERT_TRUE(outcome) << outcome.error().full();
    const ExamSession after = session();
    EXPECT_EQ(after.status, settled);
    // A submitted session is final: the script, the warning count and the score all stay as
    // seeded.
    if (stored == SessionStatus::submitted) {
        // Final: the batch is journalled but the script stays as it was.
        EXPECT_TRUE(outcome->alreadySubmitted);
        EXPECT_TRUE(after.answers.empty());
        EXPECT_EQ(after.warningCount, 2);
        EXPECT_EQ(after.totalScore, std::nullopt);
    } else {
        EXPECT_FALSE(outcome->alreadySubmitted);
        EXPECT_EQ(pairs(after.answers), (Pairs{{"b1", "1"}}));
        EXPECT_EQ(after.warningCount, 5);
        // Answer "1" to b1 picks the correct option, whose mark is 1, so the score is 1.0.
        EXPECT_EQ(after.totalScore, 1.0);
    }
    // Each case journals exactly one row and marks it applied, including when the session is
    // already final.
    EXPECT_EQ(column("SELECT applied FROM AnswerJournal WHERE sessionId = 's1'"), std::vector<std::string>{"1"});
}

using S = SessionStatus;
// Submitted always stays submitted; auto_submitted gives way only to submitted; not_started,
// in_progress and abandoned take whatever status is requested.
INSTANTIATE_TEST_SUITE_P(
    Save, SaveStatus,
    ::testing::Values(StatusCase{S::not_started, S::in_progress, S::in_progress},
                      StatusCase{S::not_started, S::auto_submitted, S::auto_submitted},
                      StatusCase{S::not_started, S::submitted, S::submitted},
                      StatusCase{S::in_progress, S::in_progress, S::in_progress},
                      StatusCase{S::in_progress, S::auto_submitted, S::auto_submitted},
                      StatusCase{S::in_progress, S::submitted, S::submitted},
                      StatusCase{S::submitted, S::in_progress, S::submitted},
                      StatusCase{S::submitted, S::auto_submitted, S::submitted},
                      StatusCase{S::submitted, S::submitted, S::submitted},
                      StatusCase{S::auto_submitted, S::in_progress, S::auto_submitted},
                      StatusCase{S::auto_submitted, S::auto_submitted, S::auto_submitted},
                      StatusCase{S::auto_submitted, S::submitted, S::submitted},
                      StatusCase{S::abandoned, S::in_progress, S::in_progress},
                      StatusCase{S::abandoned, S::auto_submitted, S::auto_submitted},
                      StatusCase{S::abandoned, S::submitted, S::submitted}));

// ---- one save ----

TEST_F(SaveTest, EmptyBatchRegradesStoredAnswersAndJournalsAnEmptyList) {
    // The stored script has b1 correct and b2 wrong, so regrading it with an empty batch gives
    // answered 2 and a score of 1.0.
    exec("UPDATE OfflineExamSession SET status = 'not_started', "
         "answers = '[{\"questionId\":\"b1\",\"answer\":\"1\"},{\"questionId\":\"b2\",\"answer\":\"0\"}]' WHERE id = 's1'");

    auto outcome = save("s1", {}, std::nullopt, SessionStatus::auto_submitted);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(outcome->answered, 2u);
    EXPECT_EQ(outcome->totalScore, 1.0);

    const ExamSession after = session();
    EXPECT_EQ(after.status, SessionStatus::auto_submitted);
    ASSERT_EQ(after.answers.size(), 2u);
    EXPECT_EQ(after.answers[0].isCorrect, true);
    EXPECT_EQ(after.answers[0].score, 1.0);
    EXPECT_EQ(after.answers[1].isCorrect, false);
    // The empty batch is still journalled as "[]", as seq 1, and applied.
    EXPECT_EQ(column("SELECT payload || '|' || seq || '|' || applied FROM AnswerJournal"),
              std::vector<std::string>{"[]|1|1"});

    ASSERT_TRUE(save("s1", {}));
    // A second save of the same session gets seq 2.
    EXPECT_EQ(column("SELECT seq FROM AnswerJournal ORDER BY id"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SaveTest, WarningCountIsKeptWhenAbsentAndReplacedWhenGiven) {
    const struct {
        std::optional<std::int64_t> given;
        std::int64_t stored;
    } cases[] = {{std::nullopt, 2}, {7, 7}, {std::nullopt, 7}, {0, 0}, {-1, -1}};
    for (const auto& c : cases) {
        ASSERT_TRUE(save("s1", {}, c.given));
        EXPECT_EQ(session().warningCount, c.stored);
    }
}

TEST_F(SaveTest, TimeLeftComesFromTheLiveTimerElseStaysStored) {
    ASSERT_TRUE(save("s1", {}));
    // With no live timer, the stored 600 seconds stays.
    EXPECT_EQ(session().timeLeft, 600.0);

    state->set_session_timer("s1", 300);
    ASSERT_TRUE(save("s1", {}));
    // The bounds allow for time passing between setting the timer and saving.
    EXPECT_LE(session().timeLeft, 300.0);
    EXPECT_GT(session().timeLeft, 200.0);

    state->set_session_timer("s1", -5);  // run out
    ASSERT_TRUE(save("s1", {}));
    // A timer past zero is stored as 0, not as a negative.
    EXPECT_EQ(session().timeLeft, 0.0);
    EXPECT_TRUE(state->session_remaining_secs("s1"));  // the save never removes a timer
}

TEST_F(SaveTest, UnknownSessionFailsButItsJournalRowIsWrittenAndMarked) {
    // The journal row is written and marked applied even though the save fails, and no session row
    // is created (the count stays at 2).
    auto outcome = save("nope", {a("b1", "1")});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "session not found");
    EXPECT_EQ(column("SELECT payload || '|' || applied FROM AnswerJournal WHERE sessionId = 'nope'"),
              std::vector<std::string>{R"([{"questionId":"b1","answer":"1"}]|1)"});
    EXPECT_EQ(column("SELECT count(*) FROM OfflineExamSession"), std::vector<std::string>{"2"});
}

TEST_F(SaveTest, MissingExamFailsWithItsOwnText) {
    // Foreign keys are off only for the update that points s1 at a missing exam.
    exec("PRAGMA foreign_keys = OFF; UPDATE OfflineExamSession SET examId = 'gone' WHERE id = 's1'; "
         "PRAGMA foreign_keys = ON");
    auto outcome = save("s1", {a("b1", "1")});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "exam not found");
    EXPECT_TRUE(session().answers.empty());
}

TEST_F(SaveTest, OneBatchAnsweringAQuestionTwiceKeepsTheLaterAnswerAtTheEnd) {
    exec(R"(UPDATE OfflineExamSession SET answers = '[{"questionId":"b2","answer":"0"}]' WHERE id = 's1')");
    // b2 keeps its stored place with the new value; b1 appears once, at the end, with its last
    // value "1". Both answers are correct, so the score is 2.0.
    auto outcome = save("s1", {a("b1", "0"), a("b2", "1"), a("b1", "1")});
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(outcome->answered, 2u);
    EXPECT_EQ(outcome->totalScore, 2.0);
    EXPECT_EQ(pairs(session().answers), (Pairs{{"b2", "1"}, {"b1", "1"}}));
}

TEST_F(SaveTest, TotalScoreIsNullOnlyWhenTheExamHasNothingGradable) {
    // Exam e2 has only a theory question, so it has nothing gradable and its score stays NULL.
    auto essay = save("s2", {a("b4", "Because.")});
    ASSERT_TRUE(essay) << essay.error().full();
    EXPECT_EQ(essay->totalScore, std::nullopt);
    EXPECT_EQ(column("SELECT totalScore IS NULL FROM OfflineExamSession WHERE id = 's2'"),
              std::vector<std::string>{"1"});

    // Gradable questions but only a theory answer so far: 0, not NULL.
    auto maths = save("s1", {a("b3", "Because.")});
    ASSERT_TRUE(maths) << maths.error().full();
    EXPECT_EQ(maths->totalScore, 0.0);
    // SQLite renders the REAL 0 as the text "0.0".
    EXPECT_EQ(column("SELECT totalScore FROM OfflineExamSession WHERE id = 's1'"), std::vector<std::string>{"0.0"});
}

TEST_F(SaveTest, ConcurrentSavesOfOneSessionAreAllKeptInJournalOrder) {
    constexpr int saves = 50;
    asio::io_context io;
    std::atomic<int> failures = 0;
    for (int i = 0; i < saves; ++i) {
        // Each save adds its own key k<i> and warning count i; four threads run all 50 saves on
        // one io_context.
        auto task = save_answers(*state, "s1", {a("k" + std::to_string(i), "x")}, i, SessionStatus::in_progress);
        asio::co_spawn(io, std::move(task), [&failures](std::exception_ptr e, Result<SaveOutcome> r) {
            if (e || !r) ++failures;
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);

    // The journal keeps the newest rows only: they are the last batches the session took.
    std::vector<std::string> journal_order;
    for (const auto& payload : column("SELECT payload FROM AnswerJournal WHERE sessionId = 's1' ORDER BY id")) {
        auto batch = answers_from_json(payload);
        ASSERT_TRUE(batch && batch->size() == 1);
        journal_order.push_back(batch->front().questionId);
    }
    std::vector<std::string> stored_order;
    for (const auto& x : session().answers) stored_order.push_back(x.questionId);
    // No save was lost: all 50 distinct keys are stored.
    EXPECT_EQ(std::set(stored_order.begin(), stored_order.end()).size(), std::size_t{saves});
    ASSERT_EQ(journal_order.size(), static_cast<std::size_t>(journal_rows_kept));
    // The journal keeps only journal_rows_kept rows, and their order matches the tail of the
    // stored script, so journal order is the order in which saves were applied.
    EXPECT_TRUE(std::equal(journal_order.begin(), journal_order.end(), stored_order.end() - journal_rows_kept));
    EXPECT_EQ(column("SELECT count(*) FROM AnswerJournal WHERE applied = 0"), std::vector<std::string>{"0"});
}

// Every save makes the writer read the session's answers, whatever comes of it: one to a
// handed-in session, which changes nothing, is charged that much all the same, so such saves
// cannot keep the writer reading a large script for free.
TEST_F(SaveTest, ASaveToAHandedInSessionIsChargedWhatTheWriterRead) {
    WriteShare::Clock::time_point now{};
    // The frozen clock keeps the share from refilling during the loop.
    state->writeShare.set_clock([&now] { return now; });
    std::vector<Answer> large;
    // Fifteen answers, each just under max_answer_bytes, make the stored script large.
    for (int i = 0; i < 15; ++i) large.push_back(a("k" + std::to_string(i), std::string(max_answer_bytes - 10, 'x')));
    exec("UPDATE OfflineExamSession SET status = 'submitted', answers = '" + answers_to_json(large) + "' WHERE id = 's1'");
    int saves = 0;
    for (;; ++saves) {
        ASSERT_LT(saves, 20) << "charged far less than the writer read";
        // Passing st1 as the payer makes the save chargeable; the empty batch writes nothing new
        // to the submitted session.
        auto saved = block_on(save_answers(*state, "s1", {}, std::nullopt, SessionStatus::in_progress, {},
                                           std::string("st1")));
        ASSERT_TRUE(saved);
        if (saved->pastShare) break;
        EXPECT_TRUE(saved->alreadySubmitted);
    }
    // More than one save passes before the share runs out, so each is charged roughly what the
    // writer read.
    EXPECT_GT(saves, 1);
}

// A student's saves are charged what they write (the journal row and the session's answers)
// and refused once her share is spent, before anything is written, whichever of her sessions
// they go to; the host's own saves and other students go on.
TEST_F(SaveTest, ASaveOfAStudentPastHerWriteShareWritesNothing) {
    WriteShare::Clock::time_point now{};
    state->writeShare.set_clock([&now] { return now; });
    exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) VALUES "
         "('s3', 'e2', 'st2', '2024-05-01T08:00:00+00:00', 600, '2024-05-01T08:00:00+00:00', 'in_progress')");
    const auto student_save = [&](const std::string& id, std::vector<Answer> batch,
                                  SessionStatus requested = SessionStatus::in_progress) {
        // s3 belongs to st2, and s1 and s2 belong to st1.
        const std::string student = id == "s3" ? "st2" : "st1";
        return block_on(save_answers(*state, id, std::move(batch), std::nullopt, requested, {}, student));
    };
    // Saves near the most a session holds, each charged its journal row and the answers
    // stored, until the share is spent: the last one let in may overshoot.
    const auto near_full = [](char mark) {
        std::vector<Answer> batch;
        for (int i = 0; i < 15; ++i) batch.push_back(a("k" + std::to_string(i), std::string(max_answer_bytes - 10, mark)));
        return batch;
    };
    char mark = 'a';
    for (;; ++mark) {
        ASSERT_LT(mark, 'z') << "the share never ran out";
        auto saved = student_save("s1", near_full(mark));
        // None of these batches crosses the size bound; the loop stops at the first save refused
        // for the share.
        ASSERT_TRUE(saved && !saved->overBound);
        if (saved->pastShare) break;
    }
    // The save that broke the loop was refused, so the last one stored carries the previous mark.
    const char last = static_cast<char>(mark - 1);
    ASSERT_GT(last, 'a') << "the burst takes more than one such save";
    const auto rows = column("SELECT count(*) FROM AnswerJournal");

    auto refused = student_save("s1", {a("b1", "1")});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->pastShare);
    EXPECT_FALSE(ends_session(refused));
    refused = student_save("s1", {}, SessionStatus::submitted);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->pastShare);
    // Refused saves write no journal row, and the session's status stays in_progress even when
    // submitted is requested.
    EXPECT_EQ(column("SELECT count(*) FROM AnswerJournal"), rows);
    EXPECT_EQ(pairs(session().answers), pairs(near_full(last)));
    EXPECT_EQ(session().status, SessionStatus::in_progress);

    // Session s2 has the same payer, st1, so it is refused too.
    auto her_other_exam = student_save("s2", {a("b4", "Yes.")});
    ASSERT_TRUE(her_other_exam);
    EXPECT_TRUE(her_other_exam->pastShare);
    auto other = student_save("s3", {a("b4", "Yes.")});
    ASSERT_TRUE(other && !other->pastShare);
    // Without a student, the host's save is not charged and goes ahead.
    auto host = save("s1", {}, std::nullopt, SessionStatus::auto_submitted);
    ASSERT_TRUE(host && !host->pastShare);
    EXPECT_EQ(session().status, SessionStatus::auto_submitted);

    // A rate, not a ban: the share refills.
    now += std::chrono::minutes(1);
    auto later = student_save("s1", {a("b1", "1")}, SessionStatus::submitted);
    ASSERT_TRUE(later && !later->pastShare);
    EXPECT_EQ(session().status, SessionStatus::submitted);
}

}  // namespace
