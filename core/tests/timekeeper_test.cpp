#include "timekeeper.hpp"

#include <functional>
#include <map>
#include <future>
#include <optional>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <nlohmann/json.hpp>

#include "admin/hall.hpp"
#include "admin/reset.hpp"
#include "admin/storage.hpp"

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/log.hpp"
#include "save.hpp"
#include "server/routes/handlers.hpp"
#include "test_support.hpp"
#include "writer_hold.hpp"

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

    // One tick at `at`; `tick_took` is then how long it ran.
    Result<void> tick(Instant at = tick_time) {
        const auto started = MonoClock::now();
        auto done = block_on(timekeeper_tick(state, at));
        tick_took = std::chrono::duration_cast<Instant::duration>(MonoClock::now() - started);
        return done;
    }
    Instant::duration tick_took{};

    ExamSession session(const std::string& id) { return **block_on(load_session(state->db, id)); }

    // The console, over this host.
    std::shared_ptr<Shell> console() {
        auto shell = std::make_shared<Shell>("http://cloud.invalid");
        shell->store_host(RunningHost{{}, std::nullopt, {}, state});
        return shell;
    }

    // A request of the session's student, through a token bound to the session as the exam
    // start binds it.
    HttpRequest student_request(const std::string& id, std::string body) {
        const std::string token = state->issue_session_token("st-" + id);
        state->bind_token_session(token, id, answer_bound(1));
        HttpRequest r;
        r.method = "POST";
        r.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
        r.body = std::move(body);
        return r;
    }

    std::int64_t journal_rows(const std::string& id) {
        auto n = block_on(state->db.read([id](sql::Connection& c) -> Result<std::int64_t> {
            auto stmt = c.prepare("SELECT COUNT(*) FROM AnswerJournal WHERE sessionId = ?1");
            if (!stmt) return fail(std::move(stmt.error()));
            stmt->bind(1, id);
            return single_count(*stmt);
        }));
        EXPECT_TRUE(n) << n.error().full();
        return n.value_or(-1);
    }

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
        // Its end is when its write ran, within the tick.
        const Instant end = *parse_rfc3339(*row.expectedEndTime);
        EXPECT_GE(end, tick_time);
        EXPECT_LE(end, tick_time + tick_took);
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
    // Stamped an hour ahead, the countdown stands at four tenths until then: however slow
    // the tick, it finds that much left.
    set_timer("s1", 0.4, -1h);

    ASSERT_TRUE(tick());
    ExamSession row = session("s1");
    EXPECT_EQ(row.status, SessionStatus::in_progress);
    EXPECT_EQ(row.timeLeft, 0.4);
    const Instant end = *parse_rfc3339(*row.expectedEndTime);
    EXPECT_GE(end, tick_time + 400ms);
    EXPECT_LE(end, tick_time + 400ms + tick_took);
    EXPECT_TRUE(logged().empty());

    // Ten seconds on, as far as the timer can tell.
    set_timer("s1", 0.4, 10s);
    ASSERT_TRUE(tick(tick_time + 10s));
    row = session("s1");
    EXPECT_EQ(row.status, SessionStatus::auto_submitted);
    EXPECT_EQ(row.timeLeft, 0.0);
    const Instant spent_at = *parse_rfc3339(*row.expectedEndTime);
    EXPECT_GE(spent_at, tick_time + 10s);
    EXPECT_LE(spent_at, tick_time + 10s + tick_took);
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

TEST_F(TimekeeperTest, DueSessionsAreSubmittedSideBySide) {
    // Sent side by side, the saves share the writer's syncs; one at a time, each waits for its own.
    const std::vector<std::string> ids{"s1", "s2", "s3"};
    for (const auto& id : ids) add_session(id, "in_progress", quoted(tick_time - 1h));
    test::WriterHold hold(state->db);
    ASSERT_TRUE(hold.holding());
    auto ticking = hold.run([&] { return tick(); });
    EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == ids.size(); }));
    hold.release();
    ASSERT_TRUE(ticking.get());
    for (const auto& id : ids) EXPECT_EQ(session(id).status, SessionStatus::auto_submitted) << id;
}

