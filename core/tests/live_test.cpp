// The live channel: what a browser's message does to the host state, and the sockets
// themselves over real loopback connections with a Beast WebSocket client.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "events.hpp"
#include "lib/timestamp.hpp"
#include "server/transport/coalescing_socket.hpp"
#include "server/routes/live.hpp"
#include "server/server.hpp"
#include "state.hpp"
#include "live_client.hpp"
#include "served_host.hpp"
#include "test_support.hpp"

namespace quorvex {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using namespace std::chrono_literals;
using test::eventually;
using test::LiveClient;

std::shared_ptr<HostState> fresh_state(const test::TempDir& dir) {
    auto db = open_db(dir.file("exam.db"), 1);
    if (!db) return nullptr;
    return std::make_shared<HostState>(*db, dir.path(), 0);
}

// --- what one message does -----------------------------------------------------------

class LiveMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = fresh_state(dir);
        ASSERT_TRUE(state);
        events.emplace(state->events.subscribe());
    }

    std::optional<std::uint8_t> presence(const std::string& student) const {
        const auto entry = state->monitor.lookup(student);
        return entry ? std::optional(entry->status) : std::nullopt;
    }

    // Everything sent on the channel so far.
    std::vector<ServerEvent> sent() {
        std::vector<ServerEvent> out;
        while (auto r = events->try_recv()) {
            const auto* event = std::get_if<std::shared_ptr<const SentEvent>>(&*r);
            if (!event) break;
            out.push_back((*event)->event);
        }
        return out;
    }

    // A token of this run for the student, bound to the session when one is given.
    std::string token_of(const std::string& student, const std::optional<std::string>& session = std::nullopt) {
        std::string token = state->issue_session_token(student);
        if (session) state->bind_token_session(token, *session, 10);
        return token;
    }

    static std::string heartbeat(const std::string& student, const std::optional<std::string>& token,
                                 const std::optional<std::string>& session = std::nullopt,
                                 std::string_view state_field = R"("state":"in_progress")") {
        std::string text = R"({"type":"heartbeat","student_id":")" + student + '"';
        if (session) text += R"(,"session_id":")" + *session + '"';
        if (token) text += R"(,"token":")" + *token + '"';
        if (!state_field.empty()) text += "," + std::string(state_field);
        return text + "}";
    }

    test::TempDir dir;
    std::shared_ptr<HostState> state;
    std::optional<EventSubscriber> events;
};

TEST_F(LiveMessageTest, HeartbeatStateSetsPresence) {
    const struct {
        std::string_view state_field;
        std::uint8_t status;
    } cases[] = {
        {R"("state":"in_progress")", presence_in_progress},
        {R"("state":"submitted")", presence_submitted},
        {R"("state":"auto_submitted")", presence_connected},
        {R"("state":"")", presence_connected},
        {R"("state":"In_Progress")", presence_connected},
        {R"("state":"SUBMITTED")", presence_connected},
        {R"("state":null)", presence_connected},
        {R"("x":1)", presence_connected},
    };
    const std::string token = token_of("stu");
    // Each student starts from the opposite status so a missed touch shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state_field);
        const std::uint8_t before = c.status == presence_submitted ? presence_in_progress : presence_submitted;
        state->monitor.touch("stu", before);
        handle_live_text(*state, *events, heartbeat("stu", token, std::nullopt, c.state_field));
        EXPECT_EQ(presence("stu"), c.status);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(LiveMessageTest, HeartbeatWithLiveTimerSendsOneTimeSync) {
    state->set_session_timer("s-1", 600);
    auto bystander = state->events.subscribe();  // never named the session
    const Instant before = now_utc();
    handle_live_text(*state, *events,
                     R"({"student_id":"stu","session_id":"s-1","state":"in_progress","extra":[1],"type":"heartbeat","token":")" +
                         token_of("stu", "s-1") + R"("})");

    EXPECT_EQ(presence("stu"), presence_in_progress);
    const auto events_sent = sent();
    ASSERT_EQ(events_sent.size(), 1u);
    const auto* sync = std::get_if<TimeSync>(&events_sent[0]);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->session_id, "s-1");
    EXPECT_LE(sync->remaining_secs, 600.0);
    EXPECT_GT(sync->remaining_secs, 590.0);
    const auto host_time = parse_rfc3339(sync->host_time);
    ASSERT_TRUE(host_time) << sync->host_time;
    EXPECT_GE(*host_time, before);
    EXPECT_FALSE(bystander.try_recv());
}

