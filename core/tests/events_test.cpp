/*
 * Tests for the events module: the exact JSON written for server events, which client JSON is
 * accepted, the broadcast channel with its three read paths, per-session following with its
 * limits, and the WebSocket text-frame header. Events reach a subscriber only if it subscribed
 * before the send. send goes to every subscriber, and send_to_followers goes only to those that
 * follow the session. Each subscriber has one read position, which try_recv, the recv coroutine
 * and drain all share. A subscriber that falls behind is told how many events it missed. It is
 * closed when the last channel copy goes or when close() is called.
 */
#include "events.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace quorvex {
namespace {

using Received = EventSubscriber::Received;

// ---- wire form ----

struct WireCase {
    // One serialization case: name becomes the test-name suffix through the generator lambda, and
    // json is the exact text expected, byte for byte.
    const char* name;
    ServerEvent event;
    const char* json;
};

class EventsWire : public ::testing::TestWithParam<WireCase> {};

// Compares whole strings, so key order (type first), the lack of spaces and the number formatting
// all have to match exactly.
TEST_P(EventsWire, WritesCompactObjectTypeFirst) { EXPECT_EQ(server_event_to_json(GetParam().event), GetParam().json); }

// remaining_secs is always written as a double: 0 gives 0.0 and 800 gives 800.0, while 59.25 and
// 0.1 come out in short form. A quote inside a string is escaped and a newline becomes \n, but the
// non-ASCII bytes in the broadcast are expected back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Events, EventsWire,
    ::testing::Values(
        WireCase{"TimeSyncZero", TimeSync{"2024-05-01T08:00:00+00:00", "s1", 0},
                 R"({"type":"time_sync","host_time":"2024-05-01T08:00:00+00:00","session_id":"s1","remaining_secs":0.0})"},
        WireCase{"TimeSyncFraction", TimeSync{"2024-05-01T08:00:00.5+00:00", "s1", 59.25},
                 R"({"type":"time_sync","host_time":"2024-05-01T08:00:00.5+00:00","session_id":"s1","remaining_secs":59.25})"},
        WireCase{"TimeSyncShortestForm", TimeSync{"t", "s", 0.1},
                 R"({"type":"time_sync","host_time":"t","session_id":"s","remaining_secs":0.1})"},
        WireCase{"HallLocked", HallLocked{}, R"({"type":"hall_locked"})"},
        WireCase{"TimeExtended", TimeExtended{"s\"2", 800},
                 R"({"type":"time_extended","session_id":"s\"2","remaining_secs":800.0})"},
        WireCase{"Broadcast", Broadcast{"pens down\n\xc3\xa9"}, "{\"type\":\"broadcast\",\"message\":\"pens down\\n\xc3\xa9\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- client events ----

struct ClientCase {
    // A parse case; an empty event means client_event_from_json must reject the input.
    const char* name;
    const char* json;
    std::optional<ClientEvent> event;
};

class EventsClient : public ::testing::TestWithParam<ClientCase> {};

// Compares the optionals whole, so a wrongly accepted input and a wrong field value both fail.
TEST_P(EventsClient, Reads) { EXPECT_EQ(client_event_from_json(GetParam().json), GetParam().event); }

// Keys may come in any order and unknown keys are ignored, even a nested "type". A null optional
// field counts as absent, but student_id must be a string. type is case-sensitive, and a server
// event type such as time_sync is rejected. answered must be an integer literal that fits int64:
// the minimum is accepted, while 1.0, 1e2 and 2^63 are not. Duplicate keys, trailing text, a
// top-level array and non-JSON are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Events, EventsClient,
    ::testing::Values(
        ClientCase{"HeartbeatMinimal", R"({"type":"heartbeat","student_id":"st1"})", Heartbeat{"st1", {}, {}}},
        ClientCase{"HeartbeatTypeLastExtraKeys",
                   R"({"extra":[1,{"type":"progress"}],"state":"in_progress","session_id":"s1","student_id":"st1","type":"heartbeat"})",
                   Heartbeat{"st1", "s1", "in_progress"}},
        ClientCase{"HeartbeatNulls", R"({"type":"heartbeat","student_id":"st1","session_id":null,"state":null})",
                   Heartbeat{"st1", {}, {}}},
        ClientCase{"HeartbeatWrongCase", R"({"type":"Heartbeat","student_id":"st1"})", std::nullopt},
        ClientCase{"HeartbeatNoStudent", R"({"type":"heartbeat","session_id":"s1"})", std::nullopt},
        ClientCase{"HeartbeatNullStudent", R"({"type":"heartbeat","student_id":null})", std::nullopt},
        ClientCase{"HeartbeatNumberStudent", R"({"type":"heartbeat","student_id":5})", std::nullopt},
        ClientCase{"HeartbeatNumberSession", R"({"type":"heartbeat","student_id":"st1","session_id":7})", std::nullopt},
        ClientCase{"HeartbeatBoolState", R"({"type":"heartbeat","student_id":"st1","state":true})", std::nullopt},
        ClientCase{"Progress", R"({"answered":12,"session_id":"s1","type":"progress"})", Progress{"s1", 12}},
        ClientCase{"ProgressMinI64", R"({"type":"progress","session_id":"s1","answered":-9223372036854775808})",
                   Progress{"s1", std::numeric_limits<std::int64_t>::min()}},
        ClientCase{"ProgressFraction", R"({"type":"progress","session_id":"s1","answered":1.5})", std::nullopt},
        ClientCase{"ProgressWholeFraction", R"({"type":"progress","session_id":"s1","answered":1.0})", std::nullopt},
        ClientCase{"ProgressExponent", R"({"type":"progress","session_id":"s1","answered":1e2})", std::nullopt},
        ClientCase{"ProgressTooBig", R"({"type":"progress","session_id":"s1","answered":9223372036854775808})",
                   std::nullopt},
        ClientCase{"ProgressNoAnswered", R"({"type":"progress","session_id":"s1"})", std::nullopt},
        ClientCase{"ProgressNullSession", R"({"type":"progress","session_id":null,"answered":1})", std::nullopt},
        ClientCase{"UnknownType", R"({"type":"time_sync","student_id":"st1"})", std::nullopt},
        ClientCase{"NoType", R"({"student_id":"st1"})", std::nullopt},
        ClientCase{"NumberType", R"({"type":1,"student_id":"st1"})", std::nullopt},
        ClientCase{"DuplicateKey", R"({"type":"heartbeat","student_id":"a","student_id":"b"})", std::nullopt},
        ClientCase{"TrailingText", R"({"type":"heartbeat","student_id":"st1"} x)", std::nullopt},
        ClientCase{"Array", R"(["heartbeat","st1"])", std::nullopt},
        ClientCase{"NotJson", "heartbeat", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- broadcast channel ----

// What was received, as text: a broadcast's message, "lagged N", "closed", or "none".
std::string describe(const std::optional<Received>& got) {
    if (!got) return "none";
    if (const auto* lagged = std::get_if<EventSubscriber::Lagged>(&*got)) return "lagged " + std::to_string(lagged->missed);
    if (std::holds_alternative<EventSubscriber::Closed>(*got)) return "closed";
    // Anything that is not Lagged or Closed is a shared pointer to the SentEvent. Events other
    // than Broadcast fall back to their JSON, so tests can compare every event as text.
    const auto& event = std::get<std::shared_ptr<const SentEvent>>(*got)->event;
    if (const auto* b = std::get_if<Broadcast>(&event)) return b->message;
    return server_event_to_json(event);
}

// Reads with try_recv until nothing is ready. It stops after the first Closed, because a closed
// subscriber keeps returning Closed (the closed test checks this) and the loop would otherwise
// never end.
std::vector<std::string> drain(EventSubscriber& sub) {
    std::vector<std::string> out;
    while (auto got = sub.try_recv()) {
        out.push_back(describe(got));
        if (std::holds_alternative<EventSubscriber::Closed>(*got)) break;
    }
    return out;
}

using Texts = std::vector<std::string>;

// Nothing is replayed: each subscriber sees only the sends that came after its subscribe, in send
// order. So late gets nothing.
TEST(EventsChannel, SubscribersSeeEventsSentAfterSubscribingInOrder) {
    EventChannel channel;
    channel.send(Broadcast{"nobody"});  // dropped: no subscriber
    auto first = channel.subscribe();
    channel.send(Broadcast{"a"});
    auto second = channel.subscribe();
    channel.send(Broadcast{"b"});
    channel.send(HallLocked{});
    auto late = channel.subscribe();

    EXPECT_EQ(drain(first), (Texts{"a", "b", R"({"type":"hall_locked"})"}));
    EXPECT_EQ(drain(second), (Texts{"b", R"({"type":"hall_locked"})"}));
    EXPECT_EQ(drain(late), Texts{});
}

// Pointer equality proves that both subscribers hold the same SentEvent allocation rather than a
// copy each.
TEST(EventsChannel, SubscribersShareOneCopyOfEachEvent) {
    EventChannel channel;
    auto a = channel.subscribe();
    auto b = channel.subscribe();
    channel.send(Broadcast{"x"});
    const auto got_a = a.try_recv();
    const auto got_b = b.try_recv();
    ASSERT_TRUE(got_a && got_b);
    EXPECT_EQ(std::get<std::shared_ptr<const SentEvent>>(*got_a), std::get<std::shared_ptr<const SentEvent>>(*got_b));
}

// slow reads nothing while 300 events are sent. The expected tail holds only the newest 256 (300 −
// 44), preceded by one "lagged 44". keeping_up reads after every send, so it never lags. Once
// drained, slow is caught up: the next event comes with no lag notice.
TEST(EventsChannel, SlowSubscriberIsToldWhatItMissedThenContinues) {
    EventChannel channel;
    auto slow = channel.subscribe();
    auto keeping_up = channel.subscribe();
    Texts expected_tail{"lagged 44"};
    for (int i = 0; i < 300; ++i) {
        channel.send(Broadcast{std::to_string(i)});
        EXPECT_EQ(describe(keeping_up.try_recv()), std::to_string(i));
        if (i >= 44) expected_tail.push_back(std::to_string(i));
    }
    EXPECT_EQ(drain(slow), expected_tail);
    EXPECT_EQ(describe(keeping_up.try_recv()), "none");

    channel.send(Broadcast{"after"});
    EXPECT_EQ(drain(slow), Texts{"after"});
}

// A subscriber unsubscribes when destroyed. A move hands the subscription over without adding one.
// Move-assigning a new subscription drops the one it replaces, so the count stays 1.
TEST(EventsChannel, DroppingSubscriberUnsubscribes) {
    EventChannel channel;
    auto kept = channel.subscribe();
    {
        auto gone = channel.subscribe();
        EXPECT_EQ(channel.subscriber_count(), 2u);
    }
    EXPECT_EQ(channel.subscriber_count(), 1u);

    EventSubscriber moved = std::move(kept);
    EXPECT_EQ(channel.subscriber_count(), 1u);
    channel.send(Broadcast{"m"});
    EXPECT_EQ(drain(moved), Texts{"m"});

    moved = channel.subscribe();  // the replaced subscription goes
    EXPECT_EQ(channel.subscriber_count(), 1u);
}

// Copies of EventChannel send into one channel. The subscriber is closed only after the last copy
// goes, and events sent before that are still delivered ahead of "closed". After that, Closed
// repeats on every read.
TEST(EventsChannel, ClosedAfterLastSenderOnceDrained) {
    std::optional<EventSubscriber> sub;
    {
        EventChannel channel;
        sub.emplace(channel.subscribe());
        {
            EventChannel copy = channel;
            copy.send(Broadcast{"from copy"});
        }
        channel.send(Broadcast{"still open"});
    }
    EXPECT_EQ(drain(*sub), (Texts{"from copy", "still open", "closed"}));
    EXPECT_EQ(describe(sub->try_recv()), "closed");
}

// close() discards what was queued: "unread" is never seen, only "closed".
TEST(EventsChannel, CloseStopsTheSubscriber) {
    EventChannel channel;
    auto sub = channel.subscribe();
    channel.send(Broadcast{"unread"});
    sub.close();
    EXPECT_EQ(drain(sub), Texts{"closed"});
}

// Awaits recv until out holds count results. The operation is created first and then awaited as an
// rvalue, which is the shape recv's result is used in throughout.
asio::awaitable<void> receive_into(EventSubscriber& sub, std::size_t count, std::vector<Received>& out) {
    while (out.size() < count) {
        auto op = sub.recv();
        out.push_back(co_await std::move(op));
    }
}

// An event already queued lets recv complete at once when run through block_on.
TEST(EventsChannel, RecvReturnsWhatIsReady) {
    EventChannel channel;
    auto sub = channel.subscribe();
    channel.send(Broadcast{"ready"});
    auto op = sub.recv();
    EXPECT_EQ(describe(block_on(std::move(op))), "ready");
}

// The coroutine is made to wait first (poll runs it up to its recv), then woken by
// a send from another thread, or by close().
TEST(EventsChannel, RecvWakesWaitingCoroutine) {
    // Each case wakes the waiting recv in a different way; expected is what describe should give
    // for the one result.
    struct Case {
        const char* name;
        std::function<void(EventChannel&, EventSubscriber&)> wake;
        const char* expected;
    };
    const Case cases[] = {
        {"send from another thread",
         [](EventChannel& c, EventSubscriber&) { std::jthread([&] { c.send(Broadcast{"woken"}); }); }, "woken"},
        {"close from another thread", [](EventChannel&, EventSubscriber& s) { std::jthread([&] { s.close(); }); },
         "closed"},
        {"sent to a session it follows",
         [](EventChannel& c, EventSubscriber&) { std::jthread([&] { c.send_to_followers("s1", Broadcast{"own"}); }); },
         "own"},
    };
    // A fresh channel and subscriber per case. The follow of "s1" as "ada" is what lets the third
    // case's session send arrive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventChannel channel;
        auto sub = channel.subscribe();
        sub.follow("s1", "ada");
        std::vector<Received> got;
        asio::io_context io;
        asio::co_spawn(io, receive_into(sub, 1, got), asio::detached);
        // poll runs only ready handlers without blocking, so the coroutine starts, finds nothing
        // and suspends in recv. The empty check proves it is really waiting.
        io.poll();
        ASSERT_TRUE(got.empty());
        // The temporary jthread joins at the end of its statement, so the wake has happened before
        // run starts. run returns once the coroutine finishes, since the io_context has no other
        // work.
        c.wake(channel, sub);
        io.run();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(describe(got[0]), c.expected);
    }
}

// Destroying a subscriber while a recv is pending answers that recv with Closed instead of leaving
// the coroutine suspended.
TEST(EventsChannel, WaitingRecvIsAnsweredWhenSubscriberGoes) {
    EventChannel channel;
    std::optional<EventSubscriber> sub(channel.subscribe());
    std::vector<Received> got;
    asio::io_context io;
    asio::co_spawn(io, receive_into(*sub, 1, got), asio::detached);
    io.poll();
    ASSERT_TRUE(got.empty());
    sub.reset();
    io.run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(describe(got[0]), "closed");
}

// 4 senders × 50 = 200 events from threads that run while the io_context runs the reader. The
// jthreads join when their vector leaves the block, after run returns with all 200 received.
TEST(EventsChannel, ConcurrentSendersReachAWaitingReader) {
    constexpr int senders = 4, per_sender = 50;  // fewer than the capacity: nothing lost
    EventChannel channel;
    auto sub = channel.subscribe();
    std::vector<Received> got;
    asio::io_context io;
    asio::co_spawn(io, receive_into(sub, senders * per_sender, got), asio::detached);
    {
        std::vector<std::jthread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&, s] {
                for (int i = 0; i < per_sender; ++i) channel.send(Broadcast{std::to_string(s * 1000 + i)});
            });
        io.run();
    }
    ASSERT_EQ(got.size(), std::size_t{senders * per_sender});
    std::vector<int> last(senders, -1);
    for (const auto& r : got) {
        // Each message is sender × 1000 + index, so n / 1000 picks the sender and n % 1000 its
        // index. For example, 2049 is sender 2's last event.
        const int n = std::stoi(describe(r));
        EXPECT_GT(n % 1000, last[n / 1000]);  // each sender's events keep their order
        last[n / 1000] = n % 1000;
    }
    EXPECT_EQ(last, std::vector<int>(senders, per_sender - 1));
}

// ---- a session's followers ----

// Events sent to a session reach only the subscribers that follow it, each in its place
// among the channel's own, whether read with recv or with drain.
TEST(EventsFollowers, OnlyFollowersGetASessionsEventsInTheirPlace) {
    // The same expectations must hold whether the subscriber is read through try_recv, via
    // drain(s), or through EventSubscriber::drain with a callback that accepts everything.
    const struct {
        const char* name;
        std::function<Texts(EventSubscriber&)> read;
    } readers[] = {
        {"recv", [](EventSubscriber& s) { return drain(s); }},
        {"drain",
         [](EventSubscriber& s) {
             Texts out;
             s.drain([&](const SentEvent& e) {
                 out.push_back(std::get<Broadcast>(e.event).message);
                 return true;
             });
             return out;
         }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        EventChannel channel;
        auto one = channel.subscribe();
        auto two = channel.subscribe();
        auto none = channel.subscribe();
        one.follow("s1", "ada");
        two.follow("s2", "ada");
        two.follow("s1", "ada");
        // No subscriber follows s3, so this event reaches nobody. The hall sends reach all three,
        // and session sends slot in between them in send order.
        channel.send_to_followers("s3", Broadcast{"nobody's"});
        channel.send(Broadcast{"hall 1"});
        channel.send_to_followers("s1", Broadcast{"s1 a"});
        channel.send(Broadcast{"hall 2"});
        channel.send_to_followers("s2", Broadcast{"s2 a"});
        channel.send_to_followers("s1", Broadcast{"s1 b"});
        channel.send(Broadcast{"hall 3"});

        EXPECT_EQ(reader.read(one), (Texts{"hall 1", "s1 a", "hall 2", "s1 b", "hall 3"}));
        EXPECT_EQ(reader.read(two), (Texts{"hall 1", "s1 a", "hall 2", "s2 a", "s1 b", "hall 3"}));
        EXPECT_EQ(reader.read(none), (Texts{"hall 1", "hall 2", "hall 3"}));
        // Both one and two follow s1. Following s2 as well does not count twice toward s1.
        EXPECT_EQ(channel.follower_count("s1"), 2u);
    }
}

// A subscriber follows its latest few sessions; naming one again changes nothing, and a
// subscriber that goes stops following.
TEST(EventsFollowers, ASubscriberFollowsItsLatestSessions) {
    EventChannel channel;
    std::optional<EventSubscriber> sub(channel.subscribe());
    // Follows max_followed_sessions + 1 sessions, each named twice. The repeat changes nothing,
    // and only the oldest, s0, is dropped. Destroying the subscriber then leaves s1 with no
    // followers.
    for (std::size_t i = 0; i <= max_followed_sessions; ++i) {
        sub->follow("s" + std::to_string(i), "ada");
        sub->follow("s" + std::to_string(i), "ada");
    }
    EXPECT_EQ(channel.follower_count("s0"), 0u);
    for (std::size_t i = 1; i <= max_followed_sessions; ++i) EXPECT_EQ(channel.follower_count("s" + std::to_string(i)), 1u);
    sub.reset();
    EXPECT_EQ(channel.follower_count("s1"), 0u);
}

// A student keeps her newest following sockets: one more makes her oldest stop following
// every session of hers. Pushed out, it gets none of their later events, and may follow
// again, as her newest. Another student's sockets are no part of it.
TEST(EventsFollowers, AStudentKeepsHerNewestFollowingSockets) {
    EventChannel channel;
    std::vector<EventSubscriber> subs;
    // Makes one more subscriber than a student may have following. bea is a second student, and
    // her follow must not count against ada.
    for (std::size_t i = 0; i <= max_student_followers; ++i) subs.push_back(channel.subscribe());
    auto bea = channel.subscribe();
    bea.follow("b1", "bea");
    EventSubscriber& first = subs.front();
    // first's follow of "other" makes it ada's oldest following socket. So when the last of subs
    // follows s1, first is pushed out of both s1 and "other".
    first.follow("other", "ada");
    for (auto& sub : subs) sub.follow("s1", "ada");
    EXPECT_EQ(channel.student_follower_count("ada"), max_student_followers);
    EXPECT_EQ(channel.follower_count("s1"), max_student_followers);
    EXPECT_EQ(channel.follower_count("other"), 0u) << "pushed out of every session of hers";
    channel.send_to_followers("s1", Broadcast{"s1 a"});
    channel.send_to_followers("other", Broadcast{"other a"});
    channel.send_to_followers("b1", Broadcast{"b1 a"});
    EXPECT_EQ(drain(first), Texts{});
    for (std::size_t i = 1; i < subs.size(); ++i) EXPECT_EQ(drain(subs[i]), (Texts{"s1 a"})) << i;
    EXPECT_EQ(drain(bea), (Texts{"b1 a"}));

    // Following again makes first ada's newest. That pushes out the next oldest, subs[1], which
    // then misses "s1 b", while the count stays at the limit.
    first.follow("s1", "ada");
    EXPECT_EQ(channel.follower_count("s1"), max_student_followers);
    channel.send_to_followers("s1", Broadcast{"s1 b"});
    EXPECT_EQ(drain(first), (Texts{"s1 b"}));
    EXPECT_EQ(drain(subs[1]), Texts{});
    for (std::size_t i = 2; i < subs.size(); ++i) EXPECT_EQ(drain(subs[i]), (Texts{"s1 b"})) << i;
    EXPECT_EQ(channel.student_follower_count("bea"), 1u);

    // Destroying all of ada's subscribers clears her sessions and her per-student count.
    subs.clear();
    EXPECT_EQ(channel.follower_count("s1"), 0u);
    EXPECT_EQ(channel.student_follower_count("ada"), 0u);
}

// Sockets of one student on several threads pushing each other out, and themselves out of
// their other sessions, agree with the session on whom it has: each that follows it again
// gets its events, and once they go it has nobody.
TEST(EventsFollowers, FollowersPushingEachOtherOutOnManyThreadsStayConsistent) {
    EventChannel channel;
    constexpr std::size_t threads = 4;
    constexpr std::size_t per_thread = 3;
    constexpr int rounds = 200;
    std::vector<EventSubscriber> subs;
    // Each of 4 threads drives its own 3 subscribers, all as "ada", for 200 rounds. Each round
    // follows "shared", follows one of 6 "own" sessions (r % 6), sends to shared and drains. So
    // the subscribers keep pushing one another out concurrently.
    for (std::size_t i = 0; i < threads * per_thread; ++i) subs.push_back(channel.subscribe());
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r)
                    for (std::size_t i = t * per_thread; i < (t + 1) * per_thread; ++i) {
                        subs[i].follow("shared", "ada");
                        subs[i].follow("own " + std::to_string(i) + " " + std::to_string(r % 6), "ada");
                        channel.send_to_followers("shared", Broadcast{"x"});
                        (void)drain(subs[i]);
                    }
            });
    }
    // After the workers join, each subscriber is drained of leftovers, follows shared again and
    // must receive exactly its own message. This shows that the session's set agrees with what the
    // subscriber believes it follows.
    for (std::size_t i = 0; i < subs.size(); ++i) {
        SCOPED_TRACE(i);
        (void)drain(subs[i]);
        subs[i].follow("shared", "ada");
        channel.send_to_followers("shared", Broadcast{"to " + std::to_string(i)});
        EXPECT_EQ(drain(subs[i]), (Texts{"to " + std::to_string(i)}));
        EXPECT_LE(channel.follower_count("shared"), max_student_followers);
        EXPECT_LE(channel.student_follower_count("ada"), max_student_followers);
    }
    // With 12 subscribers having re-followed in turn, shared is expected to hold exactly
    // max_student_followers of them.
    EXPECT_EQ(channel.follower_count("shared"), max_student_followers);
    subs.clear();
    EXPECT_EQ(channel.follower_count("shared"), 0u);
    EXPECT_EQ(channel.student_follower_count("ada"), 0u);
    // No "own" session may keep an entry for a pushed-out or destroyed subscriber.
    for (std::size_t i = 0; i < threads * per_thread; ++i)
        for (int r = 0; r < 6; ++r) EXPECT_EQ(channel.follower_count("own " + std::to_string(i) + " " + std::to_string(r)), 0u);
}

