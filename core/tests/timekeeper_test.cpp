#include "timekeeper.hpp"

#include <functional>
#include <future>
#include <optional>
#include <latch>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "admin/hall.hpp"
#include "admin/reset.hpp"

#include "db/repo.hpp"
#include "lib/log.hpp"
#include "test_support.hpp"

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

const Instant tick_time = *parse_rfc3339("2024-05-01T09:00:00+00:00");

// A migrated database with exam e1 (one objective question); sessions are added per test,
// each for its own student "st-<id>".
class TimekeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(opened) << opened.error().full();
        state = std::make_shared<HostState>(std::move(*opened), dir.path() / "cbt-assets", 0);
        exec("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) VALUES "
             "('e1', 'Maths', '2024-05-01', '2024-05-01', 30, 1);"
             "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES "
             "('q1', 'b1', 'One?', 'objective', '[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, 'e1')");
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
        sink->set_pattern("%n|%l|%v");
        quorvex::log::sinks()->add_sink(sink);
    }
    void TearDown() override { quorvex::log::sinks()->remove_sink(sink); }

    void exec(const std::string& sql) {
        auto r = block_on(state->db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(r) << r.error().full();
    }

    // A session with 600 s stored; `end` is the stored expectedEndTime ("NULL" or a quoted literal).
    void add_session(const std::string& id, std::string_view status, const std::string& end = "NULL") {
        exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, expectedEndTime, "
             "lastSavedAt, status) VALUES ('" + id + "', 'e1', 'st-" + id + "', '2024-05-01T08:00:00+00:00', 600, " +
             end + ", '2024-05-01T08:00:00+00:00', '" + std::string(status) + "')");
    }

    // A live timer that ran for `age` of its `secs`.
    void set_timer(const std::string& id, double secs, MonoClock::duration age) {
        state->set_session_timer_at(id, secs, MonoClock::now() - age);
    }

    Result<void> tick(Instant at = tick_time) { return block_on(timekeeper_tick(state, at)); }

    ExamSession session(const std::string& id) { return **block_on(load_session(state->db, id)); }

    std::optional<std::uint8_t> presence(const std::string& id) {
        const auto entry = state->monitor.lookup("st-" + id);
        return entry ? std::optional(entry->status) : std::nullopt;
    }

    // This target's lines, as "level|text".
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        const std::string target = "quorvex_core::timekeeper|";
        for (auto& line : sink->last_formatted()) {
            line = line.substr(0, line.find_last_not_of("\r\n") + 1);
            if (line.starts_with(target)) out.push_back(line.substr(target.size()));
        }
        return out;
    }

    test::TempDir dir;
    std::shared_ptr<HostState> state;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

std::string submitted_line(const std::string& id) { return "info|timekeeper auto-submitted expired session " + id; }

// ---- live timers ----