// One time_sync a second per session, however many of its student's sockets beat; other
// sessions have their own.
TEST_F(LiveMessageTest, HeartbeatsOfOneSessionShareATimeSync) {
    state->set_session_timer("s-1", 600);
    state->set_session_timer("s-2", 600);
    const std::vector<std::string> tokens{token_of("stu", "s-1"), token_of("stu", "s-1"), token_of("stu", "s-1")};
    for (int i = 0; i < 50; ++i) handle_live_text(*state, *events, heartbeat("stu", tokens[i % 3], "s-1"));
    handle_live_text(*state, *events, heartbeat("bea", token_of("bea", "s-2"), "s-2"));
    std::vector<std::string> sessions;
    for (const auto& event : sent()) sessions.push_back(std::get<TimeSync>(event).session_id);
    EXPECT_EQ(sessions, (std::vector<std::string>{"s-1", "s-2"}));
}

// Only a sign-in of this run says whose socket it is: its student counts as present,
// whatever id the message names; without one the heartbeat keeps the socket and counts for
// nobody.
TEST_F(LiveMessageTest, TheTokenNotTheNamedIdSaysWhoIsPresent) {
    const std::string ada = token_of("ada");
    std::string retired = token_of("old");
    for (std::size_t i = 0; i < max_tokens_per_student; ++i) (void)token_of("old");  // retires the first
    const struct {
        const char* what;
        std::optional<std::string> token;
        std::optional<std::string> present;
    } cases[] = {
        {"her own token", ada, "ada"},
        {"her token naming another", ada, "ada"},
        {"no token", std::nullopt, std::nullopt},
        {"a made-up token", "made-up", std::nullopt},
        {"a retired token", retired, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state->monitor.prune_at(MonoClock::now() + 1h);
        const LiveText handled = handle_live_text(*state, *events, heartbeat("bea", c.token));
        EXPECT_TRUE(handled.heartbeat) << "keeps the socket open";
        EXPECT_FALSE(presence("bea"));
        const auto entries = state->monitor.entries();
        EXPECT_EQ(entries.size(), c.present ? 1u : 0u);
        if (c.present && !entries.empty()) {
            EXPECT_EQ(entries.front().first, *c.present);
        }
    }
}

TEST_F(LiveMessageTest, TimerThatRanOutSyncsZero) {
    state->set_session_timer_at("s-1", 5, MonoClock::now() - 60s);
    handle_live_text(*state, *events, heartbeat("stu", token_of("stu", "s-1"), "s-1"));
    const auto events_sent = sent();
    ASSERT_EQ(events_sent.size(), 1u);
    EXPECT_EQ(std::get<TimeSync>(events_sent[0]).remaining_secs, 0.0);
    EXPECT_NE(server_event_to_json(events_sent[0]).find(R"("remaining_secs":0.0})"), std::string::npos);
}

TEST_F(LiveMessageTest, HeartbeatWithoutSessionOnlyTouches) {
    state->set_session_timer("s-timed", 600);
    const std::string token = token_of("stu", "s-timed");
    for (std::string text : {
             R"({"type":"heartbeat","student_id":"stu","token":")" + token + R"("})",
             R"({"type":"heartbeat","student_id":"stu","session_id":null,"token":")" + token + R"("})",
         }) {
        SCOPED_TRACE(text);
        state->monitor.touch_at("stu", presence_submitted, MonoClock::now() - 20s);
        const auto before = MonoClock::now();
        handle_live_text(*state, *events, text);
        const auto entry = state->monitor.lookup("stu");
        ASSERT_TRUE(entry);
        EXPECT_GE(entry->lastSeen, before);
        EXPECT_EQ(entry->status, presence_connected);
        EXPECT_TRUE(sent().empty());
    }
}

// A socket follows a session only with a token of this run bound to it, and only while the
// session has a live timer; a heartbeat naming more than a UUID's 36 bytes is dropped whole.
// The long ids have timers and tokens, so only their length can drop them.
TEST_F(LiveMessageTest, OnlyItsOwnStudentsLiveSessionIsFollowed) {
    const std::string live = "0b4f2f8e-6a1d-4c3e-9f57-2d8c1a7e5b90";
    const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    state->set_session_timer(live, 600);
    state->set_session_timer(other, 600);
    const std::string own = token_of("stu", live);
    const struct {
        const char* name;
        std::optional<std::string> session;
        std::optional<std::string> token;
        bool taken;    // counts as a heartbeat
        bool follows;  // and follows the session it names
    } cases[] = {
        {"no session", std::nullopt, own, true, false},
        {"its own live session", live, own, true, true},
        {"no token", live, std::nullopt, true, false},
        {"a made-up token", live, "made-up", true, false},
        {"a token bound to another session", live, token_of("stu", other), true, false},
        {"another student's token", live, token_of("bea", other), true, false},
        {"a token bound to nothing", live, token_of("stu"), true, false},
        {"no live timer", "5d0a4c8e-1111-4c3e-9f57-2d8c1a7e5b90", token_of("stu", "5d0a4c8e-1111-4c3e-9f57-2d8c1a7e5b90"),
         true, false},
        {"37 bytes", std::string(37, 's'), token_of("stu", std::string(37, 's')), false, false},
        {"60 KiB", std::string(60 * 1024, 's'), token_of("stu", std::string(60 * 1024, 's')), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.session && c.session->size() > 36) state->set_session_timer(*c.session, 600);
        auto sub = state->events.subscribe();
        const LiveText handled = handle_live_text(*state, sub, heartbeat("stu", c.token, c.session));
        EXPECT_EQ(handled.heartbeat, c.taken);
        EXPECT_EQ(handled.follows_live_session, c.follows);
        if (c.session) {
            EXPECT_EQ(state->events.follower_count(*c.session), c.follows ? 1u : 0u);
        }
        std::size_t synced = 0;  // the session's time_sync, which only its followers get
        while (sub.try_recv()) ++synced;
        EXPECT_EQ(synced, c.follows ? 1u : 0u);
    }
}

TEST_F(LiveMessageTest, WhatIsNoHeartbeatChangesNothing) {
    state->set_session_timer("s-1", 600);
    for (std::string_view text : {
             "not json",
             "",
             "[]",
             R"({"student_id":"stu","session_id":"s-1"})",
             R"({"type":"Heartbeat","student_id":"stu","session_id":"s-1"})",
             R"({"type":"heartbeat","session_id":"s-1"})",
             R"({"type":"heartbeat","student_id":7,"session_id":"s-1"})",
             R"({"type":"progress","session_id":"s-1","answered":3})",
             R"({"type":"progress","session_id":"s-1","answered":1.5})",
             R"({"type":"progress","session_id":"s-1"})",
         }) {
        SCOPED_TRACE(text);
        handle_live_text(*state, *events, text);
        EXPECT_TRUE(state->monitor.entries().empty());
        EXPECT_TRUE(sent().empty());
    }
}

// --- sockets ---------------------------------------------------------------------------

// A host served on a loopback port by two workers, as in production.
class LiveSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = fresh_state(dir);
        ASSERT_TRUE(state);
        ASSERT_NO_FATAL_FAILURE(host.start(state, 2));
    }

    void TearDown() override {
        // Sockets the test left open close with their clients; let their tasks finish.
        EXPECT_TRUE(eventually([&] { return state->events.subscriber_count() == 0; }));
        host.stop();
    }

    std::unique_ptr<LiveClient> connect(int receive_buffer = 0) {
        auto client = std::make_unique<LiveClient>(host.port(), receive_buffer);
        EXPECT_TRUE(client->open());
        return client;
    }

    static std::string marker(std::string_view name) { return server_event_to_json(Broadcast{std::string(name)}); }

    // A heartbeat of the session's own student: it carries a token of this run bound to the
    // session. `extra` is more members, as JSON text.
    std::string own_beat(const std::string& student, const std::string& session, const std::string& extra = "") {
        const std::string token = state->issue_session_token(student);
        state->bind_token_session(token, session, 10);
        return R"({"type":"heartbeat","student_id":")" + student + R"(","session_id":")" + session +
               R"(","token":")" + token + '"' + (extra.empty() ? "" : "," + extra) + "}";
    }

    test::TempDir dir;
    std::shared_ptr<HostState> state;
    test::ServedHost host;
};