// A countdown's end counts from when its write runs, not from the tick's start: a write
// that waited behind others stores the end it would have stored at once.
TEST_F(TimekeeperTest, ACountdownsEndCountsFromWhenItsWriteRuns) {
    add_session("s1", "in_progress");
    const auto set_at = MonoClock::now();
    state->set_session_timer_at("s1", 600, set_at);
    test::WriterHold hold(state->db);
    ASSERT_TRUE(hold.holding());
    auto ticking = hold.run([&] { return tick(); });
    EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
    const auto queued_by = MonoClock::now();  // the tick began before this
    std::this_thread::sleep_for(200ms);       // the write waits
    hold.release();
    ASSERT_TRUE(ticking.get());

    // 600 s from the timer's start, less only what passed before the tick began (and the
    // milliseconds' truncation); counted from the tick's start it would be 200 ms earlier.
    const Instant end = *parse_rfc3339(*session("s1").expectedEndTime);
    EXPECT_GE(end, tick_time + 600s - std::chrono::duration_cast<Instant::duration>(queued_by - set_at) - 1ms);
    EXPECT_LE(end, tick_time + 600s);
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
        page.follow("s1", "its student");

        test::WriterHold hold(state->db);
        ASSERT_TRUE(hold.holding());
        auto submitting = c.through_tick ? hold.run([&] { (void)tick(); })
                                         : hold.run([&] { test::run_to_end(auto_submit_session(state, "s1")); });
        ASSERT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
        auto command = hold.run([&] { return test::answered(c.command(shell)); });
        // The command's own write queues behind; the extension of a live timer writes nothing
        // when it still had time, but this one had none.
        ASSERT_TRUE(test::eventually([&] { return state->db.queued_writes() == 2; }));
        hold.release();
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
    const auto refused = test::answered(admin::extend_time(shell, "s1", 5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), admin::extra_time_too_late_text);
}

// The autosave's judgement of the time is the writer's: an autosave written after an
// extension or a reset (whether it was sent before or after it) stores its answers, leaves
// the session running with the new time in its row, and tells the page that time rather
// than that the time is up.
TEST_F(TimekeeperTest, AnAutosaveAfterAnAdminChangeLeavesTheSessionRunning) {
    using Command = std::function<asio::awaitable<admin::CommandResult>(std::shared_ptr<Shell>)>;
    const Command extend = [](std::shared_ptr<Shell> sh) { return admin::extend_time(std::move(sh), "s1", 5); };
    const Command reset = [](std::shared_ptr<Shell> sh) { return admin::reset_session(std::move(sh), "s1", 10.0); };
    const struct {
        const char* name;
        bool autosave_first;  // its job queues before the command's write
        Command command;
        double left;
    } cases[] = {
        {"autosave queued behind a reset", false, reset, 600},
        {"autosave queued behind an extension", false, extend, 300},
        {"extension while the autosave waits", true, extend, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM OfflineExamSession");
        add_session("s1", "in_progress");
        set_timer("s1", 600, 700s);
        const auto shell = console();
        const HttpRequest save = student_request("s1", R"({"answers":[{"questionId":"b1","answer":"1"}]})");

        std::shared_future<HttpResponse> autosave;
        std::shared_future<Result<std::string>> command;
        test::WriterHold hold(state->db);
        ASSERT_TRUE(hold.holding());
        const auto send_autosave = [&] {
            autosave = hold.run([&] { return block_on(autosave_answers(state, save, "s1")); });
        };
        const auto send_command = [&] { command = hold.run([&] { return test::answered(c.command(shell)); }); };
        c.autosave_first ? send_autosave() : send_command();
        EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
        c.autosave_first ? send_command() : send_autosave();
        EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 2; }));
        hold.release();

        EXPECT_EQ(command.get(), Result<std::string>("null"));
        const HttpResponse r = autosave.get();
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto reply = nlohmann::json::parse(r.body);
        EXPECT_EQ(reply.at("timeUp"), false);
        EXPECT_NEAR(reply.at("remainingSecs").get<double>(), c.left, 5);
        const ExamSession row = session("s1");
        EXPECT_EQ(row.status, SessionStatus::in_progress);
        EXPECT_EQ(row.answers.size(), 1u);
        EXPECT_NEAR(row.timeLeft, c.left, 5);
        const auto left = state->session_remaining_secs("s1");
        ASSERT_TRUE(left);
        EXPECT_NEAR(*left, c.left, 5);
    }
}