struct LiveCase {
    const char* name;
    const char* stored;
    double secs;
    MonoClock::duration age;
    SessionStatus after;
    bool submitted;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class TimekeeperLive : public TimekeeperTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(TimekeeperLive, PersistsAndSubmitsOnExpiry) {
    const LiveCase& c = GetParam();
    add_session("s1", c.stored);
    set_timer("s1", c.secs, c.age);

    ASSERT_TRUE(tick());
    const ExamSession row = session("s1");
    EXPECT_EQ(row.status, c.after);
    EXPECT_EQ(state->session_remaining_secs("s1").has_value(), !c.submitted);
    EXPECT_EQ(presence("s1"), c.submitted ? std::optional(presence_submitted) : std::nullopt);
    EXPECT_EQ(logged(), c.submitted ? std::vector{submitted_line("s1")} : std::vector<std::string>{});

    if (std::string_view(c.stored) != "in_progress") {
        // The persist statement leaves any other status alone.
        EXPECT_EQ(row.timeLeft, 600.0);
        EXPECT_EQ(row.expectedEndTime, std::nullopt);
    } else if (c.submitted) {
        EXPECT_EQ(row.timeLeft, 0.0);
        EXPECT_EQ(row.expectedEndTime, format_rfc3339(tick_time));
    } else {
        EXPECT_GT(row.timeLeft, c.secs - 5);
        EXPECT_LE(row.timeLeft, c.secs);
        const Instant end = *parse_rfc3339(*row.expectedEndTime);
        EXPECT_GT(end, tick_time + std::chrono::seconds(static_cast<int>(c.secs)) - 5s);
        EXPECT_LE(end, tick_time + std::chrono::seconds(static_cast<int>(c.secs)));
    }
}

INSTANTIATE_TEST_SUITE_P(Timekeeper, TimekeeperLive,
                         ::testing::Values(LiveCase{"Running", "in_progress", 300, 0s, SessionStatus::in_progress, false},
                                           LiveCase{"RunOut", "in_progress", 600, 700s, SessionStatus::auto_submitted, true},
                                           LiveCase{"RunOutExactly", "in_progress", 600, 600s,
                                                    SessionStatus::auto_submitted, true},
                                           LiveCase{"SubmittedRunOut", "submitted", 600, 700s, SessionStatus::submitted,
                                                    true},
                                           LiveCase{"SubmittedRunning", "submitted", 300, 0s, SessionStatus::submitted,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimekeeperTest, TimerWithFourTenthsLeftIsSubmittedAtTheNextTick) {
    add_session("s1", "in_progress");
    set_timer("s1", 0.4, 0s);

    ASSERT_TRUE(tick());
    ExamSession row = session("s1");
    EXPECT_EQ(row.status, SessionStatus::in_progress);
    EXPECT_GT(row.timeLeft, 0.3);
    EXPECT_LE(row.timeLeft, 0.4);
    const Instant end = *parse_rfc3339(*row.expectedEndTime);
    EXPECT_GT(end, tick_time + 300ms);
    EXPECT_LE(end, tick_time + 400ms);
    EXPECT_TRUE(logged().empty());

    // Ten seconds on, as far as the timer can tell.
    set_timer("s1", 0.4, 10s);
    ASSERT_TRUE(tick(tick_time + 10s));
    row = session("s1");
    EXPECT_EQ(row.status, SessionStatus::auto_submitted);
    EXPECT_EQ(row.timeLeft, 0.0);
    EXPECT_EQ(row.expectedEndTime, format_rfc3339(tick_time + 10s));
    EXPECT_FALSE(state->session_remaining_secs("s1"));
    EXPECT_EQ(logged(), std::vector{submitted_line("s1")});
}

TEST(TimekeeperExpectedEnd, TruncatesToWholeMillisecondsAndHoldsAtTheLastInstant) {
    const struct {
        double remaining;
        Instant end;
    } cases[] = {
        {0.4, tick_time + 400ms},   {0.3999, tick_time + 399ms}, {0.0009, tick_time},
        {0, tick_time},             {600, tick_time + 600s},     {1.5e300, std::chrono::floor<std::chrono::milliseconds>(Instant::max())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timer_expected_end(tick_time, c.remaining), c.end) << c.remaining;
        EXPECT_FALSE(format_rfc3339(timer_expected_end(tick_time, c.remaining)).empty());
    }
}

// ---- sessions left in progress without a timer ----

struct LeftoverCase {
    const char* name;
    std::string end;  // SQL literal
    bool live;        // a running timer of its own, which cannot be stored
    bool submitted;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class TimekeeperLeftover : public TimekeeperTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(TimekeeperLeftover, SubmittedOnlyWhenItsEndLiesMoreThan120sBehind) {
    const LeftoverCase& c = GetParam();
    add_session("s1", "in_progress", c.end);
    if (c.live) {
        set_timer("s1", 300, 0s);
        // The row keeps its stale end: only the live set keeps the session from submission.
        exec("CREATE TRIGGER keep_end BEFORE UPDATE OF expectedEndTime ON OfflineExamSession "
             "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    }

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick());
    const ExamSession row = session("s1");
    if (c.submitted) {
        EXPECT_EQ(row.status, SessionStatus::auto_submitted);
        EXPECT_EQ(row.timeLeft, 600.0);  // without a timer the stored time stays
        EXPECT_EQ(presence("s1"), presence_submitted);
        EXPECT_EQ(logged(), std::vector{submitted_line("s1")});  // once: it is no longer in progress
    } else {
        EXPECT_EQ(row.status, SessionStatus::in_progress);
        EXPECT_EQ(presence("s1"), std::nullopt);
        EXPECT_TRUE(logged().empty());
    }
}

std::string quoted(Instant t) { return "'" + format_rfc3339(t) + "'"; }

INSTANTIATE_TEST_SUITE_P(
    Timekeeper, TimekeeperLeftover,
    ::testing::Values(LeftoverCase{"Past121s", quoted(tick_time - 121s), false, true},
                      LeftoverCase{"Past120s", quoted(tick_time - 120s), false, false},
                      LeftoverCase{"Past120s900ms", quoted(tick_time - 120900ms), false, false},
                      LeftoverCase{"PastAnHour", quoted(tick_time - 1h), false, true},
                      LeftoverCase{"Future", quoted(tick_time + 60s), false, false},
                      LeftoverCase{"Null", "NULL", false, false},
                      LeftoverCase{"NotATime", "'soon'", false, false},
                      LeftoverCase{"OtherOffset121s", "'2024-05-01T10:57:59+02:00'", false, true},
                      LeftoverCase{"OtherOffset120s", "'2024-05-01T10:58:00+02:00'", false, false},
                      LeftoverCase{"SpaceSeparatorZulu", "'2024-05-01 08:57:59Z'", false, true},
                      LeftoverCase{"LiveTimerUnstored", quoted(tick_time - 1h), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one tick's submissions ----

// Holds the writer with a job of its own until released, so the jobs sent meanwhile queue.
class WriterHold {
public:
    explicit WriterHold(const Db& db) {
        held_ = std::async(std::launch::async, [this, db] {
            (void)block_on(db.write([this](sql::Connection&) -> Result<void> {
                running_.count_down();
                release_.wait();
                return ok();
            }));
        });
        running_.wait();
    }
    ~WriterHold() { release(); }
    void release() {
        if (released_) return;
        released_ = true;
        release_.count_down();
        held_.wait();
    }

private:
    std::latch running_{1}, release_{1};
    bool released_ = false;
    std::future<void> held_;
};

TEST_F(TimekeeperTest, DueSessionsAreSubmittedSideBySide) {
    // Sent side by side, the saves share the writer's syncs; one at a time, each waits for its own.
    const std::vector<std::string> ids{"s1", "s2", "s3"};
    for (const auto& id : ids) add_session(id, "in_progress", quoted(tick_time - 1h));
    WriterHold hold(state->db);
    auto ticking = std::async(std::launch::async, [&] { return tick(); });
    EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == ids.size(); }));
    hold.release();
    ASSERT_TRUE(ticking.get());
    for (const auto& id : ids) EXPECT_EQ(session(id).status, SessionStatus::auto_submitted) << id;
}

// What an admin command answers, as text.
Result<std::string> answered(asio::awaitable<admin::CommandResult> command) {
    return block_on([](asio::awaitable<admin::CommandResult> c) -> asio::awaitable<Result<std::string>> {
        auto done = co_await std::move(c);
        if (!done) co_return fail(done.error());
        co_return done->text();
    }(std::move(command)));
}

// An extension or a reset the console was answered for is never undone by an automatic
// submission that was already waiting for the writer: the submission yields, the session
// runs on with the new time, and that time is in its row, so no later start submits it.
TEST_F(TimekeeperTest, AnAdminChangeWinsOverAQueuedAutomaticSubmission) {
    struct Case {
        const char* name;
        bool through_tick;  // the tick's own writes wait (else only the submission's)
        std::function<asio::awaitable<admin::CommandResult>(std::shared_ptr<Shell>)> command;
        double left;  // about this much time, in memory and in the row
    };
    const Case cases[] = {
        {"extension while the tick stores the timer", true,
         [](std::shared_ptr<Shell> sh) { return admin::extend_time(std::move(sh), "s1", 5); }, 300},
        {"extension while the submission waits", false,
         [](std::shared_ptr<Shell> sh) { return admin::extend_time(std::move(sh), "s1", 5); }, 300},
        {"reset while the submission waits", false,
         [](std::shared_ptr<Shell> sh) { return admin::reset_session(std::move(sh), "s1", 10.0); }, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM OfflineExamSession");
        add_session("s1", "in_progress");
        set_timer("s1", 600, 700s);
        auto shell = std::make_shared<Shell>("http://cloud.invalid");
        shell->store_host(RunningHost{{}, std::nullopt, {}, state});
        auto page = state->events.subscribe();

        std::optional<WriterHold> hold(std::in_place, state->db);
        auto submitting = c.through_tick
                              ? std::async(std::launch::async, [&] { (void)tick(); })
                              : std::async(std::launch::async, [&] { test::run_to_end(auto_submit_session(state, "s1")); });
        ASSERT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
        auto command = std::async(std::launch::async, [&] { return answered(c.command(shell)); });
        // The command's own write queues behind; the extension of a live timer writes nothing
        // when it still had time, but this one had none.
        ASSERT_TRUE(test::eventually([&] { return state->db.queued_writes() == 2; }));
        hold.reset();
        submitting.get();
        EXPECT_EQ(command.get(), Result<std::string>("null"));

        const ExamSession row = session("s1");
        EXPECT_EQ(row.status, SessionStatus::in_progress);
        EXPECT_NEAR(row.timeLeft, c.left, 5);
        const auto left = state->session_remaining_secs("s1");
        ASSERT_TRUE(left);
        EXPECT_NEAR(*left, c.left, 5);
        EXPECT_TRUE(page.try_recv()) << "the page was told of the new time";
        EXPECT_EQ(logged(), std::vector<std::string>{});
    }

    // Once the timer has run out again, the next tick submits it as usual.
    set_timer("s1", 1, 5s);
    ASSERT_TRUE(tick());
    EXPECT_EQ(session("s1").status, SessionStatus::auto_submitted);
    EXPECT_FALSE(state->session_remaining_secs("s1"));
}

// An extension that comes while the submission is being stored cannot be honoured: the
// console is told so, rather than answered as if it had been.
TEST_F(TimekeeperTest, AnExtensionWhileTheSubmissionIsStoredIsRefused) {
    add_session("s1", "in_progress");
    set_timer("s1", 600, 700s);
    auto shell = std::make_shared<Shell>("http://cloud.invalid");
    shell->store_host(RunningHost{{}, std::nullopt, {}, state});
    const auto claim = state->claim_auto_submission("s1");
    ASSERT_TRUE(claim);
    ASSERT_TRUE(state->confirm_auto_submission("s1", *claim));
    const auto refused = answered(admin::extend_time(shell, "s1", 5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), admin::extra_time_too_late_text);
}

// ---- failures ----

TEST_F(TimekeeperTest, FailedSaveKeepsTheTimerAndWarnsAtEveryTick) {
    set_timer("ghost", 5, 10s);  // no such session row
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick());
    const std::string warn = "warning|timekeeper auto-submit failed for ghost: session not found";
    EXPECT_EQ(logged(), (std::vector{warn, warn}));
    EXPECT_EQ(state->session_remaining_secs("ghost"), 0.0);
}

TEST_F(TimekeeperTest, LoopTicksAtOnceAndWarnsWhenTheQueryFails) {
    add_session("s1", "in_progress");
    set_timer("s1", 1, 5s);
    add_session("bad", "in_progress");
    exec("UPDATE OfflineExamSession SET timeLeft = 'abc' WHERE id = 'bad'");

    // With an hour's period, returning at all shows the first tick ran at once.
    test::run_to_end(timekeeper_loop(state, 1h, 1));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    // The timers were handled before the read failed, and stay handled.
    EXPECT_EQ(lines[0], submitted_line("s1"));
    EXPECT_EQ(session("s1").status, SessionStatus::auto_submitted);
    EXPECT_TRUE(lines[1].starts_with("warning|timekeeper tick failed: Invalid column type")) << lines[1];
}

// ---- schedule ----

TEST(TimekeeperSchedule, SkipsMissedTicksToTheNextMultipleOfThePeriod) {
    const MonoClock::time_point start{};
    const struct {
        MonoClock::duration ended;  // when the tick due at `start` finished
        MonoClock::duration next;
    } cases[] = {{0s, 10s}, {3s, 10s}, {10s, 10s}, {25s, 30s}, {30s, 40s}, {30500ms, 40s}, {95s, 100s}};
    for (const auto& c : cases)
        EXPECT_EQ(next_tick_skipping(start, 10s, start + c.ended) - start, c.next)
            << std::chrono::duration<double>(c.ended).count();
}

}  // namespace