// A time_sync goes to the sockets of its student that named its session, once each; a socket
// that names the session later gets the next one.
TEST_F(LiveSocketTest, HeartbeatTimeSyncReachesTheSocketsOfItsSession) {
    state->set_session_timer("s-1", 300);
    auto a = connect();
    auto b = connect();
    auto c = connect();
    ASSERT_TRUE(a->send_text(own_beat("stu-a", "s-1", R"("state":"in_progress")")));

    const auto message = a->read();
    ASSERT_TRUE(message);
    const auto json = nlohmann::ordered_json::parse(*message);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "host_time", "session_id", "remaining_secs"}));
    EXPECT_EQ(json["type"], "time_sync");
    EXPECT_EQ(json["session_id"], "s-1");
    EXPECT_LE(json["remaining_secs"].get<double>(), 300.0);
    EXPECT_TRUE(parse_rfc3339(json["host_time"].get<std::string>()));
    const auto entry = state->monitor.lookup("stu-a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, presence_in_progress);

    // Within the second the session's sync is spent; c follows from now on.
    ASSERT_TRUE(c->send_text(own_beat("stu-a", "s-1")));
    ASSERT_TRUE(eventually([&] { return state->events.follower_count("s-1") == 2; }));
    std::this_thread::sleep_for(time_sync_spacing + 100ms);
    ASSERT_TRUE(a->send_text(own_beat("stu-a", "s-1")));
    for (auto* client : {a.get(), c.get()}) {
        const auto sync = client->read();
        ASSERT_TRUE(sync);
        EXPECT_NE(sync->find(R"("type":"time_sync","host_time")"), std::string::npos) << *sync;
    }

    // Anything else the heartbeats caused would arrive before this.
    state->broadcast_event(Broadcast{"end"});
    for (auto* client : {a.get(), b.get(), c.get()}) {
        std::vector<std::string> before;
        ASSERT_TRUE(client->read_until(marker("end"), &before));
        EXPECT_TRUE(before.empty()) << before.front();
    }
}