// An extension or a reset whose write finds the session ended before it is refused with the
// reason, sends the pages nothing and leaves no timer behind.
TEST_F(TimekeeperTest, AnAdminChangeThatFindsTheSessionEndedIsRefused) {
    const auto shell = console();
    const struct {
        const char* name;
        const char* status;
        std::function<bool()> end;  // the session's end, whose write queues first
        std::function<asio::awaitable<admin::CommandResult>()> command;
        std::string_view refusal;
        std::optional<SessionStatus> after;  // nothing: the row is gone
    } cases[] = {
        {"extension written after the student's submission", "in_progress",
         [&] { return block_on(submit_session(state, student_request("s1", "{}"), "s1")).status == 200; },
         [&] { return admin::extend_time(shell, "s1", 5); }, admin::extra_time_submitted_text,
         SessionStatus::submitted},
        {"reset written after the deletion", "submitted",
         [&] { return test::answered(admin::delete_session(shell, "s1")).has_value(); },
         [&] { return admin::reset_session(shell, "s1", 10.0); }, admin::reset_session_deleted_text, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM OfflineExamSession");
        add_session("s1", c.status);
        set_timer("s1", 600, 0s);
        auto page = state->events.subscribe();

        test::WriterHold hold(state->db);
        ASSERT_TRUE(hold.holding());
        auto ending = hold.run(c.end);
        EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
        auto command = hold.run([&] { return test::answered(c.command()); });
        EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 2; }));
        hold.release();

        EXPECT_TRUE(ending.get());
        const auto refused = command.get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.refusal);
        EXPECT_FALSE(page.try_recv()) << "no page was told of a new time";
        EXPECT_FALSE(state->session_remaining_secs("s1"));
        const auto row = block_on(load_session(state->db, "s1"));
        ASSERT_TRUE(row);
        EXPECT_EQ(*row ? std::optional((*row)->status) : std::nullopt, c.after);
    }
}

// An extension whose write finds a reset begun after it gives way to the reset, and says so.
TEST_F(TimekeeperTest, AnExtensionOvertakenByAResetSaysSo) {
    const auto shell = console();
    add_session("s1", "in_progress");
    set_timer("s1", 600, 0s);

    test::WriterHold hold(state->db);
    ASSERT_TRUE(hold.holding());
    auto extension = hold.run([&] { return test::answered(admin::extend_time(shell, "s1", 5)); });
    EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
    auto reset = hold.run([&] { return test::answered(admin::reset_session(shell, "s1", 10.0)); });
    EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 2; }));
    hold.release();

    const auto refused = extension.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), admin::extra_time_during_reset_text);
    EXPECT_TRUE(reset.get());
    EXPECT_NEAR(state->session_remaining_secs("s1").value_or(0), 600, 2 * test::slowdown);
}

