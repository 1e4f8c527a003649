// Saves, submissions and the timekeeper's automatic submission under the real save
// routine, then the power goes: the database is rebuilt from the bytes that were synced,
// the start-up replay runs, and everything that was acknowledged must be there.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "admin/hall.hpp"
#include "admin/reset.hpp"
#include "db/repo.hpp"
#include "journal.hpp"
#include "lib/log.hpp"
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
        for (int i = 1; i <= 7; ++i)
            sql += std::string(i > 1 ? "," : "") + "('s" + std::to_string(i) + "', 'e1', 'st" + std::to_string(i) +
                   "', '2024-05-01T08:00:00+00:00', 600, '2024-05-01T08:00:00+00:00', 'in_progress')";
        auto seeded = block_on(state->db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(seeded) << seeded.error().full();
        // Checkpointed, so the seed is on disk however the writer treats its own commits.
        ASSERT_TRUE(block_on(state->db.write([](sql::Connection& c) { return c.exec("PRAGMA wal_checkpoint"); })));
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        sink->set_pattern("%n|%l|%v");
        quorvex::log::sinks()->add_sink(sink);
    }
    void TearDown() override { quorvex::log::sinks()->remove_sink(sink); }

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

    // The power comes back: the database as the disk kept it, after the start-up replay.
    // Every acknowledged answer and status must be there.
    Db restart_and_check() {
        state.reset();
        vfs.restore(dir.path(), after.path());
        auto db = open_db(after.file("exam.db"), 1);
        EXPECT_TRUE(db) << db.error().full();
        if (!db) return Db();
        EXPECT_TRUE(block_on(replay_answer_journal(*db)));
        for (const auto& [id, t] : told) {
            auto loaded = block_on(load_session(*db, id));
            EXPECT_TRUE(loaded && *loaded) << "session " << id << " is gone";
            if (!loaded || !*loaded) continue;
            const ExamSession& s = **loaded;
            EXPECT_EQ(to_text(s.status), to_text(t.status)) << id;
            std::map<std::string, int> stored;
            for (const Answer& a : s.answers) stored[a.questionId] = std::stoi(a.answer.substr(1));
            for (const auto& [key, k] : t.last) {
                const auto it = stored.find(key);
                EXPECT_NE(it, stored.end()) << id << " lost " << key << " (acknowledged n" << k << ")";
                if (it == stored.end()) continue;
                // A batch in flight at the cut may have landed too, never an older one.
                EXPECT_GE(it->second, k) << id << " " << key << " holds n" << it->second << ", acknowledged n" << k;
                EXPECT_LE(it->second, t.sent) << id << " " << key;
            }
        }
        return std::move(*db);
    }

    std::vector<std::string> logged() {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted()) out.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        return out;
    }

    test::PowerCutVfs& vfs = test::PowerCutVfs::get();
    std::atomic<bool> power_on{true};
    test::TempDir dir, after;
    std::shared_ptr<HostState> state;
    std::map<std::string, Told> told;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

TEST_F(PowerCutTest, AcknowledgedSavesAndSubmissionsSurvive) {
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
    restart_and_check();
}

// Linux reports a failed write-back once and forgets the pages: the next sync succeeds
// without them, and at a power cut recovery stops at the first lost frame of the log. So
// after a failed sync the host acknowledges nothing more until it restarts.
struct FailedSyncCase {
    const char* name;
    const char* file;  // whose sync fails
    const char* what;  // how the writer names that sync
};

void PrintTo(const FailedSyncCase& c, std::ostream* os) { *os << c.name; }

class PowerCutAfterFailedSync : public PowerCutTest, public ::testing::WithParamInterface<FailedSyncCase> {};

TEST_P(PowerCutAfterFailedSync, NothingMoreIsAcknowledgedAndNothingAcknowledgedIsLost) {
    const FailedSyncCase& c = GetParam();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(save("s1"));
    ASSERT_TRUE(save("s2", SessionStatus::submitted));
    vfs.fail_next_sync(c.file);
    if (std::string_view(c.file) == "exam.db-wal") {
        EXPECT_FALSE(save("s1"));  // its reply waited for the failed sync
    } else {
        // Past the checkpoint length: the group's sync succeeds and answers, and the
        // checkpoint that follows fails at its sync of the database file.
        auto grown = block_on(state->db.write([](sql::Connection& c) {
            return c.exec("CREATE TABLE pad (b BLOB); INSERT INTO pad VALUES (zeroblob(5000000))");
        }));
        EXPECT_TRUE(grown) << grown.error().full();
    }

    // Every later write is refused unrun, whether it waits for a sync or not; the failure
    // is logged once, with the system's text, and the console can read it.
    const std::string stopped =
        std::string(writes_stopped_text) + ": " + c.what + ": disk I/O error: Input/output error";
    for (const char* id : {"s1", "s3"}) {
        auto refused = save(id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().message(), writes_stopped_text);
        EXPECT_EQ(refused.error().full(), stopped);
    }
    auto stored = block_on(state->db.write(
        [](sql::Connection& conn) { return persist_timer_job(conn, "s1", 60.0, "2024-05-01T09:00:00+00:00"); },
        Durability::committed));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().full(), stopped);
    ASSERT_TRUE(state->db.write_halt());
    EXPECT_EQ(state->db.write_halt()->full(), stopped);
    EXPECT_EQ(logged(), std::vector<std::string>{"quorvex_core::db|error|" + stopped});

    cut();
    Db back = restart_and_check();
    // A new start takes writes again.
    EXPECT_FALSE(back.write_halt());
    EXPECT_TRUE(block_on(back.write([](sql::Connection& conn) {
        return conn.exec("UPDATE OfflineExamSession SET warningCount = 1 WHERE id = 's1'");
    })));
}