TEST_F(LiveSocketTest, HeartbeatNamingAnUntimedSessionIsNotFollowed) {
    state->set_session_timer("s-timed", 300);
    auto client = connect();
    ASSERT_TRUE(client->send_text(own_beat("stu", "s-untimed", R"("state":"submitted")")));
    // The reader handles messages in order, so the next sync proves the first was handled.
    ASSERT_TRUE(client->send_text(own_beat("other", "s-timed")));
    const auto message = client->read();
    ASSERT_TRUE(message);
    EXPECT_NE(message->find(R"("session_id":"s-timed")"), std::string::npos) << *message;
    ASSERT_TRUE(state->monitor.lookup("stu"));
    EXPECT_EQ(state->monitor.lookup("stu")->status, presence_submitted);
    EXPECT_EQ(state->events.follower_count("s-untimed"), 0u);
}

TEST_F(LiveSocketTest, HallEventsReachEverySocketInOrder) {
    auto early = connect();
    state->broadcast_event(Broadcast{"before"});
    ASSERT_EQ(early->read(), marker("before"));
    auto late = connect();

    const std::vector<ServerEvent> sent = {
        HallLocked{},
        Broadcast{"Pens down in \"5\" minutes"},
        TimeExtended{"s-1", 1234.5},
    };
    for (const auto& event : sent) state->broadcast_event(event);
    for (auto* client : {early.get(), late.get()}) {
        for (const auto& event : sent) EXPECT_EQ(client->read(), server_event_to_json(event));
    }
    EXPECT_EQ(server_event_to_json(HallLocked{}), R"({"type":"hall_locked"})");
}