// An extension given while the student is away (no countdown runs, as after a restart) is in
// the row: the resume starts from it, the rule for sessions left behind counts from its new
// end, and a submission of the session as left behind that was already on its way yields.
TEST_F(TimekeeperTest, AnExtensionWhileTheStudentIsAwayCarriesIntoTheResume) {
    const auto shell = console();
    const Instant now = now_utc();
    for (const bool submission_queued : {false, true}) {
        SCOPED_TRACE(submission_queued ? "a submission of it as left behind queued behind" : "alone");
        exec("DELETE FROM OfflineExamSession");
        add_session("s1", "in_progress", quoted(now - 1h));
        exec("UPDATE OfflineExamSession SET timeLeft = 240 WHERE id = 's1'");

        test::WriterHold hold(state->db);
        ASSERT_TRUE(hold.holding());
        auto extension = hold.run([&] { return test::answered(admin::extend_time(shell, "s1", 10)); });
        EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
        std::shared_future<Result<void>> ticking;
        if (submission_queued) {
            ticking = hold.run([&] { return tick(now); });
            EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 2; }));
        }
        hold.release();
        EXPECT_EQ(extension.get(), Result<std::string>("null"));
        if (submission_queued) {
            ASSERT_TRUE(ticking.get());
        }

        ExamSession row = session("s1");
        EXPECT_EQ(row.status, SessionStatus::in_progress);
        EXPECT_EQ(row.timeLeft, 840);
        const Instant end = *parse_rfc3339(*row.expectedEndTime);
        EXPECT_GE(end, now + 600s - 1s);
        EXPECT_LE(end, now_utc() + 600s);
        EXPECT_FALSE(state->session_remaining_secs("s1")) << "the countdown waits for the student";

        // Due by the old end, not by the new one.
        ASSERT_TRUE(tick(now + 200s));
        EXPECT_EQ(session("s1").status, SessionStatus::in_progress);

        HttpRequest start = student_request("s1", "{}");
        const HttpResponse started = block_on(start_exam(state, start, "e1"));
        ASSERT_EQ(started.status, 200u) << started.whole_body();
        EXPECT_EQ(nlohmann::json::parse(started.whole_body()).at("remainingSecs"), 840.0);
        state->clear_session_timer("s1");

        ASSERT_TRUE(tick(end + 121s));
        EXPECT_EQ(session("s1").status, SessionStatus::auto_submitted);
    }
}

// A submitted attempt is left with no countdown, whatever was on its way to the writer when
// it was handed in: a reset, a start, or the page's own request to hand in.
TEST_F(TimekeeperTest, NoCountdownOutlivesASubmission) {
    const auto shell = console();
    const struct {
        const char* name;
        const char* status;  // before
        bool running;        // a countdown runs when the first job is sent
        std::function<bool()> first;
        std::optional<std::function<bool()>> submit;  // none: the first job hands in itself
        SessionStatus after;
    } cases[] = {
        {"a reset queued before the submission", "in_progress", true,
         [&] { return test::answered(admin::reset_session(shell, "s1", 10.0)).has_value(); },
         [&] { return block_on(submit_session(state, student_request("s1", "{}"), "s1")).status == 200; },
         SessionStatus::submitted},
        {"a resume queued before the submission", "in_progress", false,
         [&] { return block_on(start_exam(state, student_request("s1", "{}"), "e1")).status == 200; },
         [&] { return block_on(submit_session(state, student_request("s1", "{}"), "s1")).status == 200; },
         SessionStatus::submitted},
        {"an autosave asking to hand in with time left", "in_progress", true,
         [&] {
             const auto r = block_on(autosave_answers(state, student_request("s1", R"({"answers":[],"autoSubmit":true})"), "s1"));
             return r.status == 200 && nlohmann::json::parse(r.body).at("timeUp") == false;
         },
         std::nullopt, SessionStatus::auto_submitted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM OfflineExamSession");
        add_session("s1", c.status);
        state->clear_session_timer("s1");
        if (c.running) set_timer("s1", 600, 0s);

        test::WriterHold hold(state->db);
        ASSERT_TRUE(hold.holding());
        auto first = hold.run(c.first);
        EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 1; }));
        std::shared_future<bool> submit;
        if (c.submit) {
            submit = hold.run(*c.submit);
            EXPECT_TRUE(test::eventually([&] { return state->db.queued_writes() == 2; }));
        }
        hold.release();
        EXPECT_TRUE(first.get());
        if (c.submit) {
            EXPECT_TRUE(submit.get());
        }

        EXPECT_EQ(session("s1").status, c.after);
        EXPECT_FALSE(state->session_remaining_secs("s1"));
    }
}

