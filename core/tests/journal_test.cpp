#include <spdlog/sinks/ringbuffer_sink.h>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "journal.hpp"
#include "lib/log.hpp"
#include "save.hpp"
#include "state.hpp"
#include "test_support.hpp"

using namespace quorvex;

namespace {

// A migrated database with one exam of two objective questions (mark 1 each, option 1
// correct) and one theory question, and an in-progress session of it.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(opened) << opened.error().full();
        db = std::move(*opened);
        exec("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) VALUES "
             "('e1', 'Maths', '2024-05-01', '2024-05-01', 30, 2);"
             "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES "
             "('q1', 'b1', 'One?', 'objective', '[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, 'e1'),"
             "('q2', 'b2', 'Two?', 'objective', '[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, 'e1'),"
             "('q3', 'b3', 'Why?', 'theory', '[]', NULL, 'e1');"
             "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
             "warningCount, createdAt, updatedAt) VALUES ('s1', 'e1', 'st1', '2024-05-01T08:00:00+00:00', 600, "
             "'2024-05-01T08:00:00+00:00', 'in_progress', 2, '2024-05-01T08:00:00+00:00', '2024-05-01T08:00:00+00:00')");
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        sink->set_pattern("%n|%v");
        quorvex::log::sinks()->add_sink(sink);
    }
    void TearDown() override { quorvex::log::sinks()->remove_sink(sink); }

    void exec(const std::string& sql) {
        auto r = block_on(db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(r) << r.error().full();
    }

    // A batch that reached the journal but not its session, as after a crash in between.
    std::int64_t journal(const std::string& session, const std::vector<Answer>& batch, bool applied = false) {
        const std::string payload = answers_to_json(batch);
        auto id = block_on(db.write([session, payload](sql::Connection& c) {
            return insert_journal_entry(c, session, 1, payload);
        }));
        EXPECT_TRUE(id);
        if (applied) block_on(send_mark_applied(db, *id));
        return *id;
    }
    std::int64_t journal_raw(const std::string& session, const std::string& payload) {
        return *block_on(db.write([=](sql::Connection& c) { return insert_journal_entry(c, session, 1, payload); }));
    }

    ExamSession session() { return **block_on(load_session(db, "s1")); }
    std::vector<std::int64_t> unapplied() {
        std::vector<std::int64_t> ids;
        for (std::int64_t after = 0;;) {
            const auto row = block_on(db.read([after](sql::Connection& c) { return next_unapplied_journal_query(c, after); }));
            if (!row || !*row) return ids;
            after = (*row)->id;
            ids.push_back(after);
        }
    }
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted()) out.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        return out;
    }

    static Answer a(std::string key, std::string text) { return Answer{std::move(key), std::move(text), {}, {}, {}}; }

    test::TempDir dir;
    Db db;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Answer>& answers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& x : answers) out.emplace_back(x.questionId, x.answer);
    return out;
}

}  // namespace

TEST_F(JournalTest, NothingUnappliedLogsNothing) {
    journal("s1", {a("q1", "1")}, true);
    ASSERT_TRUE(block_on(replay_answer_journal(db)));
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(session().answers.empty());
}