TEST_F(LiveSocketTest, BadMessagesAreDroppedAndTheSocketStaysOpen) {
    state->set_session_timer("s-drop", 300);
    state->set_session_timer("s-ok", 300);
    auto client = connect();
    for (std::string_view text : {
             "not json",
             R"({"student_id":"stu","session_id":"s-drop"})",
             R"({"type":"HEARTBEAT","student_id":"stu","session_id":"s-drop"})",
             R"({"type":"heartbeat","session_id":"s-drop"})",
             R"({"type":"progress","session_id":"s-drop","answered":2})",
         })
        ASSERT_TRUE(client->send_text(text)) << text;
    ASSERT_TRUE(client->send_binary(R"({"type":"heartbeat","student_id":"stu","session_id":"s-drop"})"));
    ASSERT_TRUE(client->ping());

    ASSERT_TRUE(client->send_text(own_beat("stu", "s-ok")));
    const auto message = client->read();
    ASSERT_TRUE(message);
    EXPECT_NE(message->find(R"("session_id":"s-ok")"), std::string::npos) << *message;
    EXPECT_EQ(state->monitor.entries().size(), 1u);  // only the valid heartbeat's student
}

TEST_F(LiveSocketTest, MessageOverSixtyFourKibEndsTheSocket) {
    constexpr std::size_t limit = 64 * 1024;
    state->set_session_timer("s-1", 300);
    const std::string heartbeat = own_beat("stu", "s-1");
    // The same heartbeat, padded with JSON whitespace to `size` bytes.
    const auto padded = [&](std::size_t size) {
        std::string text = heartbeat;
        text.insert(text.size() - 1, size - text.size(), ' ');
        return text;
    };
    const auto is_sync = [](const std::optional<std::string>& message) {
        return message && message->find(R"("type":"time_sync")") != std::string::npos;
    };

    auto within = connect();
    ASSERT_TRUE(within->send_text(padded(limit)));
    EXPECT_TRUE(is_sync(within->read()));  // read and handled
    // Another session, as one session gets one time_sync a second.
    state->set_session_timer("s-2", 300);
    ASSERT_TRUE(within->send_text(own_beat("stu", "s-2")));
    EXPECT_TRUE(is_sync(within->read()));

    const std::size_t baseline = state->events.subscriber_count();
    auto over = connect();
    // The host may drop the socket while the client is still writing, so the send may fail.
    (void)over->send_text(padded(limit + 1));
    EXPECT_FALSE(over->read());
    EXPECT_TRUE(eventually([&] { return state->events.subscriber_count() == baseline; }));
}