// A follower that reads nothing loses the oldest of its session's events past its queue,
// and is told how many.
TEST(EventsFollowers, UnreadEventsPastTheQueueAreLost) {
    EventChannel channel;
    auto sub = channel.subscribe();
    sub.follow("s1", "ada");
    // Three more than a follower's queue holds. Trace: the first 3 events (0, 1, 2) are lost, so
    // the read starts with "lagged 3", followed by 3 through the last.
    const std::size_t sent = follower_queue_capacity + 3;
    for (std::size_t i = 0; i < sent; ++i) channel.send_to_followers("s1", Broadcast{std::to_string(i)});
    Texts expected{"lagged 3"};
    for (std::size_t i = 3; i < sent; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(drain(sub), expected);
}

// ---- reading without the lock ----

// Broadcast messages taken by drain(), with what it reported.
struct DrainedTexts {
    Texts texts;
    EventSubscriber::Drained report;
};

// The callback returns false once at_most texts are taken; that refusal leaves the event unread.
// The default at_most is the largest size_t, which means take everything.
DrainedTexts drain_all(EventSubscriber& sub, std::size_t at_most = std::numeric_limits<std::size_t>::max()) {
    DrainedTexts out;
    out.report = sub.drain([&](const SentEvent& e) {
        if (out.texts.size() == at_most) return false;
        out.texts.push_back(std::get<Broadcast>(e.event).message);
        return true;
    });
    return out;
}

// Refusing the third event leaves "c" for the next drain. report.events counts only what was
// handed over: 2, then 1, then 0.
TEST(EventsDrain, HandsOverInOrderAndLeavesARefusedEventUnread) {
    EventChannel channel;
    auto sub = channel.subscribe();
    for (const char* m : {"a", "b", "c"}) channel.send(Broadcast{m});

    auto first = drain_all(sub, 2);
    EXPECT_EQ(first.texts, (Texts{"a", "b"}));
    EXPECT_EQ(first.report.events, 2u);
    EXPECT_EQ(drain_all(sub).texts, Texts{"c"});
    EXPECT_EQ(drain_all(sub).report.events, 0u);
    EXPECT_EQ(describe(sub.try_recv()), "none");  // both ways of reading share one place
}

// drain reports the 44 lost events as a count in report.missed instead of a Lagged item. It hands
// over 44..299, and the count resets to 0 once caught up.
TEST(EventsDrain, SlowSubscriberSkipsWhatItMissedThenContinues) {
    EventChannel channel;
    auto slow = channel.subscribe();
    Texts expected;
    for (int i = 0; i < 300; ++i) {
        channel.send(Broadcast{std::to_string(i)});
        if (i >= 44) expected.push_back(std::to_string(i));
    }
    auto got = drain_all(slow);
    EXPECT_EQ(got.report.missed, 44u);
    EXPECT_EQ(got.texts, expected);

    channel.send(Broadcast{"after"});
    got = drain_all(slow);
    EXPECT_EQ(got.report.missed, 0u);
    EXPECT_EQ(got.texts, Texts{"after"});
}

// closed is reported after the last queued event is handed over, whether the channel went away or
// close() was called.
TEST(EventsDrain, ReportsClosedOnceDrained) {
    std::optional<EventSubscriber> sub;
    {
        EventChannel channel;
        sub.emplace(channel.subscribe());
        channel.send(Broadcast{"last"});
    }
    auto got = drain_all(*sub);
    EXPECT_EQ(got.texts, Texts{"last"});
    EXPECT_TRUE(got.report.closed);

    EventChannel open;
    auto closed_here = open.subscribe();
    closed_here.close();
    EXPECT_TRUE(drain_all(closed_here).report.closed);
}

// Two senders against two readers on their own threads: one keeps up (the senders never
// run more than half the ring ahead of it), one reads only after more than the ring was sent.
// The ring is overwritten many times while both read, so freed events would show here.
TEST(EventsDrain, ConcurrentReadersKeepOrderAndOnlyTheSlowOneLoses) {
    // 40000 events in all, so the ring is overwritten many times while both readers run.
    constexpr int senders = 2, per_sender = 20000;
    constexpr int total = senders * per_sender;
    EventChannel channel;
    auto keeping_up = channel.subscribe();
    auto slow = channel.subscribe();
    std::atomic<int> read_by_keeping_up{0};
    std::atomic<int> sent{0};
    std::atomic<bool> sending{true};

    struct Seen {
        std::vector<int> last = std::vector<int>(senders, -1);
        int received = 0;
        std::uint64_t missed = 0;
        bool ordered = true;
    };
    // Message n comes from sender n / per_sender with index n % per_sender. Each sender's index
    // must rise. The release increment pairs with the producers' acquire load, which is what
    // throttles them.
    const auto read = [](EventSubscriber& sub, Seen& seen, std::atomic<int>* count) {
        const auto report = sub.drain([&](const SentEvent& e) {
            const int n = std::stoi(std::get<Broadcast>(e.event).message);
            seen.ordered = seen.ordered && n % per_sender > seen.last[n / per_sender];
            seen.last[n / per_sender] = n % per_sender;
            ++seen.received;
            if (count) count->fetch_add(1, std::memory_order_release);
            return true;
        });
        seen.missed += report.missed;
    };

    Seen fast_seen, slow_seen;
    {
        std::jthread fast_reader([&] {
            // Keeps reading after sending stops until every sent event is either received or
            // counted as missed.
            while (sending.load() || fast_seen.received + static_cast<int>(fast_seen.missed) < sent.load())
                read(keeping_up, fast_seen, &read_by_keeping_up);
        });
        std::jthread slow_reader([&] {
            // Each read comes only after more than the ring has been sent since the last.
            while (sending.load()) {
                // Waits until at least 300 more sends have happened since its last read, which is
                // more than the 256 the ring held in the slow-subscriber test, so a loss is
                // expected.
                const int mark = sent.load();
                while (sending.load() && sent.load() < mark + 300) std::this_thread::yield();
                read(slow, slow_seen, nullptr);
            }
            // A final read after sending ends picks up whatever is still queued.
            read(slow, slow_seen, nullptr);
        });
        {
            std::vector<std::jthread> producers;
            for (int p = 0; p < senders; ++p)
                producers.emplace_back([&, p] {
                    for (int i = 0; i < per_sender; ++i) {
                        // Holds each producer back while it is more than half the ring ahead of
                        // the fast reader. sent is counted before the send, so the gap is never
                        // understated, and the fast reader never loses an event.
                        while (sent.load() - read_by_keeping_up.load(std::memory_order_acquire) >
                               static_cast<int>(event_channel_capacity / 2))
                            std::this_thread::yield();
                        sent.fetch_add(1);
                        channel.send(Broadcast{std::to_string(p * per_sender + i)});
                    }
                });
        }
        // Reached only after the producers' jthreads have joined. The readers see sending is
        // false, finish, and join as the block closes.
        sending.store(false);
    }

    EXPECT_TRUE(fast_seen.ordered);
    EXPECT_EQ(fast_seen.received, total);
    EXPECT_EQ(fast_seen.missed, 0u);
    EXPECT_TRUE(slow_seen.ordered);
    // Everything sent is accounted for, and the slow reader must have lost at least one event.
    EXPECT_EQ(slow_seen.received + static_cast<int>(slow_seen.missed), total);
    EXPECT_GT(slow_seen.missed, 0u);
}

// ---- frames ----

TEST(EventsFrame, LengthTakesOneThreeOrNineBytes) {
    struct Case {
        std::size_t payload;
        std::string header;
    };
    // The header is 2, 4 or 10 bytes: one opening byte plus a length that takes one, three or nine
    // bytes. The cases sit on each side of the switch points, 125/126 and 65535/65536.
    const Case cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string payload(c.payload, 'x');
        const std::string frame = websocket_text_frame(payload);
        // The frame must be exactly the header followed by the unchanged payload, with nothing
        // after it.
        EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
        EXPECT_EQ(frame.substr(c.header.size()), payload);
    }
}

}  // namespace
}  // namespace quorvex