// A countdown ends with its session: once the session is submitted or deleted its timer is
// gone, so no later pass of the timekeeper tries the session again (no warning, no journal row).
TEST_F(TimekeeperTest, ATimerEndsWithItsSession) {
    const auto shell = console();
    const struct {
        const char* id;
        const char* status;
        bool uploaded;
        double secs;
        MonoClock::duration age;
        std::function<bool(const std::string&)> end;
    } cases[] = {
        {"by-student", "in_progress", false, 600, 0s,
         [&](const std::string& id) {
             return block_on(submit_session(state, student_request(id, "{}"), id)).status == 200;
         }},
        {"by-autosave", "in_progress", false, 600, 700s,
         [&](const std::string& id) {
             const auto r = block_on(autosave_answers(state, student_request(id, R"({"answers":[]})"), id));
             return r.status == 200 && nlohmann::json::parse(r.body).at("timeUp") == true;
         }},
        {"deleted", "submitted", false, 600, 700s,
         [&](const std::string& id) { return test::answered(admin::delete_session(shell, id)).has_value(); }},
        {"deleted-uploaded", "submitted", true, 600, 700s,
         [&](const std::string&) { return test::answered(admin::delete_uploaded_sessions(shell)).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        add_session(c.id, c.status);
        if (c.uploaded)
            exec("UPDATE OfflineExamSession SET syncState = 'synced' WHERE id = '" + std::string(c.id) + "'");
        set_timer(c.id, c.secs, c.age);
        ASSERT_TRUE(c.end(c.id));
        EXPECT_FALSE(state->session_remaining_secs(c.id));
    }
    std::map<std::string, std::int64_t> rows;
    for (const auto& c : cases) rows[c.id] = journal_rows(c.id);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick(tick_time + 700s * (i + 1)));
    EXPECT_EQ(logged(), std::vector<std::string>{});
    for (const auto& c : cases) EXPECT_EQ(journal_rows(c.id), rows[c.id]) << c.id;
}

// ---- failures ----

// A save that fails keeps the spent timer, so the next tick tries again; a session that is
// gone can never be saved, so its timer goes after the one warning.
TEST_F(TimekeeperTest, AFailedSaveIsTriedAgainUnlessTheSessionIsGone) {
    const struct {
        const char* id;
        std::string setup;  // leaves the session unsaveable
        std::string error;
        bool timer_kept;
    } cases[] = {
        {"gone", "DELETE FROM OfflineExamSession WHERE id = 'gone'", "session not found", false},
        {"exam-gone",
         "PRAGMA foreign_keys = OFF; UPDATE OfflineExamSession SET examId = 'none' WHERE id = 'exam-gone'; "
         "PRAGMA foreign_keys = ON",
         "exam not found", true},
    };
    for (const auto& c : cases) {
        add_session(c.id, "in_progress");
        exec(c.setup);
        set_timer(c.id, 5, 10s);
    }
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick());
    const auto lines = logged();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string warn = "warning|timekeeper auto-submit failed for " + std::string(c.id) + ": " + c.error;
        EXPECT_EQ(std::ranges::count(lines, warn), c.timer_kept ? 2 : 1);
        EXPECT_EQ(state->session_remaining_secs(c.id), c.timer_kept ? std::optional(0.0) : std::nullopt);
        EXPECT_EQ(journal_rows(c.id), c.timer_kept ? 2 : 1);
    }
}

TEST_F(TimekeeperTest, LoopTicksAtOnceAndWarnsWhenTheQueryFails) {
    add_session("s1", "in_progress");
    set_timer("s1", 1, 5s);
    add_session("bad", "in_progress");
    exec("UPDATE OfflineExamSession SET expectedEndTime = x'00' WHERE id = 'bad'");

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
