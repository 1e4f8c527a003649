// Hall control through the dispatcher, with the host served on a loopback port: what a
// student's page receives on the live channel and what the student API answers.
#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/hall.hpp"
#include "admin/reset.hpp"
#include "db/repo.hpp"
#include "dispatch_harness.hpp"
#include "http_client.hpp"
#include "lib/timestamp.hpp"
#include "live_client.hpp"
#include "served_host.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;

class AdminHallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.state);
        ASSERT_NO_FATAL_FAILURE(served.start(h.state, 2));
        h.shell->unlocked = true;
    }

    void TearDown() override {
        EXPECT_TRUE(quorvex::test::eventually([&] { return h.state->events.subscriber_count() == 0; }));
        served.stop();
    }

    std::unique_ptr<quorvex::test::LiveClient> connect() {
        auto client = std::make_unique<quorvex::test::LiveClient>(served.port());
        EXPECT_TRUE(client->open());
        // The socket is subscribed once the host has taken it; only then do events reach it.
        EXPECT_TRUE(quorvex::test::eventually([&] { return h.state->events.subscriber_count() > 0; }));
        return client;
    }

    // A session of exam e1 (made on first use) with the given status.
    void add_session(const std::string& id, const std::string& status) {
        h.exec("INSERT OR IGNORE INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) VALUES "
               "('e1', 'Maths', '2024-05-01', '2024-05-01', 30, 1)");
        h.exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) "
               "VALUES ('" + id + "', 'e1', 'st-" + id + "', '2024-05-01T08:00:00+00:00', 600, "
               "'2024-05-01T08:00:00+00:00', '" + status + "')");
    }

    // The page of the session's student follows the session: a heartbeat with a token bound
    // to it, answered by the session's time_sync.
    void follow(quorvex::test::LiveClient& page, const std::string& session) {
        const std::string student = "st-" + session;
        const std::string token = h.state->issue_session_token(student);
        h.state->bind_token_session(token, session, 10);
        ASSERT_TRUE(page.send_text(R"({"type":"heartbeat","student_id":")" + student + R"(","session_id":")" + session +
                                   R"(","token":")" + token + R"("})"));
        const auto sync = page.read();
        ASSERT_TRUE(sync && sync->starts_with(R"({"type":"time_sync")")) << sync.value_or("(nothing)");
    }

    void expect_null(const std::string& name, json args) {
        const auto answer = h.answer(name, std::move(args));
        ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error().message();
        EXPECT_EQ(answer->text(), "null") << name;
    }

    test::HostedHarness h;
    quorvex::test::ServedHost served;
};

TEST_F(AdminHallTest, LockAndBroadcastReachPagesInOrderAndOpeningSendsNothing) {
    auto page = connect();
    expect_null("set_hall_open", {{"open", false}});
    expect_null("set_hall_open", {{"open", false}});  // locked again: a second event
    expect_null("set_hall_open", {{"open", true}});
    expect_null("set_public_signup", {{"enabled", true}});
    expect_null("broadcast_message", {{"message", ""}});
    expect_null("broadcast_message", {{"message", "Pens down <b>now</b>"}});

    const std::vector<std::string> expected = {
        R"({"type":"hall_locked"})",
        R"({"type":"hall_locked"})",
        R"({"type":"broadcast","message":""})",
        R"({"type":"broadcast","message":"Pens down <b>now</b>"})",
    };
    for (const auto& text : expected) EXPECT_EQ(page->read(), text);
    page->close();

    const auto hall = json::parse(quorvex::test::fetch(served.endpoint(), "GET", "/v2/hall").body);
    EXPECT_EQ(hall["message"], "Pens down <b>now</b>") << "only the last broadcast is kept";
    EXPECT_EQ(hall["open"], true);
    EXPECT_EQ(hall["publicSignup"], true);
}

TEST_F(AdminHallTest, LockedHallRefusesSignInUntilOpened) {
    h.exec("INSERT INTO Student (id, username, firstName, lastName) VALUES ('st1', 'ada', 'Ada', 'Obi')");
    const auto identify = [&] {
        return quorvex::test::fetch(served.endpoint(), "POST", "/v2/student/identify",
                                    {{"content-type", "application/json"}}, R"({"username":"ada"})");
    };
    expect_null("set_hall_open", {{"open", false}});
    const auto refused = identify();
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"Hall is locked"})");
    expect_null("set_hall_open", {{"open", true}});
    EXPECT_EQ(identify().status, 200u);
}

TEST_F(AdminHallTest, ExtraTimeReachesTheSessionsPageAndBadAmountsChangeNothing) {
    add_session("s1", "in_progress");
    auto page = connect();
    h.state->set_session_timer("s1", 100);
    ASSERT_NO_FATAL_FAILURE(follow(*page, "s1"));
    // Another page, following nothing, never hears of the session's time.
    auto bystander = connect();

    expect_null("extend_time", {{"sessionId", "s1"}, {"extraMinutes", 1.5}});
    auto extended = page->read();
    ASSERT_TRUE(extended);
    EXPECT_TRUE(extended->starts_with(R"({"type":"time_extended","session_id":"s1","remaining_secs":)")) << *extended;
    const double remaining = json::parse(*extended)["remaining_secs"];
    EXPECT_GT(remaining, 185);
    EXPECT_LE(remaining, 190);

    expect_null("extend_time", {{"sessionId", "s1"}, {"extraMinutes", -10}});
    EXPECT_EQ(page->read(), R"({"type":"time_extended","session_id":"s1","remaining_secs":0.0})");

    const struct {
        json minutes;
        std::string error;
    } refused[] = {
        {1e308, std::string(admin::extra_time_not_finite_text)},
        {-1e308, std::string(admin::extra_time_not_finite_text)},
        {1e9, std::string(admin::extra_time_too_long_text)},
    };
    h.state->set_session_timer("s1", 100);
    for (const auto& c : refused) {
        const auto answer = h.answer("extend_time", {{"sessionId", "s1"}, {"extraMinutes", c.minutes}});
        ASSERT_FALSE(answer.has_value()) << c.minutes;
        EXPECT_EQ(answer.error().message(), c.error) << c.minutes;
    }
    EXPECT_LE(*h.state->session_remaining_secs("s1"), 100) << "the countdown is as it was";

    expect_null("broadcast_message", {{"message", "marker"}});
    EXPECT_EQ(page->read(), R"({"type":"broadcast","message":"marker"})") << "nothing came before the marker";
    EXPECT_EQ(bystander->read(), R"({"type":"broadcast","message":"marker"})") << "nothing came before the marker";
    page->close();
    bystander->close();
}