TEST_F(JournalTest, ReplayRestoresBatchesLostBetweenJournalAndUpdate) {
    journal("s1", {a("q1", "1"), a("q3", "essay")});
    journal("s1", {a("q1", "0"), a("b2", "1")});  // the later answer to q1 wins
    journal("s1", {});                              // an empty batch still re-grades and counts
    ASSERT_TRUE(block_on(replay_answer_journal(db)));

    const ExamSession s = session();
    EXPECT_EQ(pairs(s.answers), (std::vector<std::pair<std::string, std::string>>{{"q3", "essay"}, {"q1", "0"}, {"b2", "1"}}));
    EXPECT_EQ(s.totalScore, 1.0);
    EXPECT_FALSE(s.answers[0].isCorrect);  // theory stays ungraded
    EXPECT_EQ(s.answers[2].isCorrect, true);
    // Status, time and warnings are the session's own, untouched by a replay.
    EXPECT_EQ(s.status, SessionStatus::in_progress);
    EXPECT_EQ(s.timeLeft, 600);
    EXPECT_EQ(s.warningCount, 2);
    EXPECT_NE(s.lastSavedAt, "2024-05-01T08:00:00+00:00");
    EXPECT_EQ(s.lastSavedAt, s.updatedAt);

    EXPECT_TRUE(unapplied().empty());
    EXPECT_EQ(logged(), std::vector<std::string>{"quorvex_core::journal|journal replay: re-applied 3 batch(es) after restart"});

    // Replaying again finds nothing left to do.
    ASSERT_TRUE(block_on(replay_answer_journal(db)));
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(JournalTest, AnOlderBatchNeverOverwritesANewerOne) {
    // Batch 1 failed to apply; batch 2 answered q1 again and was applied live.
    journal("s1", {a("q1", "0"), a("q2", "1")});
    journal("s1", {a("b1", "1")}, true);
    exec("UPDATE OfflineExamSession SET answers = '[{\"questionId\":\"b1\",\"answer\":\"1\"}]' WHERE id = 's1'");
    ASSERT_TRUE(block_on(replay_answer_journal(db)));
    EXPECT_EQ(pairs(session().answers), (std::vector<std::pair<std::string, std::string>>{{"b1", "1"}, {"q2", "1"}}));
    EXPECT_EQ(session().totalScore, 2.0);
}

TEST_F(JournalTest, RowsThatCannotBeAppliedNowWaitOrAreRetired) {
    const auto unreadable = journal_raw("s1", "{not an answer list");
    const auto orphan = journal("gone", {a("q1", "1")});
    exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, createdAt, updatedAt) "
         "VALUES ('s2', 'e1', 'st2', 't', 1, 't', 'in_progress', 't', 't')");
    const auto readable = journal("s2", {a("q2", "1")});
    ASSERT_TRUE(block_on(replay_answer_journal(db)));
    // The unreadable payload is retired without counting; the orphan waits for the next start.
    EXPECT_EQ(unapplied(), std::vector<std::int64_t>{orphan});
    EXPECT_NE(unreadable, readable);
    EXPECT_EQ(logged(), std::vector<std::string>{"quorvex_core::journal|journal replay: re-applied 1 batch(es) after restart"});
    EXPECT_EQ(pairs(block_on(load_session(db, "s2"))->value().answers),
              (std::vector<std::pair<std::string, std::string>>{{"q2", "1"}}));
}