// A socket flooding heartbeats that name a live session: the host reads on, but drops what
// comes faster than a browser ever sends and puts one time_sync a second on the channel, so
// the console's hall events still reach the other sockets, even those that read slowly.
TEST_F(LiveSocketTest, HeartbeatFloodLeavesRoomForHallEvents) {
    state->set_session_timer("s-1", 300);
    auto flooder = connect();
    auto slow = connect(4 * 1024);
    auto other = connect();
    const std::string heartbeat = own_beat("stu", "s-1", R"("pad":")" + std::string(300, 'p') + '"');
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(flooder->send_text(heartbeat));
    state->broadcast_event(TimeExtended{"s-1", 900});
    state->broadcast_event(HallLocked{});
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(flooder->send_text(heartbeat));
    state->broadcast_event(Broadcast{"end"});

    for (auto* client : {slow.get(), other.get()}) {
        std::vector<std::string> got;
        ASSERT_TRUE(client->read_until(marker("end"), &got));
        EXPECT_NE(std::ranges::find(got, server_event_to_json(TimeExtended{"s-1", 900})), got.end());
        EXPECT_NE(std::ranges::find(got, server_event_to_json(HallLocked{})), got.end());
    }
}

TEST_F(LiveSocketTest, StalledSocketLosesOldEventsAndCarriesOn) {
    // Some 75 MiB pass through both ends: minutes under ThreadSanitizer, past the host's own
    // time limits. A stalled socket's waits are raced there by the timeout tests below.
    if (test::thread_sanitizer) GTEST_SKIP() << "too slow in this build";
    auto stalled = connect(64 * 1024);
    auto reading = connect();
    // Far more than the socket buffers hold, so the stalled socket's forwarder blocks
    // and its subscription falls more than a channel's worth behind.
    constexpr int burst = 300;
    const std::string padding(256 * 1024, 'x');
    for (int i = 0; i < burst; ++i) state->broadcast_event(Broadcast{std::to_string(i) + " " + padding});
    state->broadcast_event(Broadcast{"after"});

    // The host kept serving the other socket meanwhile.
    ASSERT_TRUE(reading->read_until(marker("after")));

    std::vector<std::string> got;
    ASSERT_TRUE(stalled->read_until(marker("after"), &got));
    EXPECT_LT(got.size(), static_cast<std::size_t>(burst));
    int last = -1;
    for (const auto& message : got) {
        const std::string_view prefix = R"({"type":"broadcast","message":")";
        ASSERT_EQ(message.substr(0, prefix.size()), prefix);
        const int index = std::stoi(message.substr(prefix.size(), 8));
        EXPECT_GT(index, last);
        last = index;
    }
    EXPECT_EQ(last, burst - 1);

    state->broadcast_event(Broadcast{"later"});
    EXPECT_EQ(stalled->read(), marker("later"));
}

TEST_F(LiveSocketTest, ClosingTheClientEndsBothTasks) {
    const struct {
        const char* name;
        void (*end)(LiveClient&);
    } cases[] = {
        {"close frame", [](LiveClient& c) { EXPECT_TRUE(c.close()); }},
        {"dropped connection", [](LiveClient& c) { c.drop(); }},
    };
    auto bystander = connect();
    const std::size_t baseline = state->events.subscriber_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        EXPECT_EQ(state->events.subscriber_count(), baseline + 1);
        c.end(*client);
        EXPECT_TRUE(eventually([&] { return state->events.subscriber_count() == baseline; }));
    }
    state->broadcast_event(Broadcast{"still here"});
    EXPECT_EQ(bystander->read(), marker("still here"));
}

TEST_F(LiveSocketTest, PlainRequestIsRefused) {
    asio::io_context ctx;
    tcp::socket socket(ctx);
    socket.connect(host.endpoint());
    http::request<http::string_body> req{http::verb::get, "/v2/live", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), "Connection header did not include 'upgrade'");
    EXPECT_EQ(state->events.subscriber_count(), 0u);
}

// Short live timeouts, so a socket that goes quiet or stops reading is seen to close.
class LiveTimeoutTest : public LiveSocketTest {
protected:
    void SetUp() override {
        state = fresh_state(dir);
        ASSERT_TRUE(state);
    }
    void start(LiveLimits live) { ASSERT_NO_FATAL_FAILURE(host.start(state, 2, ServerLimits{.live = live})); }
};