// Without a live countdown an extension is stored for the student's return, with the extra
// time the row remembers for the resume's cap, or refused with the reason: never answered as
// if given while nothing changed.
TEST_F(AdminHallTest, ExtraTimeWithoutALiveCountdownIsStoredOrRefused) {
    for (const char* status : {"submitted", "auto_submitted", "not_started", "in_progress"}) add_session(status, status);
    const struct {
        const char* id;
        double minutes;
        std::string refusal;  // empty: stored
        double left = 600;    // the row's time left afterwards
    } cases[] = {
        {"submitted", 5, std::string(admin::extra_time_submitted_text)},
        {"auto_submitted", 5, std::string(admin::extra_time_submitted_text)},
        {"not_started", 5, std::string(admin::extra_time_not_started_text)},
        {"IN_PROGRESS", 5, std::string(admin::session_not_found_text)},  // ids match exactly
        {"in_progress", 21, "", 1860},  // past the exam's 30 minutes: the resume keeps it
        {"in_progress", 5, "", 2160},
    };
    auto page = connect();
    double given = 0;
    std::optional<Instant> stored_end;  // what the last extension stored
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " +" + std::to_string(c.minutes));
        const auto before = std::chrono::system_clock::now();
        const auto answer = h.answer("extend_time", {{"sessionId", c.id}, {"extraMinutes", c.minutes}});
        EXPECT_FALSE(h.state->session_remaining_secs(c.id).has_value()) << "no timer is made";
        const auto row = block_on(load_session(h.state->db, c.id));
        ASSERT_TRUE(row) << row.error().full();
        if (!c.refusal.empty()) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().message(), c.refusal);
            if (*row) {
                EXPECT_EQ((*row)->timeLeft, 600) << "the row is as it was";
            }
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        ASSERT_TRUE(*row);
        given += c.minutes * 60;
        EXPECT_EQ((*row)->timeLeft, c.left);
        EXPECT_EQ(h.number("SELECT extraTime AS v FROM OfflineExamSession WHERE id = 'in_progress'"), given);
        // The stored end moves on by the extra time, from now when none was stored.
        ASSERT_TRUE((*row)->expectedEndTime);
        const auto end = parse_rfc3339(*(*row)->expectedEndTime);
        ASSERT_TRUE(end);
        const auto extra = std::chrono::seconds(static_cast<int>(c.minutes * 60));
        if (stored_end) {
            EXPECT_EQ(*end, *stored_end + extra);
        } else {
            EXPECT_GE(*end, before + extra - std::chrono::seconds(1));
            EXPECT_LE(*end, std::chrono::system_clock::now() + extra);
        }
        stored_end = *end;
    }
    EXPECT_EQ(h.number("SELECT total(extraTime) AS v FROM OfflineExamSession WHERE id != 'in_progress'"), 0.0)
        << "a refusal remembers nothing";
    // No page follows a session without a countdown: its student hears of the time on return.
    expect_null("broadcast_message", {{"message", "marker"}});
    EXPECT_EQ(page->read(), R"({"type":"broadcast","message":"marker"})");
    page->close();
}

// A live countdown is stored whatever the row's status says, short of submitted (the start
// leaves a row as it finds it), and the row remembers the extra time for a resume.
TEST_F(AdminHallTest, ALiveExtensionIsStoredForAnyRowNotSubmitted) {
    for (const char* status : {"not_started", "abandoned", "in_progress"}) {
        SCOPED_TRACE(status);
        add_session(status, status);
        h.state->set_session_timer(status, 300);
        expect_null("extend_time", {{"sessionId", status}, {"extraMinutes", 5}});
        const std::string row = std::string(" FROM OfflineExamSession WHERE id = '") + status + "'";
        EXPECT_GT(h.number("SELECT timeLeft AS v" + row), 590);
        EXPECT_EQ(h.number("SELECT extraTime AS v" + row), 300);
    }
}

TEST_F(AdminHallTest, EveryHallCommandNeedsAHost) {
    test::Harness bare;
    bare.shell->unlocked = true;
    const std::pair<std::string, json> calls[] = {
        {"set_hall_open", {{"open", true}}},
        {"set_public_signup", {{"enabled", false}}},
        {"broadcast_message", {{"message", "hi"}}},
        {"extend_time", {{"sessionId", "s1"}, {"extraMinutes", 1}}},
    };
    for (const auto& [name, args] : calls) {
        const auto answer = bare.answer(name, args);
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error().message(), "Host not started") << name;
    }
}

}  // namespace
}  // namespace quorvex::app