// After a failed sync of the log Linux keeps the lost pages in its cache, readable as if
// they had been written. A new start that appended behind them and acknowledged saves would
// lose every one of them at a power cut, as recovery stops at the first lost frame; the start
// settles the log into the database file first.
TEST_F(PowerCutTest, AStartAfterAFailedSyncLosesNothingItAcknowledges) {
    ASSERT_TRUE(save("s1"));
    vfs.fail_next_sync("exam.db-wal");
    EXPECT_FALSE(save("s1"));

    // The old program ends without closing its connections, and a new one starts on the
    // same files.
    auto old_state = std::move(state);
    auto reopened = open_db(test::PowerCutVfs::uri(dir.file("exam.db")), 2);
    ASSERT_TRUE(reopened) << reopened.error().full();
    state = std::make_shared<HostState>(std::move(*reopened), dir.path() / "cbt-assets", 0);
    ASSERT_TRUE(block_on(replay_answer_journal(state->db)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(save("s2"));
    ASSERT_TRUE(save("s3", SessionStatus::submitted));

    cut();
    restart_and_check();
    old_state.reset();
}

// The start empties the log into the database file, and the emptied log is on the disk too,
// not only in the system's cache.
TEST_F(PowerCutTest, AStartLeavesTheLogEmptyOnTheDisk) {
    ASSERT_TRUE(save("s1"));
    auto old_state = std::move(state);
    auto reopened = open_db(test::PowerCutVfs::uri(dir.file("exam.db")), 2);
    ASSERT_TRUE(reopened) << reopened.error().full();
    state = std::make_shared<HostState>(std::move(*reopened), dir.path() / "cbt-assets", 0);

    cut();
    vfs.restore(dir.path(), after.path());
    EXPECT_EQ(std::filesystem::file_size(after.path() / "exam.db-wal"), 0u);
    restart_and_check();
    old_state.reset();
}

// A start whose settling of the log does not reach the disk serves nothing, and says what to do.
TEST_F(PowerCutTest, AStartThatCannotSettleTheLogFails) {
    ASSERT_TRUE(save("s1"));
    vfs.fail_next_sync("exam.db");
    auto old_state = std::move(state);
    auto reopened = open_db(test::PowerCutVfs::uri(dir.file("exam.db")), 2);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message(),
              std::string(settle_failed_text) + " (disk I/O error: Input/output error)");
    old_state.reset();
}

// An extension or a reset the console was answered for is on the disk: the power going
// right after the answer, before any tick stores the countdown, loses none of it. The row
// first holds the countdown as the last tick stored it.
TEST_F(PowerCutTest, AnAnsweredExtensionOrResetSurvivesTheCut) {
    using CommandOf = std::function<asio::awaitable<admin::CommandResult>(std::shared_ptr<Shell>, std::string)>;
    const CommandOf extend = [](std::shared_ptr<Shell> sh, std::string id) {
        return admin::extend_time(std::move(sh), std::move(id), 10);
    };
    const CommandOf reset = [](std::shared_ptr<Shell> sh, std::string id) {
        return admin::reset_session(std::move(sh), std::move(id), 10.0);
    };
    const struct {
        const char* id;
        const char* name;
        double left;  // on the countdown before the command
        CommandOf command;
        double after;  // on the countdown after it
        bool running = true;  // else its student is away, as after a restart
    } cases[] = {
        {"s1", "extension with no time left", 0, extend, 600},
        {"s2", "extension with 4 s left", 4, extend, 604},
        {"s3", "extension with 60 s left", 60, extend, 660},
        {"s4", "reset with no time left", 0, reset, 600},
        {"s5", "reset with 4 s left", 4, reset, 600},
        {"s6", "reset with 60 s left", 60, reset, 600},
        {"s7", "extension with 240 s stored and no countdown running", 240, extend, 840, false},
    };
    {
        auto shell = std::make_shared<Shell>("http://cloud.invalid");
        shell->store_host(RunningHost{{}, std::nullopt, {}, state});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string id = c.id;
            const std::string end = format_rfc3339(now_utc() + std::chrono::seconds(static_cast<int>(c.left)));
            ASSERT_TRUE(block_on(state->db.write([id, left = c.left, end](sql::Connection& conn) {
                return persist_timer_job(conn, id, left, end);
            })));
            if (c.running) state->set_session_timer(id, c.left);
            const auto answered = test::answered(c.command(shell, id));
            ASSERT_TRUE(answered) << answered.error().full();
        }
    }
    const Instant answered_at = now_utc();

    cut();
    Db back = restart_and_check();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = block_on(load_session(back, c.id));
        ASSERT_TRUE(loaded && *loaded);
        const ExamSession& s = **loaded;
        EXPECT_EQ(s.status, SessionStatus::in_progress);
        EXPECT_NEAR(s.timeLeft, c.after, 5);
        ASSERT_TRUE(s.expectedEndTime);
        const auto end = parse_rfc3339(*s.expectedEndTime);
        ASSERT_TRUE(end);
        EXPECT_NEAR(std::chrono::duration<double>(*end - answered_at).count(), c.after, 5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PowerCut, PowerCutAfterFailedSync,
    ::testing::Values(FailedSyncCase{"LogSync", "exam.db-wal", "sync of the log"},
                      FailedSyncCase{"CheckpointSync", "exam.db", "checkpoint"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