// Only valid heartbeats keep a socket open: one that sends nothing, nothing but other
// messages, or heartbeats naming an id longer than a session's, closes after the timeout;
// one that heartbeats stays.
TEST_F(LiveTimeoutTest, ASocketWithoutHeartbeatsCloses) {
    // The beating one's gaps are a fifth of the timeout, and more on a slow build; the others
    // go on sending past it.
    start({.heartbeat_timeout = 1s * test::slowdown, .unread_timeout = 60s});
    auto quiet = connect();
    auto chatty = connect();
    auto made_up = connect();
    auto beating = connect();
    const auto until = std::chrono::steady_clock::now() + 3s * test::slowdown;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(beating->send_text(R"({"type":"heartbeat","student_id":"stu"})"));
        (void)chatty->send_text(R"({"type":"progress","session_id":"s-1","answered":2})");
        (void)made_up->send_text(R"({"type":"heartbeat","student_id":"stu","session_id":")" + std::string(37, 's') +
                                 R"("})");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(quiet->read());
    EXPECT_FALSE(chatty->read());
    EXPECT_FALSE(made_up->read());
    state->broadcast_event(Broadcast{"still here"});
    EXPECT_EQ(beating->read(), marker("still here"));
    EXPECT_EQ(state->events.subscriber_count(), 1u);
}

// At the connection cap a live socket that follows no running session makes room for a new
// connection; one following a running session is never closed for it.
TEST_F(LiveTimeoutTest, AtTheCapAQuietSocketMakesRoomAndAFollowingOneStays) {
    ASSERT_NO_FATAL_FAILURE(host.start(state, 2, ServerLimits{.max_connections = 2}));
    state->set_session_timer("s-1", 300);
    auto following = connect();
    ASSERT_TRUE(following->send_text(own_beat("stu-a", "s-1")));
    ASSERT_TRUE(following->read());  // its time_sync: the heartbeat was taken
    auto quiet = connect();
    ASSERT_TRUE(quiet->send_text(R"({"type":"heartbeat","student_id":"stu-b","token":")" +
                                 state->issue_session_token("stu-b") + R"("})"));
    ASSERT_TRUE(eventually([&] { return state->monitor.lookup("stu-b").has_value(); }));

    auto newcomer = connect();
    EXPECT_FALSE(quiet->read());
    state->broadcast_event(Broadcast{"still here"});
    EXPECT_EQ(following->read(), marker("still here"));
    EXPECT_EQ(newcomer->read(), marker("still here"));
}

// A student keeps her 4 newest following sockets: a fifth pushes the oldest out, which is
// quiet from then on and makes room at the connection cap; the four stay.
TEST_F(LiveTimeoutTest, ASocketPushedOutOfItsSessionsFollowersMakesRoomAtTheCap) {
    ASSERT_NO_FATAL_FAILURE(host.start(state, 2, ServerLimits{.max_connections = 5}));
    std::vector<std::unique_ptr<LiveClient>> sockets;
    for (int i = 0; i < 5; ++i) {
        // A fresh timer each time, so every heartbeat gets its own time_sync: one that
        // reaches its socket shows the socket followed the session, in this order.
        state->set_session_timer("s-1", 300);
        sockets.push_back(connect());
        ASSERT_TRUE(sockets.back()->send_text(own_beat("stu", "s-1")));
        ASSERT_TRUE(sockets.back()->read());
    }
    // Each try that finds no room yet is refused and leaves nothing behind.
    std::unique_ptr<LiveClient> newcomer;
    ASSERT_TRUE(eventually([&] {
        newcomer = std::make_unique<LiveClient>(host.port());
        return newcomer->open();
    }));
    state->broadcast_event(Broadcast{"still here"});
    EXPECT_FALSE(sockets[0]->read_until(marker("still here")));
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(sockets[i]->read_until(marker("still here"))) << i;
    EXPECT_EQ(newcomer->read(), marker("still here"));
}

