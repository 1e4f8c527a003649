// Saves, submissions and the timekeeper's automatic submission under the real save
// routine, then the power goes: the database is rebuilt from the bytes that were synced,
// the start-up replay runs, and everything that was acknowledged must be there.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "db/repo.hpp"
#include "journal.hpp"
#include "power_cut_vfs.hpp"
#include "save.hpp"
#include "state.hpp"
#include "test_support.hpp"
#include "timekeeper.hpp"

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

// Every answer is "n<k>", k counting the session's batches from 1.
struct Told {
    std::map<std::string, int> last;  // questionId -> k of the last batch answered ok
    int sent = 0;                     // batches sent, answered or not
    SessionStatus status = SessionStatus::in_progress;
    int acks = 0;
};

// A theory-only exam (answers kept as sent) and six sessions in progress, on a database
// opened through the power-cut disk.
class PowerCutTest : public ::testing::Test {
protected:
    void SetUp() override {
        vfs.reset();
        auto opened = open_db(test::PowerCutVfs::uri(dir.file("exam.db")), 2);
        ASSERT_TRUE(opened) << opened.error().full();
        state = std::make_shared<HostState>(std::move(*opened), dir.path() / "cbt-assets", 0);
        std::string sql =
            "INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) VALUES "
            "('e1', 'Essay', '2024-05-01', '2024-05-01', 30, 20);"
            "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES "
            "('q1', 'b1', 'Why?', 'theory', '[]', 10, 'e1'), ('q2', 'b2', 'How?', 'theory', '[]', 10, 'e1');"
            "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) VALUES ";
        for (int i = 1; i <= 6; ++i)
            sql += std::string(i > 1 ? "," : "") + "('s" + std::to_string(i) + "', 'e1', 'st" + std::to_string(i) +
                   "', '2024-05-01T08:00:00+00:00', 600, '2024-05-01T08:00:00+00:00', 'in_progress')";
        auto seeded = block_on(state->db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(seeded) << seeded.error().full();
    }

    // One batch: b1, b2 or both, by turns.
    Result<SaveOutcome> save(const std::string& id, SessionStatus requested = SessionStatus::in_progress) {
        Told& t = told[id];
        const int k = ++t.sent;
        const std::string text = "n" + std::to_string(k);
        std::vector<std::string> keys;
        if (k % 3 != 2) keys.push_back("b1");
        if (k % 3 != 1) keys.push_back("b2");
        std::vector<Answer> batch;
        for (const auto& key : keys) batch.push_back(Answer{key, text, {}, {}, {}});
        auto outcome = block_on(save_answers(*state, id, std::move(batch), std::nullopt, requested));
        // An answer that came after the power went was never given.
        if (outcome && power_on) {
            for (const auto& key : keys) t.last[key] = k;
            if (requested == SessionStatus::submitted) t.status = requested;
            ++t.acks;
        }
        return outcome;
    }

    void cut() {
        power_on = false;
        vfs.cut();
    }

    test::PowerCutVfs& vfs = test::PowerCutVfs::get();
    std::atomic<bool> power_on{true};
    test::TempDir dir;
    std::shared_ptr<HostState> state;
    std::map<std::string, Told> told;
};

TEST_F(PowerCutTest, AcknowledgedSavesAndSubmissionsSurvive) {
    // Checkpointed, so the seed is on disk however the writer treats its own commits.
    ASSERT_TRUE(block_on(state->db.write([](sql::Connection& c) { return c.exec("PRAGMA wal_checkpoint"); })));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(save("s1"));
    ASSERT_TRUE(save("s1", SessionStatus::submitted));
    ASSERT_TRUE(save("s2"));
    ASSERT_TRUE(save("s2", SessionStatus::submitted));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(save("s3"));
    test::run_to_end(auto_submit_session(state, "s3"));
    auto s3 = block_on(load_session(state->db, "s3"));
    ASSERT_TRUE(s3 && *s3);
    ASSERT_EQ((*s3)->status, SessionStatus::auto_submitted);
    told["s3"].status = SessionStatus::auto_submitted;

    // Three students keep saving at once, so their saves share syncs; the power goes while
    // they do.
    const std::vector<std::string> busy{"s4", "s5", "s6"};
    for (const auto& id : busy) told[id];
    std::vector<std::atomic<int>> acks(busy.size());
    std::vector<std::string> first_failure(busy.size());
    std::vector<std::thread> students;
    for (std::size_t i = 0; i < busy.size(); ++i)
        students.emplace_back([&, i] {
            while (power_on) {
                auto r = save(busy[i]);
                if (!r) {
                    if (power_on) first_failure[i] = r.error().full();
                    return;
                }
                ++acks[i];
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto all_busy = [&] {
        for (const auto& n : acks)
            if (n < 5) return false;
        return true;
    };
    while (!all_busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    cut();
    for (auto& t : students) t.join();
    for (std::size_t i = 0; i < busy.size(); ++i)
        ASSERT_GE(told[busy[i]].acks, 5) << busy[i] << " failed before the cut: " << first_failure[i];
    state.reset();

    test::TempDir after;
    vfs.restore(dir.path(), after.path());
    auto db = open_db(after.file("exam.db"), 1);
    ASSERT_TRUE(db) << db.error().full();
    ASSERT_TRUE(block_on(replay_answer_journal(*db)));
    for (const auto& [id, t] : told) {
        auto loaded = block_on(load_session(*db, id));
        ASSERT_TRUE(loaded && *loaded) << "session " << id << " is gone";
        const ExamSession& s = **loaded;
        EXPECT_EQ(to_text(s.status), to_text(t.status)) << id;
        std::map<std::string, int> stored;
        for (const Answer& a : s.answers) stored[a.questionId] = std::stoi(a.answer.substr(1));
        for (const auto& [key, k] : t.last) {
            const auto it = stored.find(key);
            ASSERT_NE(it, stored.end()) << id << " lost " << key << " (acknowledged n" << k << ")";
            // A batch in flight at the cut may have landed too, never an older one.
            EXPECT_GE(it->second, k) << id << " " << key << " holds n" << it->second << ", acknowledged n" << k;
            EXPECT_LE(it->second, t.sent) << id << " " << key;
        }
    }
}

TEST_F(PowerCutTest, AFailedSyncFailsOnlyTheWritesThatWaitForIt) {
    vfs.fail_syncs(true);
    auto saved = save("s1");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), "disk I/O error");
    // A timer's store asks for no sync, and a job that changes nothing needs none.
    auto stored = block_on(state->db.write(
        [](sql::Connection& c) { return persist_timer_job(c, "s1", 60.0, "2024-05-01T09:00:00+00:00"); },
        Durability::committed));
    EXPECT_EQ(stored, Result<std::int64_t>(1));
    EXPECT_TRUE(block_on(state->db.write([](sql::Connection& c) { return c.exec("SELECT 1"); })));

    vfs.fail_syncs(false);
    EXPECT_TRUE(save("s1"));
}

}  // namespace