// A batch the live save would refuse for taking the session past one of its bounds (its
// answers in number or in size, or one answer's size) is retired by the replay too, leaving
// the script as it was; batches within them still apply.
TEST_F(JournalTest, ABatchPastTheSessionsBoundsIsRetired) {
    const std::string largest(max_answer_bytes - 8, 'x');  // with a four-byte key: 6 and 2 quotes
    std::vector<Answer> full_count, full_size;
    for (std::size_t i = 0; i < answer_bound(3); ++i) full_count.push_back(a("made-up-" + std::to_string(i), "x"));
    for (int i = 10; i < 26; ++i) full_size.push_back(a("k-" + std::to_string(i), largest));  // 1 MiB in all
    const struct {
        const char* what;
        std::vector<Answer> stored;
        std::vector<Answer> batch;
        bool applied;
    } cases[] = {
        {"one more answer", full_count, {a("one-more", "x")}, false},
        {"one answer too long", {}, {a("q3", largest + "xxx")}, false},
        {"the session a byte past", full_size, {a("q", "x")}, false},
        {"the session at its most", full_size, {a("k-10", largest)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("UPDATE OfflineExamSession SET answers = '" + answers_to_json(c.stored) + "' WHERE id = 's1'");
        journal("s1", c.batch);
        ASSERT_TRUE(block_on(replay_answer_journal(db)));
        EXPECT_EQ(session().answers.size(), c.stored.size() + (c.applied && c.stored.empty() ? c.batch.size() : 0));
        EXPECT_TRUE(unapplied().empty());
        EXPECT_EQ(logged().empty(), !c.applied);
    }
}

// A row stays unapplied when the live save's mark fails, or when its update fails (the
// student saw an error) and the session then ends. The replay follows the live save: a
// submitted script is final, and any other session keeps its status with the batch merged.
enum class Failed { mark, update };

struct ReplayCase {
    const char* name;
    SessionStatus end;  // how the session ends up, by the student or the timekeeper
    Failed failed;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class JournalReplayStatus : public JournalTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(JournalReplayStatus, FollowsTheLiveSave) {
    const ReplayCase& c = GetParam();
    HostState state(db, dir.path() / "cbt-assets", 0);
    auto save = [&](std::vector<Answer> batch, SessionStatus requested) {
        return block_on(save_answers(state, "s1", std::move(batch), std::nullopt, requested));
    };
    auto end_session = [&] {
        if (c.end == SessionStatus::submitted) {
            ASSERT_TRUE(save({a("q2", "1")}, SessionStatus::submitted));
        }
        if (c.end == SessionStatus::auto_submitted) {
            ASSERT_TRUE(save({}, SessionStatus::auto_submitted));
        }
    };
    const std::vector<Answer> late{a("q1", "1")};
    if (c.failed == Failed::update) {
        exec("CREATE TRIGGER fail BEFORE UPDATE OF answers ON OfflineExamSession BEGIN SELECT RAISE(ABORT, 'no'); END");
        EXPECT_FALSE(save(late, SessionStatus::in_progress));
        exec("DROP TRIGGER fail");
        end_session();
    } else {
        end_session();
        exec("CREATE TRIGGER fail BEFORE UPDATE OF applied ON AnswerJournal BEGIN SELECT RAISE(ABORT, 'no'); END");
        (void)save(late, SessionStatus::in_progress);
        exec("DROP TRIGGER fail");
    }
    ASSERT_EQ(unapplied().size(), 1u);
    exec("UPDATE OfflineExamSession SET syncState = 'synced' WHERE id = 's1'");  // uploaded meanwhile
    const ExamSession before = session();

    ASSERT_TRUE(block_on(replay_answer_journal(db)));
    EXPECT_TRUE(unapplied().empty());
    const ExamSession after = session();
    if (c.end == SessionStatus::submitted) {
        EXPECT_EQ(after, before);  // not a byte changed, not even the upload state
        EXPECT_TRUE(logged().empty());
    } else {
        EXPECT_EQ(after.status, c.end);
        const auto answers = pairs(after.answers);
        EXPECT_NE(std::find(answers.begin(), answers.end(), std::pair<std::string, std::string>{"q1", "1"}),
                  answers.end());
        EXPECT_EQ(after.totalScore, 1.0);
        EXPECT_EQ(logged(), std::vector<std::string>{"quorvex_core::journal|journal replay: re-applied 1 batch(es) after restart"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Journal, JournalReplayStatus,
    ::testing::Values(ReplayCase{"SubmittedAfterAFailedUpdate", SessionStatus::submitted, Failed::update},
                      ReplayCase{"SubmittedThenAFailedMark", SessionStatus::submitted, Failed::mark},
                      ReplayCase{"AutoSubmittedAfterAFailedUpdate", SessionStatus::auto_submitted, Failed::update},
                      ReplayCase{"AutoSubmittedThenAFailedMark", SessionStatus::auto_submitted, Failed::mark},
                      ReplayCase{"InProgressAfterAFailedUpdate", SessionStatus::in_progress, Failed::update},
                      ReplayCase{"InProgressThenAFailedMark", SessionStatus::in_progress, Failed::mark}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The session's journal as (the first answer's text, or the raw payload; applied), in id order.
using JournalRows = std::vector<std::pair<std::string, bool>>;

class JournalTrimTest : public JournalTest {
protected:
    JournalRows rows(const std::string& session) {
        auto read = block_on(db.read([session](sql::Connection& c) -> Result<JournalRows> {
            auto st = c.prepare("SELECT payload, applied FROM AnswerJournal WHERE sessionId = ?1 ORDER BY id");
            if (!st) return fail(std::move(st.error()));
            st->bind_all(session);
            return all_rows(*st, [](const sql::Row& row) -> Result<std::pair<std::string, bool>> {
                const std::string payload = row.text("payload").value_or("");
                const auto batch = answers_from_json(payload);
                return std::pair{batch && !batch->empty() ? batch->front().answer : payload,
                                 row.integer("applied").value_or(0) == 1};
            });
        }));
        EXPECT_TRUE(read) << read.error().full();
        return read.value_or(JournalRows{});
    }
};

}  // namespace

// A session's journal holds its newest applied rows, and every row from its oldest unapplied
// one on: the replay needs the later rows to know which answers were overtaken.
TEST_F(JournalTrimTest, SavesKeepTheNewestRowsAndWhatTheReplayNeeds) {
    HostState state(db, dir.path() / "cbt-assets", 0);
    const auto save = [&](const std::string& text) {
        return block_on(save_answers(state, "s1", {a("q3", text)}, std::nullopt, SessionStatus::in_progress));
    };
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(save("v" + std::to_string(i)));
    EXPECT_EQ(rows("s1"), (JournalRows{{"v8", true}, {"v9", true}, {"v10", true}}));

    exec("CREATE TRIGGER fail BEFORE UPDATE OF answers ON OfflineExamSession BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(save("unapplied"));
    exec("DROP TRIGGER fail");
    for (int i = 11; i <= 15; ++i) ASSERT_TRUE(save("v" + std::to_string(i)));
    EXPECT_EQ(rows("s1"), (JournalRows{{"unapplied", false},
                                       {"v11", true},
                                       {"v12", true},
                                       {"v13", true},
                                       {"v14", true},
                                       {"v15", true}}));

    // The next start: the old batch is replayed beneath the newer ones, then the rows trimmed.
    ASSERT_TRUE(block_on(replay_answer_journal(db)));
    test::run_to_end(trim_answer_journal(db));
    EXPECT_EQ(pairs(session().answers), (std::vector<std::pair<std::string, std::string>>{{"q3", "v15"}}));
    EXPECT_EQ(rows("s1"), (JournalRows{{"v13", true}, {"v14", true}, {"v15", true}}));
}

TEST_F(JournalTrimTest, TheStartTrimsAJournalThatGrewLong) {
    // As an older host left it: every batch kept.
    for (int i = 1; i <= 20; ++i) journal("s1", {a("q3", "v" + std::to_string(i))}, true);
    journal("gone", {a("q1", "open")});
    for (int i = 1; i <= 5; ++i) journal("gone", {a("q1", "g" + std::to_string(i))}, true);
    // More sessions than one writer job takes, one row too many each.
    std::string many;
    for (int k = 0; k < 100; ++k)
        for (int i = 0; i <= journal_rows_kept; ++i)
            many += std::string(many.empty() ? "" : ",") + "('m" + std::to_string(k) + "', 1, '[]', 1, 't')";
    exec("INSERT INTO AnswerJournal (sessionId, seq, payload, applied, createdAt) VALUES " + many);

    test::run_to_end(trim_answer_journal(db));
    EXPECT_EQ(rows("s1"), (JournalRows{{"v18", true}, {"v19", true}, {"v20", true}}));
    EXPECT_EQ(rows("gone").size(), 6u);  // nothing after an unapplied row goes
    EXPECT_EQ(rows("m99").size(), static_cast<std::size_t>(journal_rows_kept));
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "quorvex_core::journal|journal trim: removed 117 applied row(s) that no replay needs"});

    test::run_to_end(trim_answer_journal(db));
    EXPECT_EQ(logged().size(), 1u);
}