// A socket whose peer takes none of what waits for it closes after the timeout; one that
// reads carries on.
TEST_F(LiveTimeoutTest, ASocketThatReadsNothingCloses) {
    // Long enough that a reader slowed by a busy machine is not taken for one that stopped.
    start({.heartbeat_timeout = 60s, .unread_timeout = 2s * test::slowdown});
    auto stalled = connect(16 * 1024);
    auto reading = connect();
    // Far more than the kernel's buffers hold, so bytes wait in the host for the stalled one.
    const std::string padding(256 * 1024, 'x');
    for (int i = 0; i < 40; ++i) state->broadcast_event(Broadcast{std::to_string(i) + " " + padding});
    state->broadcast_event(Broadcast{"after"});
    ASSERT_TRUE(reading->read_until(marker("after")));
    EXPECT_TRUE(eventually([&] { return state->events.subscriber_count() == 1; }));
    state->broadcast_event(Broadcast{"later"});
    EXPECT_EQ(reading->read(), marker("later"));
}

// ---- the live socket's write gathering ----

class CoalescingSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted(io);
        acceptor.accept(accepted);
        // Small kernel buffers so a reader that stops makes the writer wait soon.
        // (Not tiny: a window smaller than a loopback segment leaves the sender to slow
        // zero-window probes once the reader starts again.)
        accepted.set_option(asio::socket_base::send_buffer_size(64 * 1024));
        client.set_option(asio::socket_base::receive_buffer_size(256 * 1024));
        server.emplace(std::move(accepted));
    }

    // Writes `count` numbered lines, one write each, counting the bytes written.
    asio::awaitable<void> write_lines(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            error_code ec;
            auto op = asio::async_write(*server, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(op);
            if (ec) {
                failure = ec;
                co_return;
            }
            written += n;
        }
    }

    std::string expected_lines(int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += "line " + std::to_string(i) + "\n";
        return out;
    }

    asio::io_context io;
    tcp::socket client{io};
    std::optional<CoalescingSocket> server;
    std::atomic<std::size_t> written{0};
    error_code failure;
};

TEST_F(CoalescingSocketTest, EveryByteArrivesInOrderAndAStalledReaderHoldsTheWriterBack) {
    constexpr int count = 200'000;  // megabytes: far more than the kernel buffers and the limit hold
    const std::string expected = expected_lines(count);
    asio::co_spawn(io, write_lines(count), asio::detached);
    std::thread runner([this] { io.run(); });

    // The reader takes nothing yet: the writer must stop well short of the end.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(written.load(), expected.size());

    std::string got(expected.size(), '\0');
    error_code ec;
    asio::read(client, asio::buffer(got), ec);
    runner.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(failure) << failure.message();
    EXPECT_EQ(written.load(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost or out of order";
}

TEST_F(CoalescingSocketTest, AWireThatFailsFailsTheWritesThatFollow) {
    client.close();
    asio::co_spawn(io, write_lines(100'000), asio::detached);
    io.run();  // returns only once the writer has stopped
    EXPECT_TRUE(failure);
    EXPECT_LT(written.load(), expected_lines(100'000).size());
}

TEST_F(CoalescingSocketTest, HeldBytesWaitForTheReleaseThenLeaveTogether) {
    std::thread runner;
    server->hold();
    for (int i = 0; i < 3; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        error_code ec;
        EXPECT_TRUE(server->room());
        EXPECT_EQ(server->write_some(asio::buffer(line), ec), line.size());
        EXPECT_FALSE(ec);
    }
    io.poll();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.available(), 0u) << "held bytes went out early";

    server->release();
    runner = std::thread([this] { io.run(); });
    const std::string expected = expected_lines(3);
    std::string got(expected.size(), '\0');
    asio::read(client, asio::buffer(got));
    runner.join();
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quorvex
